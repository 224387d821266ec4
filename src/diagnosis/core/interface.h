// The contract between the engine and the diagnostic steps, and the records
// that carry one run's data from the service to the reporters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/core/error.h"
#include "diagnosis/core/value.h"

namespace vantrel::core {

using PluginCategory = std::string;  // "dns", "connectivity", "auth", "capture"
using FailureAction = std::string;   // "continue", "stop", "skip_dependents"

inline const FailureAction kFailureContinue = "continue";
inline const FailureAction kFailureStop = "stop";
inline const FailureAction kFailureSkipDependents = "skip_dependents";

struct PluginInput {
  std::string Name;
  std::string Type;
  bool Required = false;
  Value Default;
  std::string Description;
};

struct PluginOutput {
  std::string Name;
  std::string Type;
  std::string Description;
};

struct PluginIO {
  std::vector<PluginInput> Inputs;
  std::vector<PluginOutput> Outputs;

  const PluginInput* GetInput(const std::string& name) const;
  const PluginOutput* GetOutput(const std::string& name) const;
  std::vector<std::string> GetRequiredInputs() const;
  std::vector<std::string> GetOutputNames() const;
};

// Asked before a capture ("packet_capture") and before credentials are sent
// ("credential_auth"). Returns whether the user agreed and, after an agreed
// capture, a save path (possibly empty).
using ConfirmDetails = std::map<std::string, std::string>;
using ConfirmHandler = std::function<std::pair<bool, std::string>(
    const std::string& action_type, const std::string& description, const ConfirmDetails& details)>;

// One plugin's outcome.
struct ExecutionResult {
  std::string PluginName;
  bool Success = false;
  std::optional<ValueMap> Outputs;
  std::string Error;
  bool Skipped = false;
  std::string SkipReason;

  void SetOutput(const std::string& name, Value value);
  // The value and whether the key is present.
  std::pair<Value, bool> GetOutput(const std::string& name) const;
  std::string GetOutputString(const std::string& name) const;
  TextList GetOutputStringSlice(const std::string& name) const;
  int64_t GetOutputInt(const std::string& name) const;
  bool GetOutputBool(const std::string& name) const;
  void SetError(std::string text);
  void MarkSkipped(std::string reason);
};

// A result with Success false, an empty Outputs map and nothing else.
std::shared_ptr<ExecutionResult> NewExecutionResult(const std::string& plugin_name);

// One run's shared state.
struct ExecutionContext {
  ValueMap GlobalInputs;
  std::map<std::string, std::shared_ptr<ExecutionResult>> Results;
  ConfirmHandler Confirm;  // may be empty: nobody is asked
  ValueMap Options;

  void SetGlobalInput(const std::string& key, Value value);
  std::pair<Value, bool> GetGlobalInput(const std::string& key) const;
  void AddResult(const std::string& plugin_name, std::shared_ptr<ExecutionResult> result);
  std::pair<std::shared_ptr<ExecutionResult>, bool> GetResult(const std::string& plugin_name) const;
  void SetOption(const std::string& key, Value value);
  std::pair<Value, bool> GetOption(const std::string& key) const;
};

ExecutionContext NewExecutionContext();

// One step's entry in the report.
struct PluginResult {
  std::string PluginName;
  bool Success = false;
  Value Data;  // a map for a step that ran; absent otherwise
  std::string Error;
  std::optional<ValueMap> Metadata;
  bool Skipped = false;
  std::string SkipReason;

  void SetError(std::string text);
  void SetMetadata(const std::string& key, Value value);
  void MarkSkipped(std::string reason);
};

struct DiagnosticReport {
  std::string Mode;
  std::vector<PluginResult> Results;
  bool OverallSuccess = false;
  bool EarlyTermination = false;
  std::string TerminationReason;

  const PluginResult* GetResultByPlugin(const std::string& name) const;
  std::vector<std::string> GetFailedPlugins() const;
  std::vector<std::string> GetSkippedPlugins() const;
};

class DiagnosticPlugin {
 public:
  virtual ~DiagnosticPlugin() = default;
  virtual PluginCategory Category() const = 0;
  virtual std::string Description() const = 0;
  // Failed checks are reported inside the result; an error means the plugin
  // could not produce one.
  virtual std::pair<std::shared_ptr<ExecutionResult>, core::Error> Execute(
      ValueMap inputs, ExecutionContext& ctx) = 0;
  virtual PluginIO IO() const = 0;
  virtual std::string Name() const = 0;
  virtual int Priority() const = 0;
  virtual bool RequiresConfirmation() const = 0;
  virtual bool ShouldRun(const ExecutionContext& ctx) const = 0;
};

}  // namespace vantrel::core
