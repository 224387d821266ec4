// Diagnosis modes: fixed, ordered lists of steps, and the built-in table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/core/interface.h"

namespace vantrel::core {

struct InputsConfig {
  std::vector<std::string> Required;
  std::vector<std::string> Optional;
};

struct ConditionConfig {
  std::string Plugin;
  bool Success = false;
};

struct StepConfig {
  std::string Plugin;
  std::optional<ValueMap> Inputs;
  std::vector<std::string> DependsOn;
  std::optional<ConditionConfig> Condition;
  std::vector<ConditionConfig> Conditions;
  FailureAction OnFailure;
  std::optional<ValueMap> Options;

  FailureAction GetOnFailure() const;
  bool HasDependency(const std::string& plugin) const;
  bool CheckCondition(const std::map<std::string, PluginResult>& results) const;
  // The run-condition rule over anything that says whether a plugin has a
  // result and, if so, its Success.
  template <class Lookup>  // Lookup(name) -> std::optional<bool>
  bool ConditionHolds(Lookup lookup) const {
    auto met = [&](const ConditionConfig& c) {
      std::optional<bool> success = lookup(c.Plugin);
      return success.has_value() && *success == c.Success;
    };
    if (!Conditions.empty()) {
      for (const auto& c : Conditions)
        if (met(c)) return true;
      return false;
    }
    if (Condition) return met(*Condition);
    return true;
  }
};

struct ModeConfig;

struct DiagnosticMode {
  std::string Name;
  std::string Description;
  std::vector<std::string> Plugins;
  std::shared_ptr<const ModeConfig> Config;
};

struct ModeConfig : std::enable_shared_from_this<ModeConfig> {
  std::string Name;
  std::string Description;
  std::optional<InputsConfig> Inputs;
  std::vector<StepConfig> Steps;
  std::optional<ValueMap> Metadata;

  std::vector<std::string> ToPlugins() const;
  DiagnosticMode ToDiagnosticMode() const;
  const StepConfig* GetStep(const std::string& plugin) const;
};

// The built-in modes in table order: "full", "network".
const std::vector<std::shared_ptr<const ModeConfig>>& BuiltinModeTable();
std::pair<DiagnosticMode, bool> GetModeByName(const std::string& name);
std::vector<std::string> GetBuiltinModeNames();
// Every mode, sorted by name.
std::vector<DiagnosticMode> ListAvailableModes();

}  // namespace vantrel::core
