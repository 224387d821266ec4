// Runs one diagnosis mode over the registered plugins.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/core/config.h"
#include "diagnosis/core/error.h"
#include "diagnosis/core/expression.h"
#include "diagnosis/core/interface.h"
#include "diagnosis/core/registry.h"

namespace vantrel::core {

// Collects what EngineOption functions set; the Orchestrator constructor reads only verbose from
// it.
struct Engine {
  Registry* registry = nullptr;
  ConfirmHandler confirmHandler;
  bool verbose = false;
};
using EngineOption = std::function<void(Engine&)>;
EngineOption WithVerbose(bool verbose);

class Orchestrator {
 public:
  Orchestrator(DiagnosticMode mode, const std::vector<EngineOption>& options);

  // Always returns a report; the error is always absent.
  std::pair<DiagnosticReport, Error> Run(ExecutionContext& ctx) const;
  const DiagnosticMode& GetMode() const { return mode_; }
  // Overrides the verbose option after construction; executePlugin reads the flag on each call to
  // decide whether to announce a plugin.
  void SetVerbose(bool verbose) { verbose_ = verbose; }

 private:
  // Returns the skipped entry to report, or nullopt when the plugin should run. It takes a
  // non-const context because it may call Confirm and store the save_pcap option.
  std::optional<PluginResult> shouldSkipPlugin(const std::string& name, DiagnosticPlugin& plugin,
                                               const StepConfig* step, ExecutionContext& ctx,
                                               const std::set<std::string>& skip_dependents) const;
  std::pair<PluginResult, std::shared_ptr<ExecutionResult>> executePlugin(
      const std::string& name, DiagnosticPlugin& plugin, const StepConfig* step,
      ExecutionContext& ctx, const ExpressionResolver& resolver) const;
  std::pair<bool, std::string> handlePluginFailure(const std::string& name, const StepConfig* step,
                                                   const ExecutionResult& result,
                                                   std::set<std::string>& skip_dependents) const;

  // A reference, so the registry it is bound to must stay valid for as long as Run may be called.
  Registry& registry_;
  // The order of its Plugins is the order of execution; its Config may be absent.
  DiagnosticMode mode_;
  bool verbose_ = false;
};

}  // namespace vantrel::core
