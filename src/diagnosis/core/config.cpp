/*
 * Builds the built-in diagnosis modes once, on first use, and serves them by name, in table order
 * or sorted. buildTable creates each ModeConfig through make_shared, so ToDiagnosticMode can hand
 * out the shared owner through weak_from_this. modes() turns that table into DiagnosticMode values
 * keyed by name. Both tables are heap objects that are never deleted, so references to them stay
 * valid during static destruction. Their function-local statics are initialised once, even with
 * concurrent first calls. StepConfig methods answer per-step questions: failure action,
 * dependencies and whether a step may run given earlier results.
 */
#include "diagnosis/core/config.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "diagnosis/core/keys.h"

namespace vantrel::core {

// An unset failure action means continue; in the built-in table only the DNS step sets stop.
FailureAction StepConfig::GetOnFailure() const { return OnFailure.empty() ? kFailureContinue : OnFailure; }

bool StepConfig::HasDependency(const std::string& plugin) const {
  return std::find(DependsOn.begin(), DependsOn.end(), plugin) != DependsOn.end();
}

// A plugin with no entry in `results` maps to nullopt, which ConditionHolds never counts as met. A
// step conditioned on a plugin that has not run is therefore skipped, while a step with no
// condition always runs.
bool StepConfig::CheckCondition(const std::map<std::string, PluginResult>& results) const {
  return ConditionHolds([&](const std::string& name) -> std::optional<bool> {
    auto it = results.find(name);
    if (it == results.end()) return std::nullopt;
    return it->second.Success;
  });
}

// Names come out in step order, so the plugin list keeps the run order of Steps.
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
  // lock() yields an owner only when this object is held by a shared_ptr; otherwise Config is
  // null. Every built-in mode is made with make_shared, so theirs is set.
  mode.Config = weak_from_this().lock();
  return mode;
}

// The pointer aims into Steps and stays valid only while this ModeConfig lives and Steps is not
// changed; the first step with that plugin name wins.
const StepConfig* ModeConfig::GetStep(const std::string& plugin) const {
  for (const auto& step : Steps)
    if (step.Plugin == plugin) return &step;
  return nullptr;
}

