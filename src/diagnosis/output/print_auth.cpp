#include "diagnosis/output/findings.h"

namespace vantrel::output {

void printAuthResult(const core::PluginResult&) {}

}  // namespace vantrel::output
