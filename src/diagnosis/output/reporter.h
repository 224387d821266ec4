// Where a diagnosis reports to: the console, a log file, or nowhere.
#pragma once

#include <string>

#include "diagnosis/core/interface.h"

namespace vantrel::output {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // A progress line; `text` is already formatted.
  virtual void Info(const std::string& text) = 0;
  virtual void Report(const core::DiagnosticReport& report, const std::string& domain) = 0;
};

}  // namespace vantrel::output
