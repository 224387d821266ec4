// Per-step findings printed under each step's head line in the console
// report. Each takes the step's whole result and writes to standard output.
#pragma once

#include "diagnosis/core/interface.h"

namespace vantrel::output {

void printDNSResult(const core::PluginResult& result);
void printConnectivityResult(const core::PluginResult& result);
void printAuthResult(const core::PluginResult& result);
void printCaptureResult(const core::PluginResult& result);

}  // namespace vantrel::output
