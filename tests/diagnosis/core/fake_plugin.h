// A scripted plugin for engine tests. Each name is registered once in the
// process registry; tests set what it does through its script.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diagnosis/core/interface.h"
#include "diagnosis/core/registry.h"

namespace vantrel::core::testing {

struct Script {
  bool success = true;
  bool should_run = true;
  bool requires_confirmation = false;
  bool return_error = false;
  bool return_nothing = false;
  bool mark_skipped = false;
  ValueMap outputs;
  std::vector<PluginInput> declared;
  // Filled by the plugin.
  int calls = 0;
  int should_run_calls = 0;
  ValueMap last_inputs;
};

class ScriptedPlugin : public DiagnosticPlugin {
 public:
  explicit ScriptedPlugin(std::string name) : name_(std::move(name)) {}
  Script script;

  PluginCategory Category() const override { return "test"; }
  std::string Description() const override { return "describe " + name_; }
  std::pair<std::shared_ptr<ExecutionResult>, core::Error> Execute(ValueMap inputs,
                                                                   ExecutionContext&) override {
    ++script.calls;
    script.last_inputs = inputs;
    if (script.return_error) {
      auto partial = NewExecutionResult(name_);
      partial->Success = true;
      return {partial, core::Error::New(name_ + " exploded")};
    }
    if (script.return_nothing) return {nullptr, core::Error()};
    auto r = NewExecutionResult(name_);
    r->Success = script.success;
    if (!script.success) r->Error = name_ + " failed";
    for (const auto& [k, v] : script.outputs) r->SetOutput(k, v);
    if (script.mark_skipped) r->MarkSkipped("self-skipped");
    return {r, core::Error()};
  }
  PluginIO IO() const override { return PluginIO{script.declared, {}}; }
  std::string Name() const override { return name_; }
  int Priority() const override { return 0; }
  bool RequiresConfirmation() const override { return script.requires_confirmation; }
  bool ShouldRun(const ExecutionContext&) const override {
    ++const_cast<Script&>(script).should_run_calls;
    return script.should_run;
  }

 private:
  std::string name_;
};

// The plugin registered under this name, registering it on first use, with
// its script reset.
inline ScriptedPlugin& Fake(const std::string& name) {
  auto [existing, found] = GetRegistry().Get(name);
  if (found) {
    auto* p = dynamic_cast<ScriptedPlugin*>(existing.get());
    p->script = Script{};
    return *p;
  }
  auto plugin = std::make_shared<ScriptedPlugin>(name);
  MustRegisterFunc(plugin);
  return *plugin;
}

}  // namespace vantrel::core::testing
