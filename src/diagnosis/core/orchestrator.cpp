/*
 * Runs the plugins of one mode in the listed order. For each one it decides whether to skip it,
 * builds its inputs, executes it and applies its failure policy. Run owns the report and the set
 * of plugins that failed under skip_dependents; handlePluginFailure adds to that set and
 * shouldSkipPlugin reads it. Each executed plugin's result goes into the context before the next
 * plugin is weighed, which is how later conditions, dependency checks and ${...} references see
 * it. A stop policy ends the loop early, and OverallSuccess is still computed.
 */
#include "diagnosis/core/orchestrator.h"

#include <ostream>

#include "diagnosis/core/keys.h"
#include "diagnosis/core/stdio.h"

namespace vantrel::core {

EngineOption WithVerbose(bool verbose) {
  return [verbose](Engine& e) { e.verbose = verbose; };
}

Orchestrator::Orchestrator(DiagnosticMode mode, const std::vector<EngineOption>& options)
    : registry_(GetRegistry()), mode_(std::move(mode)) {
  Engine engine;
  // Options run against a local Engine, and only its verbose flag is kept. Empty option functions
  // are passed over.
  for (const auto& option : options)
    if (option) option(engine);
  verbose_ = engine.verbose;
}

std::pair<DiagnosticReport, Error> Orchestrator::Run(ExecutionContext& ctx) const {
  DiagnosticReport report;
  report.Mode = mode_.Name;
  ExpressionResolver resolver(ctx);
  std::set<std::string> skip_dependents;

  // OverallSuccess ends true only if every entry succeeded or was skipped; an empty mode gives
  // true. Missing plugins count as failures.
  auto finish = [&report]() {
    report.OverallSuccess = true;
    for (const auto& r : report.Results)
      if (!r.Success && !r.Skipped) report.OverallSuccess = false;
  };

  for (const std::string& name : mode_.Plugins) {
    auto [plugin, found] = registry_.Get(name);
    // A missing plugin gets a failed entry but no context result and no failure policy, so a stop
    // policy never fires for it; steps that depend on it are skipped as unsatisfied.
    if (!found || !plugin) {
      PluginResult missing;
      missing.PluginName = name;
      missing.Error = "Plugin '" + name + "' not found";
      report.Results.push_back(std::move(missing));
      continue;
    }
    // With no mode config or no step entry, the condition and dependency checks are passed over
    // and the plugin gets all global inputs.
    const StepConfig* step = mode_.Config ? mode_.Config->GetStep(name) : nullptr;

    if (auto skip = shouldSkipPlugin(name, *plugin, step, ctx, skip_dependents)) {
      report.Results.push_back(std::move(*skip));
      continue;
    }

    auto [entry, result] = executePlugin(name, *plugin, step, ctx, resolver);
    report.Results.push_back(std::move(entry));

    auto [stop, reason] = handlePluginFailure(name, step, *result, skip_dependents);
    if (stop) {
      report.EarlyTermination = true;
      report.TerminationReason = reason;
      finish();
      return {report, Error()};
    }
  }
  finish();
  return {report, Error()};
}

std::optional<PluginResult> Orchestrator::shouldSkipPlugin(
    const std::string& name, DiagnosticPlugin& plugin, const StepConfig* step, ExecutionContext& ctx,
    const std::set<std::string>& skip_dependents) const {
  auto skip = [&name](const char* reason) {
    PluginResult r;
    r.PluginName = name;
    r.Skipped = true;
    r.SkipReason = reason;
    return std::optional<PluginResult>(std::move(r));
  };

  if (step) {
    // The checks run in a fixed order (a skip_dependents failure, then the condition, then
    // dependency results), so the reason reported is the first one that applies.
    for (const auto& dep : step->DependsOn)
      if (skip_dependents.count(dep)) return skip("Dependency failed with skip_dependents policy");

    bool holds = step->ConditionHolds([&ctx](const std::string& plugin_name) -> std::optional<bool> {
      auto [result, present] = ctx.GetResult(plugin_name);
      // A plugin with no result yields nullopt, leaving ConditionHolds to decide how an unknown
      // outcome counts.
      if (!present || !result) return std::nullopt;
      return result->Success;
    });
    if (!holds) {
      bool forced = false;
      // Only the packet capture step can be forced past a false condition, and only by a
      // force_capture option that reads as true; the dependency checks still apply to it.
      if (name == keys::capture::kStep) {
        auto [option, present] = ctx.GetOption(keys::option::kForceCapture);
        forced = present && option.AsBool() && *option.AsBool();
      }
      if (!forced) return skip("Condition not met");
    }

    for (const auto& dep : step->DependsOn) {
      auto [result, present] = ctx.GetResult(dep);
      // A skipped dependency counts as satisfied; only a missing, null or failed result blocks.
      if (!present || !result || (!result->Success && !result->Skipped))
        return skip("Dependency not satisfied");
    }
  }

  if (!plugin.ShouldRun(ctx)) return skip("ShouldRun returned false");

  // Every plugin that asks for confirmation is presented as a packet capture. Without a Confirm
  // handler the plugin runs unasked.
  if (plugin.RequiresConfirmation() && ctx.Confirm) {
    auto [agreed, save_path] =
        ctx.Confirm(keys::confirm::kPacketCapture, plugin.Description(), ConfirmDetails{});
    if (!agreed) return skip("User declined confirmation");
    // An empty save path leaves any earlier save_pcap option as it was.
    if (!save_path.empty()) ctx.SetOption(keys::option::kSavePcap, Value(save_path));
  }
  return std::nullopt;
}

std::pair<PluginResult, std::shared_ptr<ExecutionResult>> Orchestrator::executePlugin(
    const std::string& name, DiagnosticPlugin& plugin, const StepConfig* step, ExecutionContext& ctx,
    const ExpressionResolver& resolver) const {
  std::shared_ptr<ExecutionResult> result;
  ValueMap inputs;
  bool resolved = true;
  if (step && step->Inputs) {
    auto [values, err] = resolver.ResolveInputs(step->Inputs);
    // The plugin is not executed: an error result is stored in the context and flows into the
    // entry below, so the failure policy still applies.
    if (err) {
      result = NewExecutionResult(name);
      result->SetError("Failed to resolve inputs: " + err.Message());
      ctx.AddResult(name, result);
      resolved = false;
    } else {
      inputs = std::move(values);
    }
  } else {
    inputs = ctx.GlobalInputs;
  }

  if (resolved) {
    ValueMap fresh = inputs;
    // Defaults fill only keys the inputs lack, so a resolved or global value always wins; absent
    // defaults are not added.
    for (const auto& declared : plugin.IO().Inputs) {
      if (!fresh.count(declared.Name) && !declared.Default.IsAbsent())
        fresh[declared.Name] = declared.Default;
    }
    if (verbose_) {
      std::lock_guard lock(OutMutex());
      Out() << "[Orchestrator] Executing plugin: " << name << "\n";
      Out().flush();
    }
    auto [returned, err] = plugin.Execute(std::move(fresh), ctx);
    // An error outranks any returned result, and a null result without an error is turned into a
    // failure.
    if (err) {
      result = NewExecutionResult(name);
      result->SetError(err.Message());
    } else if (!returned) {
      result = NewExecutionResult(name);
      result->SetError("plugin '" + name + "' returned no result");
    } else {
      result = std::move(returned);
    }
    // Stored before the entry is built, so later steps see this outcome through ctx.GetResult.
    ctx.AddResult(name, result);
  }

  PluginResult entry;
  entry.PluginName = result->PluginName;
  entry.Success = result->Success;
  entry.Error = result->Error;
  entry.Skipped = result->Skipped;
  entry.SkipReason = result->SkipReason;
  // Data is always a map for an executed step, empty when Outputs is nullopt, while Metadata keeps
  // the optional as it is.
  entry.Data = Value(result->Outputs ? *result->Outputs : ValueMap{});
  entry.Metadata = result->Outputs;
  return {std::move(entry), result};
}

std::pair<bool, std::string> Orchestrator::handlePluginFailure(const std::string& name,
                                                               const StepConfig* step,
                                                               const ExecutionResult& result,
                                                               std::set<std::string>& skip_dependents) const {
  if (result.Success || result.Skipped) return {false, ""};
  FailureAction policy;
  if (step) {
    policy = step->GetOnFailure();
  } else {
    // Without a step config, the DNS step stops the run and every other step continues.
    policy = name == keys::dns::kStep ? kFailureStop : kFailureContinue;
  }
  if (policy == kFailureStop) return {true, "Plugin '" + name + "' failed with stop policy"};
  // Any policy string other than stop or skip_dependents behaves as continue.
  if (policy == kFailureSkipDependents) skip_dependents.insert(name);
  return {false, ""};
}

}  // namespace vantrel::core
