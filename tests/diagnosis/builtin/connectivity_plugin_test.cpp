/*
 * Tests ConnectivityPlugin's fixed metadata and its input checks. It also checks how address
 * inputs become the DNS result handed to the basic probe, and how probe outcomes map to success,
 * error and outputs. A last run uses the real probes against a local HTTPS fixture. Fakes supplies
 * the two ConnectivityProbes callbacks: they record what the plugin passed and return canned
 * results, so each test can see whether the API-base check ran.
 */
#include "diagnosis/builtin/connectivity_plugin.h"

#include <gtest/gtest.h>

#include <sstream>

#include "diagnosis/core/stdio_testing.h"
#include "support/https_fixture.h"

namespace vantrel::builtin {
namespace {

// The declared IO has exactly one required input among five, and nine output names in this order.
TEST(ConnectivityPluginTest, FixedAnswers) {
  ConnectivityPlugin p;
  EXPECT_EQ(p.Name(), "connectivity-test");
  EXPECT_EQ(p.Category(), "connectivity");
  EXPECT_EQ(p.Priority(), 20);
  EXPECT_FALSE(p.RequiresConfirmation());
  core::ExecutionContext ctx = core::NewExecutionContext();
  // A fresh context with no global inputs still runs this plugin.
  EXPECT_TRUE(p.ShouldRun(ctx));
  const core::PluginIO io = p.IO();
  EXPECT_EQ(io.GetRequiredInputs(), std::vector<std::string>{"domain"});
  EXPECT_EQ(io.Inputs.size(), 5u);
  EXPECT_EQ(io.GetOutputNames(),
            (std::vector<std::string>{"https_status", "v2_status", "actual_ip", "actual_ip_type", "ip_match",
                                      "www_auth", "domain", "failed_domain", "error"}));
}

// The lambdas from probes() capture this, so a Fakes must outlive every plugin built from it; each
// test declares it before the plugin.
struct Fakes {
  actions::BasicConnectivityResult test;
  actions::V2CheckResult v2;
  std::vector<actions::DigResult> seen_dns;
  int v2_calls = 0;

