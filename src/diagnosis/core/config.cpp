#include "diagnosis/core/config.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace vantrel::core {

FailureAction StepConfig::GetOnFailure() const {
  return OnFailure.empty() ? kFailureContinue : OnFailure;
}

bool StepConfig::HasDependency(const std::string& plugin) const {
  return std::find(DependsOn.begin(), DependsOn.end(), plugin) != DependsOn.end();
}

bool StepConfig::CheckCondition(const std::map<std::string, PluginResult>& results) const {
  return ConditionHolds([&](const std::string& name) -> std::optional<bool> {
    auto it = results.find(name);
    if (it == results.end()) return std::nullopt;
    return it->second.Success;
  });
}

std::vector<std::string> ModeConfig::ToPlugins() const {
  std::vector<std::string> names;
  for (const auto& step : Steps) names.push_back(step.Plugin);
  return names;
}

DiagnosticMode ModeConfig::ToDiagnosticMode() const {
  DiagnosticMode mode;
  mode.Name = Name;
  mode.Description = Description;
  mode.Plugins = ToPlugins();
  mode.Config = weak_from_this().lock();
  return mode;
}

const StepConfig* ModeConfig::GetStep(const std::string& plugin) const {
  for (const auto& step : Steps)
    if (step.Plugin == plugin) return &step;
  return nullptr;
}

namespace {

StepConfig dnsStep() {
  StepConfig s;
  s.Plugin = "dns-resolver";
  s.Inputs = ValueMap{{"domain", "${ctx.domain}"}};
  s.OnFailure = kFailureStop;
  return s;
}

StepConfig connectivityStep() {
  StepConfig s;
  s.Plugin = "connectivity-test";
  s.Inputs = ValueMap{
      {"domain", "${ctx.domain}"},
      {"image_path", "${ctx.image_path}"},
      {"ipv4_addresses", "${dns-resolver.ipv4_addresses}"},
      {"ipv6_addresses", "${dns-resolver.ipv6_addresses}"},
  };
  s.DependsOn = {"dns-resolver"};
  s.Condition = ConditionConfig{"dns-resolver", true};
  return s;
}

std::vector<std::shared_ptr<const ModeConfig>> buildTable() {
  auto full = std::make_shared<ModeConfig>();
  full->Name = "full";
  full->Description = "Full diagnosis - Includes packet capture analysis";
  full->Inputs = InputsConfig{{"domain"}, {"image_path", "tag", "scope", "username", "password"}};
  {
    StepConfig auth;
    auth.Plugin = "auth-flow";
    auth.Inputs = ValueMap{
        {"domain", "${ctx.domain}"},     {"image_path", "${ctx.image_path}"},
        {"password", "${ctx.password}"}, {"scope", "${ctx.scope}"},
        {"tag", "${ctx.tag}"},           {"username", "${ctx.username}"},
        {"www_auth", "${connectivity-test.www_auth}"},
    };
    auth.DependsOn = {"connectivity-test"};

    StepConfig capture;
    capture.Plugin = "packet-capture";
    capture.Inputs = ValueMap{
        {"target_domains", ValueList{"${connectivity-test.failed_domain}", "${auth-flow.failed_domain}",
                                     "${auth-flow.realm_domain}", "${ctx.domain}"}},
    };
    capture.Conditions = {{"connectivity-test", false}, {"auth-flow", false}};
    full->Steps = {dnsStep(), connectivityStep(), auth, capture};
  }

  auto network = std::make_shared<ModeConfig>();
  network->Name = "network";
  network->Description = "Network diagnosis - DNS resolution, connectivity test and packet capture";
  network->Inputs = InputsConfig{{"domain"}, {"image_path", "tag"}};
  {
    StepConfig capture;
    capture.Plugin = "packet-capture";
    capture.Inputs = ValueMap{
        {"domain", "${ctx.domain}"},
        {"target_domains", ValueList{"${dns-resolver.ipv4_addresses}", "${ctx.domain}"}},
    };
    capture.DependsOn = {"dns-resolver"};
    capture.Condition = ConditionConfig{"dns-resolver", true};
    network->Steps = {dnsStep(), connectivityStep(), capture};
  }
  return {full, network};
}

const std::map<std::string, DiagnosticMode>& modes() {
  static const std::map<std::string, DiagnosticMode>* table = [] {
    auto* m = new std::map<std::string, DiagnosticMode>();
    for (const auto& config : BuiltinModeTable()) (*m)[config->Name] = config->ToDiagnosticMode();
    return m;
  }();
  return *table;
}

}  // namespace

const std::vector<std::shared_ptr<const ModeConfig>>& BuiltinModeTable() {
  static const auto* table = new std::vector<std::shared_ptr<const ModeConfig>>(buildTable());
  return *table;
}

std::pair<DiagnosticMode, bool> GetModeByName(const std::string& name) {
  auto it = modes().find(name);
  if (it == modes().end()) return {DiagnosticMode{}, false};
  return {it->second, true};
}

std::vector<std::string> GetBuiltinModeNames() {
  std::vector<std::string> names;
  for (const auto& config : BuiltinModeTable()) names.push_back(config->Name);
  return names;
}

std::vector<DiagnosticMode> ListAvailableModes() {
  std::vector<DiagnosticMode> list;
  for (const auto& [name, mode] : modes()) list.push_back(mode);  // std::map: sorted by name
  return list;
}

}  // namespace vantrel::core
