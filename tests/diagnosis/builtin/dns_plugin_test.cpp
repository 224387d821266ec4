/*
 * Tests DNSPlugin's fixed metadata, its ShouldRun check and Execute with an injected lookup
 * function, plus one real lookup of a numeric host. The injected function records each domain it
 * is asked for and returns the case's canned DigResult. The table then checks success, error and
 * the exact output map, and that the lookup runs only after the input passes validation.
 */
#include "diagnosis/builtin/dns_plugin.h"

#include <gtest/gtest.h>

#include <sstream>

#include "diagnosis/core/stdio_testing.h"

namespace vantrel::builtin {
namespace {

// Builds a lookup answer from the two address families and an optional error text.
actions::DigResult answer(core::TextList v4, core::TextList v6, std::string error = "") {
  actions::DigResult r;
  r.ResolvedIPv4 = std::move(v4);
  r.ResolvedIPv6 = std::move(v6);
  r.Error = std::move(error);
  return r;
}

TEST(DNSPluginTest, FixedAnswers) {
  DNSPlugin p;
  EXPECT_EQ(p.Name(), "dns-resolver");
  EXPECT_EQ(p.Category(), "dns");
  EXPECT_EQ(p.Priority(), 10);
  EXPECT_FALSE(p.RequiresConfirmation());
  const core::PluginIO io = p.IO();
  ASSERT_EQ(io.Inputs.size(), 1u);
  EXPECT_EQ(io.Inputs[0].Name, "domain");
  EXPECT_TRUE(io.Inputs[0].Required);
  EXPECT_EQ(io.GetOutputNames(), (std::vector<std::string>{"resolved_ips", "ipv4_addresses", "ipv6_addresses",
                                                           "domain", "error"}));
}

// ShouldRun reads the global input "domain" from the context; only a non-empty text passes, while
// a missing value, an empty text or a number all fail.
TEST(DNSPluginTest, ShouldRunNeedsANonEmptyTextDomain) {
  DNSPlugin p;
  struct Case {
    std::optional<core::Value> domain;
    bool want;
  };
  const std::vector<Case> cases = {{std::nullopt, false},
                                   {core::Value(""), false},
                                   {core::Value(5), false},
                                   {core::Value("r.test"), true}};
  for (const auto& c : cases) {
    core::ExecutionContext ctx = core::NewExecutionContext();
    if (c.domain) ctx.SetGlobalInput("domain", *c.domain);
    EXPECT_EQ(p.ShouldRun(ctx), c.want);
  }
}

TEST(DNSPluginTest, Execute) {
  struct Case {
    const char* name;
    core::ValueMap inputs;
    actions::DigResult dns;
    bool success;
    std::string error;
    std::optional<core::ValueMap> outputs;  // nullopt: no output written at all
  };
  // Validation failures write an empty output map. A lookup error fails the run and adds an
  // "error" output. No addresses and no error also fails, with a message of its own but no "error"
  // output.
  const std::vector<Case> cases = {
      {"missing domain", {}, {}, false, "missing required input: domain", core::ValueMap{}},
      {"domain is a number", {{"domain", 5}}, {}, false, "invalid domain input", core::ValueMap{}},
      {"domain is empty", {{"domain", ""}}, {}, false, "invalid domain input", core::ValueMap{}},
      {"both families, duplicates kept",
       {{"domain", "r.test"}},
       answer({"10.0.0.1", "10.0.0.1"}, {"2001:db8::1"}),
       true,
       "",
       core::ValueMap{{"domain", "r.test"},
                      {"ipv4_addresses", core::TextList{"10.0.0.1", "10.0.0.1"}},
                      {"ipv6_addresses", core::TextList{"2001:db8::1"}},
                      {"resolved_ips", core::TextList{"10.0.0.1", "10.0.0.1", "2001:db8::1"}}}},
      {"IPv6 only",
       {{"domain", "r.test"}},
       answer({}, {"2001:db8::1"}),
       true,
       "",
       core::ValueMap{{"domain", "r.test"},
                      {"ipv4_addresses", core::TextList{}},
                      {"ipv6_addresses", core::TextList{"2001:db8::1"}},
                      {"resolved_ips", core::TextList{"2001:db8::1"}}}},
      {"host does not exist",
       {{"domain", "r.test"}},
       answer({}, {}, "lookup r.test: no such host"),
       false,
       "lookup r.test: no such host",
       core::ValueMap{{"domain", "r.test"},
                      {"ipv4_addresses", core::TextList{}},
                      {"ipv6_addresses", core::TextList{}},
                      {"resolved_ips", core::TextList{}},
                      {"error", "lookup r.test: no such host"}}},
      {"no address, no error",
       {{"domain", "r.test"}},
       answer({}, {}),
       false,
       "no IP addresses resolved for domain",
       core::ValueMap{{"domain", "r.test"},
                      {"ipv4_addresses", core::TextList{}},
                      {"ipv6_addresses", core::TextList{}},
                      {"resolved_ips", core::TextList{}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // asked is captured by reference so the loop can count lookups after Execute.
    DNSPlugin p([&](const std::string& d) {
      asked.push_back(d);
      return c.dns;
    });
    core::ExecutionContext ctx = core::NewExecutionContext();
    auto [result, err] = p.Execute(c.inputs, ctx);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(result->PluginName, "dns-resolver") << c.name;
    EXPECT_EQ(result->Success, c.success) << c.name;
    EXPECT_EQ(result->Error, c.error) << c.name;
    ASSERT_TRUE(result->Outputs.has_value()) << c.name;
    // Equal sizes, together with the per-key checks below, mean no extra output was written.
    ASSERT_EQ(result->Outputs->size(), c.outputs->size()) << c.name;
    for (const auto& [key, want] : *c.outputs) {
      auto [got, present] = result->GetOutput(key);
      EXPECT_TRUE(present) << c.name << " " << key;
      // Text wants are compared through ReadString; every other want is a TextList, and the output
      // must hold one too.
      if (want.AsText()) {
        EXPECT_EQ(core::ReadString(got), *want.AsText()) << c.name << " " << key;
      } else {
        ASSERT_NE(got.AsTextList(), nullptr) << c.name << " " << key;
        EXPECT_EQ(*got.AsTextList(), *want.AsTextList()) << c.name << " " << key;
      }
    }
    // The lookup runs exactly once when the case expects outputs, which is whenever the input
    // passed validation.
    EXPECT_EQ(asked.size(), c.outputs->empty() ? 0u : 1u) << c.name;
  }
}

// The real lookup of a numeric host, with its spinner.
TEST(DNSPluginTest, RealLookupShowsTheSpinner) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  DNSPlugin p;
  core::ExecutionContext ctx = core::NewExecutionContext();
  // A numeric host resolves to itself, and the spinner line must open the captured standard
  // output.
  auto [result, e] = p.Execute({{"domain", "127.0.0.1"}}, ctx);
  EXPECT_TRUE(result->Success);
  EXPECT_EQ(result->GetOutputStringSlice("ipv4_addresses"), core::TextList{"127.0.0.1"});
  EXPECT_EQ(out.str().rfind("Resolving DNS for 127.0.0.1 ", 0), 0u) << out.str();
}

}  // namespace
}  // namespace vantrel::builtin
