/*
 * Runs the connectivity step as two probes through probes_. The first is a basic HTTPS test of the
 * domain against the DNS addresses given as inputs. Only when that passes does the step check the
 * registry's "/v2/" endpoint. Either probe's failure sets the error output, names the domain as
 * failed domain and returns a failed result with a null core::Error.
 */
#include "diagnosis/builtin/connectivity_plugin.h"

#include "diagnosis/builtin/inputs.h"
#include "diagnosis/core/keys.h"

namespace vantrel::builtin {

namespace key = core::keys::connectivity;

ConnectivityProbes DefaultConnectivityProbes() {
  ConnectivityProbes p;
  // Both default probes run with actions::Context::Background(). The /v2/ probe builds a new
  // registry client on every call.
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

std::string ConnectivityPlugin::Name() const { return key::kStep; }
int ConnectivityPlugin::Priority() const { return 20; }
bool ConnectivityPlugin::RequiresConfirmation() const { return false; }
bool ConnectivityPlugin::ShouldRun(const core::ExecutionContext&) const { return true; }

core::PluginIO ConnectivityPlugin::IO() const {
  core::PluginIO io;
  io.Inputs = {
      {key::kDomain, "string", true, core::Value(), "target domain"},
      {key::kImagePath, "string", false, core::Value(), "image path"},
      {key::kResolvedIPs, "[]string", false, core::Value(), "DNS resolved IP list"},
      {key::kIPv4Addresses, "[]string", false, core::Value(), "IPv4 address list"},
      {key::kIPv6Addresses, "[]string", false, core::Value(), "IPv6 address list"},
  };
  io.Outputs = {
      {key::kHTTPSStatus, "int", "HTTPS connection status code"},
      {key::kV2Status, "int", "/v2/ endpoint response status code"},
      {key::kActualIP, "string", "actual connected IP address"},
      {key::kActualIPType, "string", "IP address type (IPv4/IPv6)"},
      {key::kIPMatch, "bool", "whether connected IP matches DNS resolution result"},
      {key::kWWWAuth, "string", "WWW-Authenticate header"},
      {key::kDomain, "string", "tested domain"},
      {key::kFailedDomain, "string", "failed domain (if failed)"},
      {key::kError, "string", "error message"},
  };
  return io;
}

std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> ConnectivityPlugin::Execute(
    core::ValueMap inputs, core::ExecutionContext&) {
  auto result = core::NewExecutionResult(Name());
  std::string domain;
  // An absent or empty domain ends the step before any probe runs, with no outputs set.
  if (std::string failure = RequiredText(inputs, key::kDomain, domain); !failure.empty()) {
    result->SetError(failure);
    return {result, core::Error()};
  }

  actions::DigResult dns;
  // The DNS answer handed to the test is rebuilt from only the IPv4 and IPv6 inputs.
  dns.ResolvedIPv4 = core::ReadStringSlice(core::Lookup(inputs, key::kIPv4Addresses).first);
  dns.ResolvedIPv6 = core::ReadStringSlice(core::Lookup(inputs, key::kIPv6Addresses).first);

  const actions::BasicConnectivityResult test = probes_.RunBasicConnectivityTest(domain, dns);
  result->SetOutput(key::kDomain, domain);
  result->SetOutput(key::kHTTPSStatus, test.HTTPSStatus);
  result->SetOutput(key::kActualIP, test.ActualIP);
  result->SetOutput(key::kActualIPType, test.ActualIPType);
  result->SetOutput(key::kIPMatch, test.IPMatch);
  // The mismatch key is written only when there is a mismatch text, so otherwise it is absent
  // rather than empty.
  if (!test.DNSMismatch.empty()) result->SetOutput(key::kDNSMismatch, test.DNSMismatch);
  // The failed domain is preset to "", so on success later steps find no non-empty failed domain,
  // which is what the capture step's ShouldRun tests.
  result->SetOutput(key::kFailedDomain, "");

  // A failed basic test skips the /v2/ check, so the v2 status and challenge outputs are never set
  // in that case.
  if (test.Err) {
    result->SetOutput(key::kError, test.Err.Message());
    result->SetOutput(key::kFailedDomain, domain);
    result->SetError(test.Err.Message());
    return {result, core::Error()};
  }

  // Status and challenge are stored before the error check, so a failed check still leaves them
  // for the token flow and the report.
  const actions::V2CheckResult v2 = probes_.CheckV2Endpoint(domain);
  result->SetOutput(key::kV2Status, v2.Status);
  result->SetOutput(key::kWWWAuth, v2.Challenge);
  result->SetOutput(key::kWWWAuthFields, core::TextList(v2.ChallengeFields));
  if (v2.Err) {
    result->SetOutput(key::kError, v2.Err.Message());
    result->SetOutput(key::kFailedDomain, domain);
    result->SetError(v2.Err.Message());
    return {result, core::Error()};
  }
  // Success is set only when both probes returned no error.
  result->Success = true;
  return {result, core::Error()};
}

std::shared_ptr<core::DiagnosticPlugin> NewConnectivityPlugin() {
  return std::make_shared<ConnectivityPlugin>();
}

}  // namespace vantrel::builtin
