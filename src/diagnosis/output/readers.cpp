/*
 * Each map reader looks the key up with core::Lookup and passes only the found value, the pair's
 * first member, to the matching core reader.
 */
#include "diagnosis/output/readers.h"

namespace vantrel::output {

std::string getMapString(const core::ValueMap& m, const std::string& key) {
  return core::ReadString(core::Lookup(m, key).first);
}

int64_t getMapInt(const core::ValueMap& m, const std::string& key) {
  return core::ReadInt(core::Lookup(m, key).first);
}

bool getMapBool(const core::ValueMap& m, const std::string& key) {
  return core::ReadBool(core::Lookup(m, key).first);
}

core::TextList getMapStringSlice(const core::ValueMap& m, const std::string& key) {
  return core::ReadStringSlice(core::Lookup(m, key).first);
}

// Exact codes are tested before the ranges, so 403 and 404 get their names. Codes of 500 and above
// are server errors, and any other code below 400 is informational: 302 gives "[INFO] 302". What
// remains, 400 to 499, falls through: 429 gives "[ERROR] 429 Client Error".
std::string GetStatusText(int64_t code) {
  if (code == 0) return "[ERROR] Connection Failed";
  if (code == 200) return "[OK] 200 OK";
  if (code == 401) return "[WARN] 401 Unauthorized";
  if (code == 403) return "[ERROR] 403 Forbidden";
  if (code == 404) return "[ERROR] 404 Not Found";
  if (code >= 500) return "[ERROR] " + std::to_string(code) + " Server Error";
  if (code < 400) return "[INFO] " + std::to_string(code);
  return "[ERROR] " + std::to_string(code) + " Client Error";
}

}  // namespace vantrel::output
