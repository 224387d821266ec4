/*
 * Resolves the global domain through dig_ and stores its IPv4, IPv6 and combined address lists.
 * ShouldRun needs a non-empty text domain among the global inputs. The step succeeds only when the
 * lookup reports no error and returns at least one address.
 */
#include "diagnosis/builtin/dns_plugin.h"

#include "diagnosis/builtin/inputs.h"
#include "diagnosis/core/keys.h"

namespace vantrel::builtin {

namespace key = core::keys::dns;

// The default stores a pointer to actions::DigDomain; the other constructor lets tests supply
// their own lookup.
DNSPlugin::DNSPlugin() : dig_(&actions::DigDomain) {}
DNSPlugin::DNSPlugin(DigFunc dig) : dig_(std::move(dig)) {}

core::PluginCategory DNSPlugin::Category() const { return "dns"; }

std::string DNSPlugin::Description() const {
  return "DNS domain resolution diagnosis, gets IPv4 and IPv6 addresses for target domain";
}

std::string DNSPlugin::Name() const { return key::kStep; }
int DNSPlugin::Priority() const { return 10; }
bool DNSPlugin::RequiresConfirmation() const { return false; }

bool DNSPlugin::ShouldRun(const core::ExecutionContext& ctx) const {
  auto [value, present] = ctx.GetGlobalInput(core::keys::ctx::kDomain);
  const std::string* text = value.AsText();
  // A domain that is absent, not a text or empty all keep the step from running.
  return present && text != nullptr && !text->empty();
}

core::PluginIO DNSPlugin::IO() const {
  core::PluginIO io;
  io.Inputs = {{key::kDomain, "string", true, core::Value(), "domain to resolve"}};
  io.Outputs = {
      {key::kResolvedIPs, "[]string", "all resolved IP addresses"},
      {key::kIPv4Addresses, "[]string", "IPv4 address list"},
      {key::kIPv6Addresses, "[]string", "IPv6 address list"},
      {key::kDomain, "string", "resolved domain"},
      {key::kError, "string", "error message"},
  };
  return io;
}

std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> DNSPlugin::Execute(core::ValueMap inputs,
                                                                                  core::ExecutionContext&) {
  auto result = core::NewExecutionResult(Name());
  std::string domain;
  if (std::string failure = RequiredText(inputs, key::kDomain, domain); !failure.empty()) {
    result->SetError(failure);
    return {result, core::Error()};
  }

  const actions::DigResult dns = dig_(domain);
  core::TextList all = dns.ResolvedIPv4;
  all.insert(all.end(), dns.ResolvedIPv6.begin(), dns.ResolvedIPv6.end());
  result->SetOutput(key::kDomain, domain);
  result->SetOutput(key::kIPv4Addresses, core::TextList(dns.ResolvedIPv4));
  result->SetOutput(key::kIPv6Addresses, core::TextList(dns.ResolvedIPv6));
  result->SetOutput(key::kResolvedIPs, std::move(all));

  // A lookup error wins even when addresses came back; the address lists above are stored either
  // way.
  if (!dns.Error.empty()) {
    result->SetOutput(key::kError, dns.Error);
    result->SetError(dns.Error);
  } else if (!dns.ResolvedIPv4.empty() || !dns.ResolvedIPv6.empty()) {
    result->Success = true;
  } else {
    // No error and no addresses is a failure with a fixed message, and the error output key stays
    // unset.
    result->SetError("no IP addresses resolved for domain");
  }
  return {result, core::Error()};
}

std::shared_ptr<core::DiagnosticPlugin> NewDNSPlugin() { return std::make_shared<DNSPlugin>(); }

}  // namespace vantrel::builtin