namespace {

using keys::Reference;
namespace ctx = keys::ctx;

// DNS reads the domain from the global inputs, and a DNS failure stops the run instead of
// continuing.
StepConfig dnsStep() {
  StepConfig s;
  s.Plugin = keys::dns::kStep;
  s.Inputs = ValueMap{{keys::dns::kDomain, Reference(ctx::kSource, ctx::kDomain)}};
  s.OnFailure = kFailureStop;
  return s;
}

// Connectivity takes the addresses DNS found and runs only when DNS has a result with Success
// true.
StepConfig connectivityStep() {
  StepConfig s;
  s.Plugin = keys::connectivity::kStep;
  s.Inputs = ValueMap{
      {keys::connectivity::kDomain, Reference(ctx::kSource, ctx::kDomain)},
      {keys::connectivity::kImagePath, Reference(ctx::kSource, ctx::kImagePath)},
      {keys::connectivity::kIPv4Addresses, Reference(keys::dns::kStep, keys::dns::kIPv4Addresses)},
      {keys::connectivity::kIPv6Addresses, Reference(keys::dns::kStep, keys::dns::kIPv6Addresses)},
  };
  s.DependsOn = {keys::dns::kStep};
  s.Condition = ConditionConfig{keys::dns::kStep, true};
  return s;
}

// The "full" mode runs DNS, connectivity, auth, then capture. Capture's target list gathers
// several domain references. Any that resolve to an absent value or empty text are dropped by the
// expression resolver. For example, if auth never produced a realm domain, the list holds only the
// domains that exist.
std::vector<std::shared_ptr<const ModeConfig>> buildTable() {
  auto full = std::make_shared<ModeConfig>();
  full->Name = "full";
  full->Description = "Full diagnosis - Includes packet capture analysis";
  full->Inputs =
      InputsConfig{{ctx::kDomain}, {ctx::kImagePath, ctx::kTag, ctx::kScope, ctx::kUsername, ctx::kPassword}};
  {
    StepConfig auth;
    auth.Plugin = keys::auth::kStep;
    auth.Inputs = ValueMap{
        {keys::auth::kDomain, Reference(ctx::kSource, ctx::kDomain)},
        {keys::auth::kImagePath, Reference(ctx::kSource, ctx::kImagePath)},
        {keys::auth::kPassword, Reference(ctx::kSource, ctx::kPassword)},
        {keys::auth::kScope, Reference(ctx::kSource, ctx::kScope)},
        {keys::auth::kTag, Reference(ctx::kSource, ctx::kTag)},
        {keys::auth::kUsername, Reference(ctx::kSource, ctx::kUsername)},
        {keys::auth::kWWWAuth, Reference(keys::connectivity::kStep, keys::connectivity::kWWWAuth)},
        {keys::auth::kWWWAuthFields,
         Reference(keys::connectivity::kStep, keys::connectivity::kWWWAuthFields)},
        {keys::auth::kV2Status, Reference(keys::connectivity::kStep, keys::connectivity::kV2Status)},
    };
    auth.DependsOn = {keys::connectivity::kStep};

    StepConfig capture;
    capture.Plugin = keys::capture::kStep;
    capture.Inputs = ValueMap{
        {keys::capture::kTargetDomains,
         ValueList{Reference(keys::connectivity::kStep, keys::connectivity::kFailedDomain),
                   Reference(keys::auth::kStep, keys::auth::kFailedDomain),
                   Reference(keys::auth::kStep, keys::auth::kRealmDomain),
                   Reference(ctx::kSource, ctx::kDomain)}},
    };
    // A non-empty Conditions list takes precedence over Condition, and one met entry is enough.
    // Capture therefore runs when connectivity failed or auth failed, but not when both succeeded
    // or neither has a result.
    capture.Conditions = {{keys::connectivity::kStep, false}, {keys::auth::kStep, false}};
    full->Steps = {dnsStep(), connectivityStep(), auth, capture};
  }

  // In "network", capture waits for DNS, runs only after DNS succeeded, and aims at the DNS IPv4
  // addresses plus the source domain.
  auto network = std::make_shared<ModeConfig>();
  network->Name = "network";
  network->Description = "Network diagnosis - DNS resolution, connectivity test and packet capture";
  network->Inputs = InputsConfig{{ctx::kDomain}, {ctx::kImagePath, ctx::kTag}};
  {
    StepConfig capture;
    capture.Plugin = keys::capture::kStep;
    capture.Inputs = ValueMap{
        {keys::capture::kDomain, Reference(ctx::kSource, ctx::kDomain)},
        {keys::capture::kTargetDomains, ValueList{Reference(keys::dns::kStep, keys::dns::kIPv4Addresses),
                                                  Reference(ctx::kSource, ctx::kDomain)}},
    };
    capture.DependsOn = {keys::dns::kStep};
    capture.Condition = ConditionConfig{keys::dns::kStep, true};
    network->Steps = {dnsStep(), connectivityStep(), capture};
  }
  return {full, network};
}

const std::map<std::string, DiagnosticMode>& modes() {
  static const std::map<std::string, DiagnosticMode>* table = [] {
    auto* m = new std::map<std::string, DiagnosticMode>();
    // Calling BuiltinModeTable here builds the step table first if needed. A repeated name would
    // keep the later mode, since operator[] overwrites.
    for (const auto& config : BuiltinModeTable()) (*m)[config->Name] = config->ToDiagnosticMode();
    return m;
  }();
  return *table;
}

}  // namespace

const std::vector<std::shared_ptr<const ModeConfig>>& BuiltinModeTable() {
  // Built on the first call only; later calls return the same vector.
  static const auto* table = new std::vector<std::shared_ptr<const ModeConfig>>(buildTable());
  return *table;
}

// The found flag is false, with an empty mode, for an unknown name; a hit returns a copy of the
// stored mode.
std::pair<DiagnosticMode, bool> GetModeByName(const std::string& name) {
  auto it = modes().find(name);
  if (it == modes().end()) return {DiagnosticMode{}, false};
  return {it->second, true};
}

// Names come in table order ("full", "network"), not the sorted order used by ListAvailableModes.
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
