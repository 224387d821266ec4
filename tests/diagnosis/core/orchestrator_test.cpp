/*
 * Tests for the Orchestrator that run scripted plugins from fake_plugin.h, either through ad-hoc
 * modes built by makeMode or through built-in modes fetched by name ("full", "network"). Each test
 * calls Fake for every plugin name it uses, which resets that plugin's script in the process
 * registry, then sets its behaviour. It then runs the mode against a fresh ExecutionContext. The
 * report is compared as summarize's text, one line per entry, along with the inputs each plugin
 * recorded in its script. The registry outlives each test, so a case that skips calling Fake for a
 * name inherits whatever an earlier case left in that plugin's script.
 */
#include "diagnosis/core/orchestrator.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio_testing.h"
#include "fake_plugin.h"

namespace vantrel::core {
namespace {

using testing::Fake;
using testing::ScriptedPlugin;

// Steps are written as brace lists in order. The defaults mean no dependencies, no condition, an
// empty failure policy and no inputs of the step's own, so such a step receives the global inputs
// (see the last test).
struct Step {
  std::string plugin;
  std::vector<std::string> depends_on = {};
  std::optional<ConditionConfig> condition = std::nullopt;
  FailureAction on_failure = "";
  std::optional<ValueMap> inputs = std::nullopt;
};

// Steps keep their list order and name plugins only by string. A name need not be registered when
// the mode is built, as order-d shows.
DiagnosticMode makeMode(const std::vector<Step>& steps) {
  auto config = std::make_shared<ModeConfig>();
  config->Name = "test";
  for (const auto& s : steps) {
    StepConfig sc;
    sc.Plugin = s.plugin;
    sc.DependsOn = s.depends_on;
    sc.Condition = s.condition;
    sc.OnFailure = s.on_failure;
    sc.Inputs = s.inputs;
    config->Steps.push_back(sc);
  }
  return config->ToDiagnosticMode();
}

// One line per entry: name, then ok/FAIL/skip with its reason or error.
std::string summarize(const DiagnosticReport& report) {
  std::string out;
  // Skipped is tested before Success, so a result that marked itself skipped prints skip(reason)
  // even when its Success is false.
  for (const auto& r : report.Results) {
    out += r.PluginName + ":";
    if (r.Skipped) {
      out += "skip(" + r.SkipReason + ")";
    } else {
      out += r.Success ? "ok" : "FAIL(" + r.Error + ")";
    }
    out += "\n";
  }
  return out;
}

// Only the report half of Run's pair is kept. verbose turns on the "[Orchestrator] Executing
// plugin" lines that DefaultsErrorsAndVerboseLine reads from stdout.
DiagnosticReport run(const DiagnosticMode& mode, ExecutionContext& ctx, bool verbose = false) {
  return Orchestrator(mode, {WithVerbose(verbose)}).Run(ctx).first;
}

// Only the mode half of GetModeByName's pair is used, so an unknown name is not caught here.
DiagnosticMode builtin(const char* name) { return GetModeByName(name).first; }

TEST(Orchestrator, EmptyModeSucceeds) {
  ExecutionContext ctx;
  auto report = run(makeMode({}), ctx);
  EXPECT_TRUE(report.Results.empty());
  EXPECT_TRUE(report.OverallSuccess);
  EXPECT_FALSE(report.EarlyTermination);
}

// The dns step stops the run when it fails, so EarlyTermination is expected exactly when dns_ok is
// false. auth-flow is skipped when connectivity fails, while packet-capture runs after a failure
// unless its own ShouldRun declines. In a healthy run it runs only when force_capture is the
// boolean true.
TEST(Orchestrator, FullModeFlows) {
  struct Case {
    const char* name;
    bool dns_ok, conn_ok, auth_ok;
    Value force;
    bool capture_should_run;
    std::string want;
    bool overall;
  } cases[] = {
      {"dns fails and stops the run", false, true, true, Value(), true,
       "dns-resolver:FAIL(dns-resolver failed)\n", false},
      {"connectivity fails", true, false, true, Value(), true,
       "dns-resolver:ok\nconnectivity-test:FAIL(connectivity-test failed)\n"
       "auth-flow:skip(Dependency not satisfied)\npacket-capture:ok\n",
       false},
      {"capture declines through ShouldRun", true, false, true, Value(), false,
       "dns-resolver:ok\nconnectivity-test:FAIL(connectivity-test failed)\n"
       "auth-flow:skip(Dependency not satisfied)\npacket-capture:skip(ShouldRun returned false)\n",
       false},
      {"healthy: no capture", true, true, true, Value(), true,
       "dns-resolver:ok\nconnectivity-test:ok\nauth-flow:ok\npacket-capture:skip(Condition not met)\n", true},
      {"healthy: forced capture", true, true, true, Value(true), true,
       "dns-resolver:ok\nconnectivity-test:ok\nauth-flow:ok\npacket-capture:ok\n", true},
      {"force as text is not a truth value", true, true, true, Value("true"), true,
       "dns-resolver:ok\nconnectivity-test:ok\nauth-flow:ok\npacket-capture:skip(Condition not met)\n", true},
      {"token step fails", true, true, false, Value(false), true,
       "dns-resolver:ok\nconnectivity-test:ok\nauth-flow:FAIL(auth-flow failed)\npacket-capture:ok\n", false},
  };
  // Fake resets all four scripts on every pass, so a failure or a declined ShouldRun set by one
  // case does not carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake("dns-resolver").script.success = c.dns_ok;
    Fake("connectivity-test").script.success = c.conn_ok;
    Fake("auth-flow").script.success = c.auth_ok;
    Fake("packet-capture").script.should_run = c.capture_should_run;
    ExecutionContext ctx;
    ctx.SetGlobalInput("domain", "r.example");
    // A default Value() in the table means the option is left unset. This differs from the text
    // "true", which the condition does not take as true.
    if (!c.force.IsAbsent()) ctx.SetOption("force_capture", c.force);
    auto report = run(builtin("full"), ctx);
    EXPECT_EQ(summarize(report), c.want);
    EXPECT_EQ(report.OverallSuccess, c.overall);
    EXPECT_EQ(report.EarlyTermination, !c.dns_ok);
    if (!c.dns_ok) {
      EXPECT_EQ(report.TerminationReason, "Plugin 'dns-resolver' failed with stop policy");
      // Only dns-resolver ran before the stop, so the context holds one result.
      EXPECT_EQ(ctx.Results.size(), 1u);
    }
  }
}

// Trace: dns writes a one-address list and connectivity fails after writing failed_domain. capture
// still runs, and its target_domains becomes failed_domain followed by the domain input, giving
// "[r.example r.example]".
TEST(Orchestrator, FullModeHandsReferencedOutputsToLaterSteps) {
  auto& dns = Fake("dns-resolver");
  dns.script.outputs = {{"ipv4_addresses", TextList{"192.0.2.1"}}, {"ipv6_addresses", TextList{}}};
  auto& conn = Fake("connectivity-test");
  conn.script.success = false;
  conn.script.outputs = {{"failed_domain", "r.example"}};
  Fake("auth-flow");
  auto& capture = Fake("packet-capture");
  ExecutionContext ctx;
  ctx.SetGlobalInput("domain", "r.example");
  ctx.SetGlobalInput("image_path", "");
  run(builtin("full"), ctx);
  EXPECT_EQ(Plain(conn.script.last_inputs["ipv4_addresses"]), "[192.0.2.1]");
  EXPECT_EQ(Plain(capture.script.last_inputs["target_domains"]), "[r.example r.example]");
  // A global input the service did not set arrives present but absent.
  EXPECT_EQ(Plain(Value(conn.script.last_inputs)),
            "map[domain:r.example image_path: ipv4_addresses:[192.0.2.1] "
            "ipv6_addresses:[]]");
}

TEST(Orchestrator, NetworkModeHandsTheAddressListAsOneItem) {
  struct Case {
    const char* name;
    std::optional<Value> ipv4;  // nullopt: the DNS step writes no such output
    std::string domain;
    std::string want_targets;
    size_t want_items;
  } cases[] = {
      {"addresses and domain", Value(TextList{"192.0.2.1", "192.0.2.2"}), "r.example",
       "[[192.0.2.1 192.0.2.2] r.example]", 2},
      {"empty list is kept", Value(TextList{}), "r.example", "[[] r.example]", 2},
      {"no list written", std::nullopt, "r.example", "[r.example]", 1},
      {"empty domain dropped", Value(TextList{"192.0.2.1"}), "", "[[192.0.2.1]]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& dns = Fake("dns-resolver");
    // Outputs are set only when the case has a list. The reset inside Fake is what clears the list
    // left by the previous case for "no list written".
    if (c.ipv4) dns.script.outputs = {{"ipv4_addresses", *c.ipv4}};
    Fake("connectivity-test");
    auto& capture = Fake("packet-capture");
    ExecutionContext ctx;
    ctx.SetGlobalInput("domain", c.domain);
    run(builtin("network"), ctx);
    // ASSERT stops the case here, because the lines below read inputs that exist only if capture
    // ran once.
    ASSERT_EQ(capture.script.calls, 1);
    const Value& targets = capture.script.last_inputs["target_domains"];
    // target_domains is a list even when it holds one item.
    ASSERT_NE(targets.AsList(), nullptr);
    EXPECT_EQ(targets.AsList()->size(), c.want_items);
    EXPECT_EQ(Plain(targets), c.want_targets);
    EXPECT_EQ(Plain(capture.script.last_inputs["domain"]), c.domain);
  }
}

// Every key the token step takes is present. Those that connectivity-test did not write (www_auth,
// www_auth_fields, v2_status) and the credentials the user did not give print as <nil>.
TEST(Orchestrator, FullModeTokenStepInputs) {
  struct Case {
    const char* name;
    ValueMap conn_outputs;
    std::string want;
  } cases[] = {
      {"no challenge written",
       {},
       "map[domain:r.example image_path:team/app password:<nil> scope:repository:team/app:pull,push "
       "tag:1.0 username:<nil> v2_status:<nil> www_auth:<nil> www_auth_fields:<nil>]"},
      {"challenge written",
       {{"www_auth", "Bearer realm=x"}, {"v2_status", 401}},
       "map[domain:r.example image_path:team/app password:<nil> scope:repository:team/app:pull,push "
       "tag:1.0 username:<nil> v2_status:401 www_auth:Bearer realm=x www_auth_fields:<nil>]"},
      // The challenge's fields, for the step to read each on its own.
      {"challenge written with its fields",
       {{"www_auth", "Basic realm=\"a, Bearer realm=x"},
        {"www_auth_fields", TextList{"Basic realm=\"a", "Bearer realm=x"}},
        {"v2_status", 401}},
       "map[domain:r.example image_path:team/app password:<nil> scope:repository:team/app:pull,push "
       "tag:1.0 username:<nil> v2_status:401 www_auth:Basic realm=\"a, Bearer realm=x "
       "www_auth_fields:[Basic realm=\"a Bearer realm=x]]"},
      // A registry that asks for no token: the step needs the status to tell
      // an open registry from a broken answer.
      {"no challenge with the /v2/ status",
       {{"www_auth", ""}, {"v2_status", 200}},
       "map[domain:r.example image_path:team/app password:<nil> scope:repository:team/app:pull,push "
       "tag:1.0 username:<nil> v2_status:200 www_auth: www_auth_fields:<nil>]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake("dns-resolver");
    // The whole outputs map is replaced per case, so keys from an earlier case cannot remain.
    Fake("connectivity-test").script.outputs = c.conn_outputs;
    auto& auth = Fake("auth-flow");
    Fake("packet-capture");
    ExecutionContext ctx;
    ctx.SetGlobalInput("domain", "r.example");
    ctx.SetGlobalInput("image_path", "team/app");
    ctx.SetGlobalInput("tag", "1.0");
    ctx.SetGlobalInput("scope", "repository:team/app:pull,push");
    run(builtin("full"), ctx);
    ASSERT_EQ(auth.script.calls, 1);
    EXPECT_EQ(Plain(Value(auth.script.last_inputs)), c.want);
    // Credentials the user did not give arrive present with an absent value.
    EXPECT_EQ(auth.script.last_inputs.count("username"), 1u);
    EXPECT_TRUE(auth.script.last_inputs["password"].IsAbsent());
  }
}

// The trace shows the order of checks: plugin lookup (order-d fails as not found even though its
// dependency was skipped), then a dependency with the skip_dependents policy (order-c), then the
// condition (order-e), then plain dependency satisfaction (order-f). order-b's failure uses the
// continue policy and does not stop the run.
TEST(Orchestrator, SkipChecksRunInOrder) {
  auto& a = Fake("order-a");
  auto& b = Fake("order-b");
  auto& c = Fake("order-c");
  a.script.success = false;  // skip_dependents
  b.script.success = false;  // continue
  // c depends on a (skip_dependents) and its condition fails too: check 1 wins.
  auto mode = makeMode({
      {"order-a", {}, std::nullopt, "skip_dependents"},
      {"order-b"},
      {"order-c", {"order-a"}, ConditionConfig{"order-b", true}},
      {"order-d", {"order-c"}},  // not registered: reported, not run
      {"order-e", {"order-c"}, ConditionConfig{"order-b", true}},
      {"order-f", {"order-c"}},
  });
  // Registration has to happen only before run, not before the mode is built. order-d is never
  // registered.
  Fake("order-e");
  auto& f = Fake("order-f");
  ExecutionContext ctx;
  auto report = run(mode, ctx);
  EXPECT_EQ(summarize(report),
            "order-a:FAIL(order-a failed)\n"
            "order-b:FAIL(order-b failed)\n"
            "order-c:skip(Dependency failed with skip_dependents policy)\n"
            "order-d:FAIL(Plugin 'order-d' not found)\n"
            "order-e:skip(Condition not met)\n"
            "order-f:skip(Dependency not satisfied)\n");
  // ShouldRun is not consulted for a step that an earlier check already skipped. Such a skipped
  // step leaves no entry in ctx.Results.
  EXPECT_EQ(c.script.should_run_calls, 0);
  EXPECT_EQ(f.script.should_run_calls, 0);
  EXPECT_EQ(ctx.Results.count("order-c"), 0u);
  EXPECT_FALSE(report.OverallSuccess);
  EXPECT_FALSE(report.EarlyTermination);
}

// A result marked skipped neither triggers the stop policy nor blocks its dependents, and it does
// not count against overall success.
TEST(Orchestrator, SelfSkippedResultSatisfiesDependents) {
  auto& a = Fake("selfskip-a");
  a.script.success = false;
  a.script.mark_skipped = true;
  Fake("selfskip-b");
  ExecutionContext ctx;
  auto report =
      run(makeMode({{"selfskip-a", {}, std::nullopt, "stop"}, {"selfskip-b", {"selfskip-a"}}}), ctx);
  EXPECT_EQ(summarize(report), "selfskip-a:skip(self-skipped)\nselfskip-b:ok\n");
  EXPECT_TRUE(report.OverallSuccess);
}

// Without a Confirm handler the step runs without asking. A declined answer skips it. An agreed
// answer with a non-empty path overwrites the save_pcap option, and an empty path keeps "preset".
TEST(Orchestrator, ConfirmationAndSavePath) {
  struct Case {
    const char* name;
    bool has_handler;
    bool agree;
    std::string answer_path;
    std::string want;
    std::string want_save;  // "" means option absent
  } cases[] = {
      {"no handler: runs without asking", false, false, "", "confirm:ok\n", "preset"},
      {"declined", true, false, "/x", "confirm:skip(User declined confirmation)\n", "preset"},
      {"agreed, empty path keeps the preset", true, true, "", "confirm:ok\n", "preset"},
      {"agreed with a path", true, true, "/tmp/cap.pcap", "confirm:ok\n", "/tmp/cap.pcap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = Fake("confirm");
    p.script.requires_confirmation = true;
    ExecutionContext ctx;
    ctx.SetOption("save_pcap", "preset");
    std::vector<std::string> asked;
    if (c.has_handler) {
      ctx.Confirm = [&](const std::string& type, const std::string& desc, const ConfirmDetails& details) {
        // Records the confirmation type, the plugin's Description and the number of details, which
        // the test expects as "packet_capture|describe confirm|0".
        asked.push_back(type + "|" + desc + "|" + std::to_string(details.size()));
        return std::make_pair(c.agree, c.answer_path);
      };
    }
    auto report = run(makeMode({{"confirm"}}), ctx);
    EXPECT_EQ(summarize(report), c.want);
    EXPECT_EQ(ReadString(ctx.GetOption("save_pcap").first), c.want_save);
    if (c.has_handler) {
      EXPECT_EQ(asked, (std::vector<std::string>{"packet_capture|describe confirm|0"}));
    }
  }
  // Nobody is asked about a step whose ShouldRun declined.
  auto& p = Fake("confirm");
  // Fake reset the script, so the confirmation flag has to be set again.
  p.script.requires_confirmation = true;
  p.script.should_run = false;
  ExecutionContext ctx;
  bool asked = false;
  ctx.Confirm = [&](const std::string&, const std::string&, const ConfirmDetails&) {
    asked = true;
    return std::make_pair(true, std::string());
  };
  run(makeMode({{"confirm"}}), ctx);
  EXPECT_FALSE(asked);
}

// Declared defaults fill only keys missing from the resolved inputs. username resolves to absent
// but keeps its key, retries gets 3, and a default of Value() adds nothing. An error returned with
// a result outweighs that result's Success, a null result becomes a failure, and a bad input
// expression fails the step before it executes.
TEST(Orchestrator, DefaultsErrorsAndVerboseLine) {
  auto& d = Fake("defaults");
  d.script.declared = {{"username", "string", false, Value("anon")},
                       {"retries", "int", false, Value(3)},
                       {"none", "string", false, Value()}};
  auto& e = Fake("errs");
  e.script.return_error = true;
  auto& n = Fake("nothing");
  n.script.return_nothing = true;
  Fake("unresolved");

  std::ostringstream out;
  ScopedStdio io(&out, nullptr);
  ExecutionContext ctx;
  auto report = run(makeMode({
                        {"defaults", {}, std::nullopt, "", ValueMap{{"username", "${ctx.username}"}}},
                        {"errs"},
                        {"nothing"},
                        {"unresolved", {}, std::nullopt, "", ValueMap{{"x", "${bad}"}}},
                    }),
                    ctx, /*verbose=*/true);
  // Present-but-absent keeps its place; missing keys get their defaults.
  EXPECT_EQ(Plain(Value(d.script.last_inputs)), "map[retries:3 username:<nil>]");
  EXPECT_EQ(summarize(report),
            "defaults:ok\nerrs:FAIL(errs exploded)\nnothing:FAIL(plugin 'nothing' returned no result)\n"
            "unresolved:FAIL(Failed to resolve inputs: failed to resolve input 'x': invalid expression "
            "format: ${bad})\n");
  // Every entry, failed ones included, carries a map as Data, and only the plugin that succeeded
  // has anything in it.
  for (const auto& r : report.Results) {
    ASSERT_NE(r.Data.AsMap(), nullptr) << r.PluginName;
    EXPECT_TRUE(r.Data.AsMap()->empty() || r.PluginName == "defaults");
  }
  // The unresolved step is recorded in the context even though it never executed.
  EXPECT_EQ(ctx.Results.count("unresolved"), 1u);
  // The verbose line is printed only for plugins that actually execute, so unresolved, which
  // failed while resolving its inputs, has none.
  EXPECT_EQ(out.str(),
            "[Orchestrator] Executing plugin: defaults\n[Orchestrator] Executing plugin: errs\n"
            "[Orchestrator] Executing plugin: nothing\n");
}

// A failure policy the orchestrator does not know, such as "whatever", lets later steps run as
// continue would. A step with no inputs of its own receives exactly the global inputs.
TEST(Orchestrator, StepWithoutInputsGetsGlobalInputsAndUnknownPolicyContinues) {
  auto& g = Fake("globals");
  g.script.success = false;
  Fake("after");
  ExecutionContext ctx;
  ctx.SetGlobalInput("domain", "r.example");
  auto report = run(makeMode({{"globals", {}, std::nullopt, "whatever"}, {"after"}}), ctx);
  EXPECT_EQ(Plain(Value(g.script.last_inputs)), "map[domain:r.example]");
  EXPECT_EQ(summarize(report), "globals:FAIL(globals failed)\nafter:ok\n");
}

}  // namespace
}  // namespace vantrel::core
