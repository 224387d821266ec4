#include "diagnosis/output/findings.h"

namespace vantrel::output {

void printConnectivityResult(const core::PluginResult&) {}

}  // namespace vantrel::output
