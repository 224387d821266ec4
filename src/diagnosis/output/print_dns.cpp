#include "diagnosis/output/findings.h"

namespace vantrel::output {

void printDNSResult(const core::PluginResult&) {}

}  // namespace vantrel::output
