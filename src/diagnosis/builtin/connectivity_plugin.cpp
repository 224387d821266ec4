#include "diagnosis/builtin/connectivity_plugin.h"

namespace vantrel::builtin {

ConnectivityProbes DefaultConnectivityProbes() {
  ConnectivityProbes p;
  p.RunBasicConnectivityTest = [](const std::string& domain, const actions::DigResult& dns) {
    return actions::RunBasicConnectivityTest(actions::Context::Background(), domain, dns);
  };
  p.CheckV2Endpoint = [](const std::string& domain) {
    return actions::NewRegistryClient().CheckV2Endpoint(actions::Context::Background(), domain);
  };
  return p;
}

ConnectivityPlugin::ConnectivityPlugin() : probes_(DefaultConnectivityProbes()) {}
ConnectivityPlugin::ConnectivityPlugin(ConnectivityProbes probes) : probes_(std::move(probes)) {}

core::PluginCategory ConnectivityPlugin::Category() const { return "connectivity"; }

std::string ConnectivityPlugin::Description() const {
  return "Tests HTTPS connectivity to container registry and /v2/ endpoint availability";
}

std::string ConnectivityPlugin::Name() const { return "connectivity-test"; }
int ConnectivityPlugin::Priority() const { return 20; }
bool ConnectivityPlugin::RequiresConfirmation() const { return false; }
bool ConnectivityPlugin::ShouldRun(const core::ExecutionContext&) const { return true; }

core::PluginIO ConnectivityPlugin::IO() const {
  core::PluginIO io;
  io.Inputs = {
      {"domain", "string", true, core::Value(), "target domain"},
      {"image_path", "string", false, core::Value(), "image path"},
      {"resolved_ips", "[]string", false, core::Value(), "DNS resolved IP list"},
      {"ipv4_addresses", "[]string", false, core::Value(), "IPv4 address list"},
      {"ipv6_addresses", "[]string", false, core::Value(), "IPv6 address list"},
  };
  io.Outputs = {
      {"https_status", "int", "HTTPS connection status code"},
      {"v2_status", "int", "/v2/ endpoint response status code"},
      {"actual_ip", "string", "actual connected IP address"},
      {"actual_ip_type", "string", "IP address type (IPv4/IPv6)"},
      {"ip_match", "bool", "whether connected IP matches DNS resolution result"},
      {"www_auth", "string", "WWW-Authenticate header"},
      {"domain", "string", "tested domain"},
      {"failed_domain", "string", "failed domain (if failed)"},
      {"error", "string", "error message"},
  };
  return io;
}

std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> ConnectivityPlugin::Execute(
    core::ValueMap inputs, core::ExecutionContext&) {
  auto result = core::NewExecutionResult(Name());
  auto [value, present] = core::Lookup(inputs, "domain");
  if (!present) {
    result->SetError("missing required input: domain");
    return {result, core::Error()};
  }
  const std::string* domain_text = value.AsText();
  if (domain_text == nullptr || domain_text->empty()) {
    result->SetError("invalid domain input");
    return {result, core::Error()};
  }
  const std::string domain = *domain_text;

  actions::DigResult dns;
  dns.ResolvedIPv4 = core::ReadStringSlice(core::Lookup(inputs, "ipv4_addresses").first);
  dns.ResolvedIPv6 = core::ReadStringSlice(core::Lookup(inputs, "ipv6_addresses").first);

  const actions::BasicConnectivityResult test = probes_.RunBasicConnectivityTest(domain, dns);
  result->SetOutput("domain", domain);
  result->SetOutput("https_status", test.HTTPSStatus);
  result->SetOutput("actual_ip", test.ActualIP);
  result->SetOutput("actual_ip_type", test.ActualIPType);
  result->SetOutput("ip_match", test.IPMatch);
  if (!test.DNSMismatch.empty()) result->SetOutput("dns_mismatch", test.DNSMismatch);
  result->SetOutput("failed_domain", "");

  if (test.Err) {
    result->SetOutput("error", test.Err.Message());
    result->SetOutput("failed_domain", domain);
    result->SetError(test.Err.Message());
    return {result, core::Error()};
  }

  const actions::V2CheckResult v2 = probes_.CheckV2Endpoint(domain);
  result->SetOutput("v2_status", v2.Status);
  result->SetOutput("www_auth", v2.Challenge);
  if (v2.Err) {
    result->SetOutput("error", v2.Err.Message());
    result->SetOutput("failed_domain", domain);
    result->SetError(v2.Err.Message());
    return {result, core::Error()};
  }
  result->Success = true;
  return {result, core::Error()};
}

std::shared_ptr<core::DiagnosticPlugin> NewConnectivityPlugin() {
  return std::make_shared<ConnectivityPlugin>();
}

}  // namespace vantrel::builtin