  ConnectivityProbes probes() {
    ConnectivityProbes p;
    // Records each DigResult the plugin built, then returns a copy of the canned result with
    // Domain set to the domain it was given.
    p.RunBasicConnectivityTest = [this](const std::string& domain, const actions::DigResult& dns) {
      seen_dns.push_back(dns);
      actions::BasicConnectivityResult r = test;
      r.Domain = domain;
      return r;
    };
    // Counts calls so a test can tell whether the API-base check ran at all.
    p.CheckV2Endpoint = [this](const std::string&) {
      ++v2_calls;
      return v2;
    };
    return p;
  }
};

// Each bad domain input ends in failure with its exact message and an empty output map, and no
// probe is called.
TEST(ConnectivityPluginTest, InputChecksWriteNoOutputs) {
  struct Case {
    core::ValueMap inputs;
    std::string error;
  };
  // A missing key gives the "missing" message; a number and an empty text both give the same
  // "invalid" message.
  const std::vector<Case> cases = {{{}, "missing required input: domain"},
                                   {{{"domain", 1}}, "invalid domain input"},
                                   {{{"domain", ""}}, "invalid domain input"}};
  for (const auto& c : cases) {
    Fakes f;
    ConnectivityPlugin p(f.probes());
    core::ExecutionContext ctx = core::NewExecutionContext();
    auto [result, err] = p.Execute(c.inputs, ctx);
    EXPECT_FALSE(result->Success);
    EXPECT_EQ(result->Error, c.error);
    EXPECT_TRUE(result->Outputs->empty());
    // No recorded DNS result proves validation happens before the basic probe.
    EXPECT_TRUE(f.seen_dns.empty());
  }
}

// Only text items of an ipv4_addresses list are kept, empty text included. A TextList is taken as
// it is, and resolved_ips is not merged in.
TEST(ConnectivityPluginTest, AddressListsFromTextsOrValues) {
  Fakes f;
  f.test.HTTPSStatus = 200;
  ConnectivityPlugin p(f.probes());
  core::ExecutionContext ctx = core::NewExecutionContext();
  p.Execute({{"domain", "r.test"},
             {"ipv4_addresses", core::ValueList{core::Value("10.0.0.1"), core::Value(3), core::Value("")}},
             {"ipv6_addresses", core::TextList{"2001:db8::1"}},
             {"resolved_ips", core::TextList{"ignored"}}},
            ctx);
  // A single text, not a list, for ipv4_addresses.
  p.Execute({{"domain", "r.test"}, {"ipv4_addresses", "10.0.0.1"}}, ctx);
  ASSERT_EQ(f.seen_dns.size(), 2u);
  EXPECT_EQ(f.seen_dns[0].ResolvedIPv4, (core::TextList{"10.0.0.1", ""}));
  EXPECT_EQ(f.seen_dns[0].ResolvedIPv6, core::TextList{"2001:db8::1"});
  EXPECT_TRUE(f.seen_dns[1].ResolvedIPv4.empty());
  EXPECT_TRUE(f.seen_dns[1].ResolvedIPv6.empty());
  EXPECT_EQ(f.seen_dns[1].Error, "");
}

// v2_written means v2_status and www_auth are written and CheckV2Endpoint ran exactly once.
TEST(ConnectivityPluginTest, Outcomes) {
  struct Case {
    const char* name;
    actions::BasicConnectivityResult test;
    actions::V2CheckResult v2;
    bool success;
    std::string error;
    std::string failed_domain;
    bool v2_written;
  };
  // A successful probe whose result carries a DNS mismatch note; the run still succeeds.
  actions::BasicConnectivityResult ok;
  ok.HTTPSStatus = 302;
  ok.ActualIP = "10.0.0.9";
  ok.ActualIPType = "IPv4";
  ok.DNSMismatch = "DNS resolved IPs: [10.0.0.1], but connected to: 10.0.0.9 (IPv4)";
  // A failed probe: its error message becomes the result's error, and the API-base check is
  // skipped.
  actions::BasicConnectivityResult failed;
  failed.Err = core::Error::Network(
      "Get \"https://r.test\": tls: failed to verify certificate: certificate has expired");
  actions::V2CheckResult challenge;
  challenge.Reached = true;
  challenge.Status = 401;
  challenge.Challenge = "Bearer realm=\"https://auth.test/token\"";
  // The probe succeeds but the API-base check fails: the run fails with that message, and the v2
  // outputs are still written.
  actions::V2CheckResult unreachable;
  unreachable.Err = core::Error::New("failed to connect to https://r.test/v2/: boom");

  const std::vector<Case> cases = {
      {"probe and API base answer", ok, challenge, true, "", "", true},
      {"probe failed: no API-base request", failed, challenge, false, failed.Err.Message(), "r.test", false},
      {"API base failed", ok, unreachable, false, "failed to connect to https://r.test/v2/: boom", "r.test",
       true},
  };
  for (const auto& c : cases) {
    Fakes f;
    f.test = c.test;
    f.v2 = c.v2;
    ConnectivityPlugin p(f.probes());
    core::ExecutionContext ctx = core::NewExecutionContext();
    auto [result, err] =
        p.Execute({{"domain", "r.test"}, {"ipv4_addresses", core::TextList{"10.0.0.1"}}}, ctx);
    // The returned error stays unset even when the run fails; failure is reported only through the
    // result.
    EXPECT_FALSE(err);
    EXPECT_EQ(result->Success, c.success) << c.name;
    EXPECT_EQ(result->Error, c.error) << c.name;
    EXPECT_EQ(result->GetOutputString("failed_domain"), c.failed_domain) << c.name;
    EXPECT_EQ(result->GetOutputString("domain"), "r.test") << c.name;
    // The probe's fields are written in every case, including the failed probe with its default
    // values.
    EXPECT_EQ(result->GetOutputInt("https_status"), c.test.HTTPSStatus) << c.name;
    EXPECT_EQ(result->GetOutputString("actual_ip"), c.test.ActualIP) << c.name;
    EXPECT_EQ(result->GetOutputString("actual_ip_type"), c.test.ActualIPType) << c.name;
    // ip_match is present in all three cases; dns_mismatch is present only when the mismatch note
    // is non-empty.
    EXPECT_EQ(result->GetOutput("ip_match").second, true) << c.name;
    EXPECT_EQ(result->GetOutput("dns_mismatch").second, !c.test.DNSMismatch.empty()) << c.name;
    EXPECT_EQ(result->GetOutput("error").second, !c.error.empty()) << c.name;
    EXPECT_EQ(result->GetOutputString("error"), c.error) << c.name;
    EXPECT_EQ(result->GetOutput("v2_status").second, c.v2_written) << c.name;
    EXPECT_EQ(result->GetOutput("www_auth").second, c.v2_written) << c.name;
    EXPECT_EQ(f.v2_calls, c.v2_written ? 1 : 0) << c.name;
    if (c.v2_written) {
      EXPECT_EQ(result->GetOutputInt("v2_status"), c.v2.Status) << c.name;
      EXPECT_EQ(result->GetOutputString("www_auth"), c.v2.Challenge) << c.name;
    }
  }
}

// The real probes against a local registry stand-in.
TEST(ConnectivityPluginTest, RealProbesAgainstALocalRegistry) {
  // The value from TrustTestCA is held for the whole test, and ScopedStdio sends standard output
  // and error into the streams for its scope.
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::HTTPSFixture server;
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  ConnectivityPlugin p;
  core::ExecutionContext ctx = core::NewExecutionContext();
  auto [result, e] =
      p.Execute({{"domain", server.host()}, {"ipv4_addresses", core::TextList{"127.0.0.1"}}}, ctx);
  EXPECT_TRUE(result->Success) << result->Error;
  EXPECT_EQ(result->GetOutputInt("https_status"), 200);
  // rfind at position 0 equal to 0 is a prefix check: the challenge must start with the fixture's
  // realm.
  EXPECT_EQ(result->GetOutputInt("v2_status"), 401);
  EXPECT_EQ(
      result->GetOutputString("www_auth").rfind("Bearer realm=\"" + server.base() + "/token/token\"", 0), 0u);
  EXPECT_TRUE(result->GetOutputBool("ip_match"));
  EXPECT_EQ(result->GetOutputString("failed_domain"), "");
}

}  // namespace
}  // namespace vantrel::builtin
