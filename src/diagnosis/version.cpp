// Build-time facts about the tool.
namespace vantrel::diagnosis {
const char* BuildVersion() { return VANTREL_VERSION; }
}  // namespace vantrel::diagnosis
