#include "diagnosis/output/findings.h"

namespace vantrel::output {

void printCaptureResult(const core::PluginResult&) {}

}  // namespace vantrel::output
