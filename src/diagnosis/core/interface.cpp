/*
 * Implements the helpers of the records that carry plugin data. PluginIO and DiagnosticReport
 * lookups are linear scans where the first matching name wins. ExecutionResult and
 * ExecutionContext wrap keyed maps. Outputs and Metadata are optional maps that the setters create
 * on first write, and GetOutput treats a missing map like a missing key. The typed getters pass
 * GetOutput's value to the Read* helpers without its presence flag, so a missing key reaches them
 * as an absent Value.
 */
#include "diagnosis/core/interface.h"

namespace vantrel::core {

// The pointer refers into Inputs and stays valid only while that vector is not changed.
const PluginInput* PluginIO::GetInput(const std::string& name) const {
  for (const auto& in : Inputs)
    if (in.Name == name) return &in;
  return nullptr;
}

const PluginOutput* PluginIO::GetOutput(const std::string& name) const {
  for (const auto& out : Outputs)
    if (out.Name == name) return &out;
  return nullptr;
}

// Names come back in declaration order.
std::vector<std::string> PluginIO::GetRequiredInputs() const {
  std::vector<std::string> names;
  for (const auto& in : Inputs)
    if (in.Required) names.push_back(in.Name);
  return names;
}

std::vector<std::string> PluginIO::GetOutputNames() const {
  std::vector<std::string> names;
  for (const auto& out : Outputs) names.push_back(out.Name);
  return names;
}

std::shared_ptr<ExecutionResult> NewExecutionResult(const std::string& plugin_name) {
  auto r = std::make_shared<ExecutionResult>();
  r->PluginName = plugin_name;
  // An empty map rather than nullopt, so the result already holds a map; Success stays false until
  // a plugin sets it.
  r->Outputs = ValueMap{};
  return r;
}

void ExecutionResult::SetOutput(const std::string& name, Value value) {
  // A result whose Outputs is nullopt still takes outputs; an existing key is overwritten.
  if (!Outputs) Outputs = ValueMap{};
  (*Outputs)[name] = std::move(value);
}

std::pair<Value, bool> ExecutionResult::GetOutput(const std::string& name) const {
  // With no map the answer is an absent Value and false, the same as for a missing key.
  if (!Outputs) return {Value(), false};
  return Lookup(*Outputs, name);
}

std::string ExecutionResult::GetOutputString(const std::string& name) const {
  return ReadString(GetOutput(name).first);
}

TextList ExecutionResult::GetOutputStringSlice(const std::string& name) const {
  return ReadStringSlice(GetOutput(name).first);
}

int64_t ExecutionResult::GetOutputInt(const std::string& name) const {
  return ReadInt(GetOutput(name).first);
}

bool ExecutionResult::GetOutputBool(const std::string& name) const {
  return ReadBool(GetOutput(name).first);
}

// Skipped is left as it is; callers that check Skipped before Success treat a skipped result as
// not failed.
void ExecutionResult::SetError(std::string text) {
  Error = std::move(text);
  Success = false;
}

void ExecutionResult::MarkSkipped(std::string reason) {
  // Success and Error are not touched.
  Skipped = true;
  SkipReason = std::move(reason);
}

ExecutionContext NewExecutionContext() { return ExecutionContext{}; }

void ExecutionContext::SetGlobalInput(const std::string& key, Value value) {
  GlobalInputs[key] = std::move(value);
}

std::pair<Value, bool> ExecutionContext::GetGlobalInput(const std::string& key) const {
  return Lookup(GlobalInputs, key);
}

void ExecutionContext::AddResult(const std::string& plugin_name,
                                 std::shared_ptr<ExecutionResult> result) {
  // A second result under the same name replaces the first.
  Results[plugin_name] = std::move(result);
}

std::pair<std::shared_ptr<ExecutionResult>, bool> ExecutionContext::GetResult(
    const std::string& plugin_name) const {
  auto it = Results.find(plugin_name);
  if (it == Results.end()) return {nullptr, false};
  // A stored null pointer comes back with true, so callers check both the flag and the pointer.
  return {it->second, true};
}

void ExecutionContext::SetOption(const std::string& key, Value value) {
  Options[key] = std::move(value);
}

std::pair<Value, bool> ExecutionContext::GetOption(const std::string& key) const {
  return Lookup(Options, key);
}

void PluginResult::SetError(std::string text) {
  Error = std::move(text);
  Success = false;
}

void PluginResult::SetMetadata(const std::string& key, Value value) {
  if (!Metadata) Metadata = ValueMap{};
  (*Metadata)[key] = std::move(value);
}

void PluginResult::MarkSkipped(std::string reason) {
  Skipped = true;
  SkipReason = std::move(reason);
}

const PluginResult* DiagnosticReport::GetResultByPlugin(const std::string& name) const {
  for (const auto& r : Results)
    if (r.PluginName == name) return &r;
  return nullptr;
}

std::vector<std::string> DiagnosticReport::GetFailedPlugins() const {
  std::vector<std::string> names;
  for (const auto& r : Results)
    if (!r.Success && !r.Skipped) names.push_back(r.PluginName);
  return names;
}

std::vector<std::string> DiagnosticReport::GetSkippedPlugins() const {
  std::vector<std::string> names;
  for (const auto& r : Results)
    if (r.Skipped) names.push_back(r.PluginName);
  return names;
}

}  // namespace vantrel::core
