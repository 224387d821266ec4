#include "diagnosis/builtin/dns_plugin.h"

namespace vantrel::builtin {

DNSPlugin::DNSPlugin() : dig_(&actions::DigDomain) {}
DNSPlugin::DNSPlugin(DigFunc dig) : dig_(std::move(dig)) {}

core::PluginCategory DNSPlugin::Category() const { return "dns"; }

std::string DNSPlugin::Description() const {
  return "DNS domain resolution diagnosis, gets IPv4 and IPv6 addresses for target domain";
}

std::string DNSPlugin::Name() const { return "dns-resolver"; }
int DNSPlugin::Priority() const { return 10; }
bool DNSPlugin::RequiresConfirmation() const { return false; }

bool DNSPlugin::ShouldRun(const core::ExecutionContext& ctx) const {
  auto [value, present] = ctx.GetGlobalInput("domain");
  const std::string* text = value.AsText();
  return present && text != nullptr && !text->empty();
}

core::PluginIO DNSPlugin::IO() const {
  core::PluginIO io;
  io.Inputs = {{"domain", "string", true, core::Value(), "domain to resolve"}};
  io.Outputs = {
      {"resolved_ips", "[]string", "all resolved IP addresses"},
      {"ipv4_addresses", "[]string", "IPv4 address list"},
      {"ipv6_addresses", "[]string", "IPv6 address list"},
      {"domain", "string", "resolved domain"},
      {"error", "string", "error message"},
  };
  return io;
}

std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> DNSPlugin::Execute(core::ValueMap inputs,
                                                                                  core::ExecutionContext&) {
  auto result = core::NewExecutionResult(Name());
  auto [value, present] = core::Lookup(inputs, "domain");
  if (!present) {
    result->SetError("missing required input: domain");
    return {result, core::Error()};
  }
  const std::string* domain = value.AsText();
  if (domain == nullptr || domain->empty()) {
    result->SetError("invalid domain input");
    return {result, core::Error()};
  }

  const actions::DigResult dns = dig_(*domain);
  core::TextList all = dns.ResolvedIPv4;
  all.insert(all.end(), dns.ResolvedIPv6.begin(), dns.ResolvedIPv6.end());
  result->SetOutput("domain", *domain);
  result->SetOutput("ipv4_addresses", core::TextList(dns.ResolvedIPv4));
  result->SetOutput("ipv6_addresses", core::TextList(dns.ResolvedIPv6));
  result->SetOutput("resolved_ips", std::move(all));

  if (!dns.Error.empty()) {
    result->SetOutput("error", dns.Error);
    result->SetError(dns.Error);
  } else if (!dns.ResolvedIPv4.empty() || !dns.ResolvedIPv6.empty()) {
    result->Success = true;
  } else {
    result->SetError("no IP addresses resolved for domain");
  }
  return {result, core::Error()};
}

std::shared_ptr<core::DiagnosticPlugin> NewDNSPlugin() { return std::make_shared<DNSPlugin>(); }

}  // namespace vantrel::builtin
