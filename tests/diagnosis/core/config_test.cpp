/*
 * Tests the built-in mode table: names, order, descriptions, plugin lists and per-step settings.
 * It also tests StepConfig::CheckCondition, both with a list of conditions and with a single
 * condition.
 */
#include "diagnosis/core/config.h"

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

TEST(Modes, BuiltinTableAndLookupByExactName) {
  EXPECT_EQ(GetBuiltinModeNames(), (std::vector<std::string>{"full", "network"}));
  auto list = ListAvailableModes();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "full");
  EXPECT_EQ(list[1].Name, "network");
  // Lookup is by exact name: a different case, an empty name or a trailing blank all miss.
  for (const char* bad : {"Full", "", "full "}) EXPECT_FALSE(GetModeByName(bad).second) << bad;

  auto [full, found] = GetModeByName("full");
  ASSERT_TRUE(found);
  EXPECT_EQ(full.Description, "Full diagnosis - Includes packet capture analysis");
  EXPECT_EQ(full.Plugins,
            (std::vector<std::string>{"dns-resolver", "connectivity-test", "auth-flow", "packet-capture"}));
  auto [network, found2] = GetModeByName("network");
  ASSERT_TRUE(found2);
  EXPECT_EQ(network.Description, "Network diagnosis - DNS resolution, connectivity test and packet capture");
  EXPECT_EQ(network.Plugins, (std::vector<std::string>{"dns-resolver", "connectivity-test", "packet-capture"}));
  ASSERT_NE(full.Config, nullptr);
  // An unknown step name gives a null pointer rather than a default step.
  EXPECT_EQ(full.Config->GetStep("nope"), nullptr);
  EXPECT_EQ(full.Config->GetStep("dns-resolver")->GetOnFailure(), "stop");
  EXPECT_EQ(full.Config->GetStep("auth-flow")->GetOnFailure(), "continue");
  EXPECT_TRUE(full.Config->GetStep("auth-flow")->HasDependency("connectivity-test"));
}

// When Conditions is non-empty it decides alone. Every listed plugin must have a result whose
// success equals the wanted value, and a missing result fails.
TEST(Modes, RunConditionRule) {
  StepConfig any;
  any.Conditions = {{"connectivity-test", false}, {"auth-flow", false}};
  // Worked: connectivity-test true with auth-flow false gives true; auth-flow true, or no
  // auth-flow result, gives false.
  any.Condition = ConditionConfig{"connectivity-test", true};  // ignored: Conditions decide
  auto results = [](std::initializer_list<std::pair<const char*, bool>> entries) {
    std::map<std::string, PluginResult> m;
    for (auto [name, success] : entries) m[name] = PluginResult{name, success};
    return m;
  };
  struct Case {
    std::map<std::string, PluginResult> results;
    bool want;
  } cases[] = {
      {results({{"connectivity-test", true}, {"auth-flow", false}}), true},
      {results({{"connectivity-test", true}, {"auth-flow", true}}), false},
      {results({{"connectivity-test", true}}), false},
      {results({}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(any.CheckCondition(c.results), c.want);

  // With a single Condition, the named result must exist with matching success; a step with no
  // condition at all always passes.
  StepConfig single;
  single.Condition = ConditionConfig{"dns-resolver", true};
  EXPECT_TRUE(single.CheckCondition(results({{"dns-resolver", true}})));
  EXPECT_FALSE(single.CheckCondition(results({{"dns-resolver", false}})));
  EXPECT_FALSE(single.CheckCondition(results({})));
  EXPECT_TRUE(StepConfig{}.CheckCondition(results({})));
}

}  // namespace
}  // namespace vantrel::core
