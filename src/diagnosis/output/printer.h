// The console report: a boxed header, one section per step, a summary.
#pragma once

#include <string>

#include "diagnosis/core/interface.h"

namespace vantrel::output {

// Writes the console report to standard output. A null report prints
// "[ERROR] No report to display".
void PrintReport(const core::DiagnosticReport* report, const std::string& domain);

// One step's section: head line, then skip reason, error and findings.
void printPluginResult(const core::PluginResult& result);

// The run of "═" for the box's top and bottom lines (width + 2 of them).
std::string generateBorderLine(size_t text_width);

}  // namespace vantrel::output
