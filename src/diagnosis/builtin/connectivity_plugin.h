// The "connectivity-test" step: reaches the registry host over HTTPS,
// checks its API base "/v2/", compares the address a connection uses with
// the DNS answer, and keeps the registry's challenge for the token flow:
// as shown ("www_auth") and one field a value ("www_auth_fields").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "diagnosis/actions/connectivity.h"
#include "diagnosis/actions/registry.h"
#include "diagnosis/core/interface.h"

namespace vantrel::builtin {

// The network operations the step calls. The defaults are the real probes;
// tests put local stand-ins in their place.
struct ConnectivityProbes {
  std::function<actions::BasicConnectivityResult(const std::string& domain, const actions::DigResult& dns)>
      RunBasicConnectivityTest;
  std::function<actions::V2CheckResult(const std::string& domain)> CheckV2Endpoint;
};

ConnectivityProbes DefaultConnectivityProbes();

class ConnectivityPlugin : public core::DiagnosticPlugin {
 public:
  ConnectivityPlugin();
  explicit ConnectivityPlugin(ConnectivityProbes probes);

  core::PluginCategory Category() const override;
  std::string Description() const override;
  std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> Execute(
      core::ValueMap inputs, core::ExecutionContext& ctx) override;
  core::PluginIO IO() const override;
  std::string Name() const override;
  int Priority() const override;
  bool RequiresConfirmation() const override;
  bool ShouldRun(const core::ExecutionContext& ctx) const override;

 private:
  ConnectivityProbes probes_;
};

std::shared_ptr<core::DiagnosticPlugin> NewConnectivityPlugin();

}  // namespace vantrel::builtin
