// The "dns-resolver" step: resolves the registry host's IPv4 and IPv6
// addresses and hands them on to the later steps and the report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "diagnosis/actions/dns.h"
#include "diagnosis/core/interface.h"

namespace vantrel::builtin {

class DNSPlugin : public core::DiagnosticPlugin {
 public:
  using DigFunc = std::function<actions::DigResult(const std::string& domain)>;

  // The real lookup; tests pass a stand-in.
  DNSPlugin();
  explicit DNSPlugin(DigFunc dig);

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
  DigFunc dig_;
};

std::shared_ptr<core::DiagnosticPlugin> NewDNSPlugin();

}  // namespace vantrel::builtin
