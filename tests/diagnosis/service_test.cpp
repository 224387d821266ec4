/*
 * Tests DiagnosisService end to end with fake steps. The fakes are registered once in the global
 * registry, and a mode lookup names them. stdout, stderr and stdin are redirected to string
 * streams for each run. RecordingReporter captures the progress lines and reports, and FakePlugin
 * keeps the global inputs and options the service handed it, so tests can check input parsing,
 * credential passing and how capture confirmations are answered. The fake plugins are shared by
 * every test, so their seen_ fields always hold the values from the latest run.
 */
#include "diagnosis/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/actions/useragent.h"
#include "diagnosis/core/registry.h"
#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/output/reporter.h"
#include "diagnosis/useragent.h"

namespace vantrel::diagnosis {
namespace {

// Records the progress lines and the report it receives.
class RecordingReporter : public output::Reporter {
 public:
  // Info only appends. Report keeps a copy of each report with the domain it came with, so a test
  // can count how many reports were produced and for which host.
  void Info(const std::string& text) override { lines.push_back(text); }
  void Report(const core::DiagnosticReport& report, const std::string& domain) override {
    reports.push_back(report);
    domains.push_back(domain);
  }
  std::vector<std::string> lines;
  std::vector<core::DiagnosticReport> reports;
  std::vector<std::string> domains;
};

// A step that succeeds (or fails) and remembers the context it saw.
class FakePlugin : public core::DiagnosticPlugin {
 public:
  // `confirm` is what RequiresConfirmation returns. Of the three fakes, only svc-fake-capture sets
  // it, and that is why the service asks before running that step.
  FakePlugin(std::string name, bool succeed, bool confirm = false)
      : name_(std::move(name)), succeed_(succeed), confirm_(confirm) {}
  core::PluginCategory Category() const override { return "dns"; }
  std::string Description() const override { return "Fake step " + name_; }
  // Ignores its own input map and overwrites seen_inputs and seen_options from the context. The
  // result always carries output "value" = 42, and "fake failure" when succeed_ is false. The
  // returned core::Error is always empty, so a failure shows only inside the result.
  std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> Execute(
      core::ValueMap, core::ExecutionContext& ctx) override {
    seen_inputs = ctx.GlobalInputs;
    seen_options = ctx.Options;
    auto r = core::NewExecutionResult(name_);
    r->Success = succeed_;
    r->SetOutput("value", core::Value(42));
    if (!succeed_) r->SetError("fake failure");
    return {r, core::Error()};
  }
  core::PluginIO IO() const override { return {}; }
  std::string Name() const override { return name_; }
  int Priority() const override { return 0; }
  bool RequiresConfirmation() const override { return confirm_; }
  bool ShouldRun(const core::ExecutionContext&) const override { return true; }

  // Read by the tests after a run. InputThatCannotBeDiagnosedIsRefusedFirst clears seen_inputs
  // beforehand so that an empty map proves Execute never ran.
  core::ValueMap seen_inputs;
  core::ValueMap seen_options;

 private:
  std::string name_;
  bool succeed_;
  bool confirm_;
};

struct Fakes {
  std::shared_ptr<FakePlugin> ok = std::make_shared<FakePlugin>("svc-fake-ok", true);
  std::shared_ptr<FakePlugin> bad = std::make_shared<FakePlugin>("svc-fake-bad", false);
  std::shared_ptr<FakePlugin> capture = std::make_shared<FakePlugin>("svc-fake-capture", true, true);
};

// The static pointer is built on the first call only, so each fake is registered once per process
// however many tests call fakes(). The object is never freed, so the plugins stay registered for
// the whole process.
Fakes& fakes() {
  static Fakes* f = [] {
    auto* made = new Fakes();
    core::GetRegistry().Register(made->ok);
    core::GetRegistry().Register(made->bad);
    core::GetRegistry().Register(made->capture);
    return made;
  }();
  return *f;
}

// Calls fakes() first so the named steps are in the registry before any mode is used. "failing"
// also names svc-fake-bad2, which is never registered. Any other name yields false, which Refusals
// expects to surface as "unknown diagnosis mode".
ModeLookup fakeModes() {
  fakes();
  return [](const std::string& name) -> std::pair<core::DiagnosticMode, bool> {
    if (name == "full") return {{"full", "fake full", {"svc-fake-ok", "svc-fake-capture"}, nullptr}, true};
    if (name == "failing") return {{"failing", "all fail", {"svc-fake-bad", "svc-fake-bad2"}, nullptr}, true};
    return {{}, false};
  };
}

struct RunOutcome {
  std::optional<core::DiagnosticReport> report;
  core::Error err;
  std::string out;
  std::string err_text;
};

// The default `modes` is evaluated at each call. ScopedStdio redirects stdio only for the life of
// this function, and `stdin_text` supplies the typed answers to confirmation prompts. Returns
// Run's report and error together with everything written to stdout and stderr.
RunOutcome runService(ServiceConfig& config, const std::string& input, const std::string& stdin_text = "",
                      const ModeLookup& modes = fakeModes()) {
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err, &in);
  DiagnosisService service = NewDiagnosisService(&config);
  service.SetModeLookup(modes);
  RunOutcome r;
  std::tie(r.report, r.err) = service.Run(input);
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

// With AutoConfirm and no Mode set, the host keeps its port, the tag "1.2" is split off the path,
// and the scope gets pull,push. The reporter sees three Info lines in this order and exactly one
// report, and there is one result per step of the fake "full" mode.
TEST(DiagnosisService, EndToEndOverFakeMode) {
  auto reporter = std::make_shared<RecordingReporter>();
  ServiceConfig config;
  config.Reporter = reporter;
  config.AutoConfirm = true;
  config.Username = "alice";
  const RunOutcome r = runService(config, "https://registry.test:5000/team/app:1.2");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.report.has_value());
  EXPECT_EQ(config.Mode, "full");  // the default is written into the caller's config
  EXPECT_EQ(reporter->lines,
            (std::vector<std::string>{"Capture mode: pcap (libpcap)",
                                      "Parsed input 'https://registry.test:5000/team/app:1.2' -> domain: "
                                      "'registry.test:5000', path: 'team/app', scope: "
                                      "'repository:team/app:pull,push', tag: '1.2'",
                                      "Diagnosis mode: full"}));
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_EQ(reporter->domains[0], "registry.test:5000");
  EXPECT_TRUE(r.report->OverallSuccess);
  ASSERT_EQ(r.report->Results.size(), 2u);

  const core::ValueMap& inputs = fakes().ok->seen_inputs;
  EXPECT_EQ(core::ReadString(inputs.at("domain")), "registry.test:5000");
  EXPECT_EQ(core::ReadString(inputs.at("image_path")), "team/app");
  EXPECT_EQ(core::ReadString(inputs.at("tag")), "1.2");
  EXPECT_EQ(core::ReadString(inputs.at("scope")), "repository:team/app:pull,push");
  EXPECT_EQ(core::ReadString(inputs.at("username")), "alice");
  // The username reaches the steps, but with no Password set the "password" key is absent rather
  // than empty. SavePcapStaysUnderAutoConfirm checks the reverse case.
  EXPECT_EQ(inputs.count("password"), 0u);
  EXPECT_TRUE(fakes().ok->seen_options.empty());

  // Auto-confirm answers the capture confirmation and names the default path,
  // which becomes the save path.
  EXPECT_EQ(r.out,
            "\n[Auto-confirm] Packet Capture: Fake step svc-fake-capture\n"
            "\n[Auto-confirm] Using default save path: ./capture.pcap\n");
  // Only the step that needed confirmation gets the save_pcap option; the ok step's options stayed
  // empty above.
  EXPECT_EQ(core::ReadString(fakes().capture->seen_options.at("save_pcap")), "./capture.pcap");

  // The User-Agent rule is installed.
  EXPECT_EQ(actions::userAgent(), UserAgent());
}

// The console reporter prefixes Info lines with "[INFO] ". rfind(..., 0) checks that they open
// stdout, ahead of the report's success banner, and nothing is written to stderr.
TEST(DiagnosisService, ConsoleReporterShowsProgressAndReport) {
  ServiceConfig config;
  config.Reporter = std::make_shared<output::ConsoleReporter>();
  config.AutoConfirm = true;
  const RunOutcome r = runService(config, "registry.test");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(
      r.out.rfind(
          "[INFO] Capture mode: pcap (libpcap)\n"
          "[INFO] Parsed input 'registry.test' -> domain: 'registry.test', path: '', scope: '', tag: ''\n"
          "[INFO] Diagnosis mode: full\n",
          0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("[OK] DIAGNOSIS COMPLETE - All checks passed\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err_text, "");
}

// A set SavePcap replaces the path that auto-confirm names, and ForceCapture reaches the capture
// step as the force_capture option. Without a Username that key is absent while the password is
// passed, and a bare host gives an empty image_path.
TEST(DiagnosisService, SavePcapStaysUnderAutoConfirm) {
  ServiceConfig config;
  config.AutoConfirm = true;
  config.ForceCapture = true;
  config.SavePcap = "/tmp/out.pcap";
  config.Password = "pw";
  const RunOutcome r = runService(config, "registry.test");
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.out.find("Using default save path: /tmp/out.pcap\n"), std::string::npos) << r.out;
  const core::ValueMap& options = fakes().capture->seen_options;
  EXPECT_EQ(core::ReadString(options.at("save_pcap")), "/tmp/out.pcap");
  EXPECT_TRUE(core::ReadBool(options.at("force_capture")));
  const core::ValueMap& inputs = fakes().capture->seen_inputs;
  EXPECT_EQ(inputs.count("username"), 0u);
  EXPECT_EQ(core::ReadString(inputs.at("password")), "pw");
  EXPECT_EQ(core::ReadString(inputs.at("image_path")), "");
}

// Without AutoConfirm, answers come from stdin: the first line answers the capture question and
// the second gives the path.
TEST(DiagnosisService, TypedAnswersDriveTheConfirmation) {
  ServiceConfig config;
  // Yes to the capture, then a typed path.
  RunOutcome r = runService(config, "registry.test", "y\n/tmp/typed.pcap\n");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(core::ReadString(fakes().capture->seen_options.at("save_pcap")), "/tmp/typed.pcap");
  EXPECT_NE(r.out.find("Using specified path: /tmp/typed.pcap\n"), std::string::npos);

  // No to the capture: the step is skipped and no save path is asked for.
  ServiceConfig config2;
  // "n" marks the capture step (Results[1], second in "full") as Skipped, and the path prompt
  // never appears.
  r = runService(config2, "registry.test", "n\n");
  ASSERT_TRUE(r.report.has_value());
  EXPECT_TRUE(r.report->Results[1].Skipped);
  EXPECT_EQ(r.out.find("Save Path"), std::string::npos);
}

// The handler takes a step id, a description and parameters. For "credential_auth" a "yes" agrees
// and returns an empty path, and the one-character password still prints as eight asterisks, so
// the mask does not show the value's length.
TEST(DiagnosisService, CredentialConfirmationNeverAsksForPath) {
  ServiceConfig config;
  std::istringstream in("yes\n");
  std::ostringstream out;
  core::ScopedStdio stdio(&out, nullptr, &in);
  DiagnosisService service(&config);
  auto confirm = service.createConfirmHandler();
  auto [agreed, path] =
      confirm("credential_auth", "Send credentials", {{"username", "bob"}, {"password", "x"}});
  EXPECT_TRUE(agreed);
  EXPECT_EQ(path, "");
  EXPECT_NE(out.str().find("  • password: ********\n"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("Save Path"), std::string::npos);
}

TEST(DiagnosisService, Refusals) {
  auto reporter = std::make_shared<RecordingReporter>();
  ServiceConfig config;
  config.Reporter = reporter;
  RunOutcome r = runService(config, "http://registry.test");
  EXPECT_FALSE(r.report.has_value());
  EXPECT_EQ(r.err.Message(), "HTTP protocol detected. Registry access only supports HTTPS");
  EXPECT_TRUE(reporter->lines.empty());

  // An unknown mode is found only after the three Info lines, the last naming it, and no report
  // follows.
  config.Mode = "nope";
  r = runService(config, "registry.test");
  EXPECT_FALSE(r.report.has_value());
  EXPECT_EQ(r.err.Message(), "unknown diagnosis mode: nope");
  EXPECT_EQ(reporter->lines.size(), 3u);
  EXPECT_EQ(reporter->lines[2], "Diagnosis mode: nope");
  EXPECT_TRUE(reporter->reports.empty());
}

// An input that names no registry host, or whose parts would change the
// URL asked for, is refused before anything is reported or run; the same
// reason comes from CheckInput, which the command line asks first.
TEST(DiagnosisService, InputThatCannotBeDiagnosedIsRefusedFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "requires a domain argument: the argument names no registry host"},
      {"https://", "requires a domain argument: the argument names no registry host"},
      {"registry.test/private/secret#", "invalid image reference: the repository path contains '#'"},
      {"alice:s3cret@registry.test/app",
       "invalid registry host: it contains '@' (user information is not allowed)"},
  };
  for (const auto& [input, want] : cases) {
    auto reporter = std::make_shared<RecordingReporter>();
    ServiceConfig config;
    config.Reporter = reporter;
    // Cleared so that a non-empty map after the run would show the ok step had run.
    fakes().ok->seen_inputs.clear();
    const RunOutcome r = runService(config, input);
    EXPECT_FALSE(r.report.has_value()) << input;
    EXPECT_EQ(r.err.Message(), want) << input;
    EXPECT_EQ(CheckInput(input).Message(), want) << input;
    EXPECT_TRUE(reporter->lines.empty()) << input;
    EXPECT_TRUE(reporter->reports.empty()) << input;
    EXPECT_TRUE(fakes().ok->seen_inputs.empty()) << input;
  }
  // A well-formed reference gives an empty error, which converts to false.
  EXPECT_FALSE(CheckInput("registry.test/team/app:1.2"));
}

// Failed steps do not make Run return an error. The report has OverallSuccess false and lists both
// failing names in mode order, including the unregistered svc-fake-bad2.
TEST(DiagnosisService, FailedStepsStillReport) {
  auto reporter = std::make_shared<RecordingReporter>();
  ServiceConfig config;
  config.Reporter = reporter;
  config.Mode = "failing";
  const RunOutcome r = runService(config, "registry.test/app");
  ASSERT_FALSE(r.err);
  ASSERT_EQ(reporter->reports.size(), 1u);
  EXPECT_FALSE(reporter->reports[0].OverallSuccess);
  EXPECT_EQ(reporter->reports[0].GetFailedPlugins(),
            (std::vector<std::string>{"svc-fake-bad", "svc-fake-bad2"}));
}

// A null config and no reporter still give a report; stdout is captured only to keep it off the
// console.
TEST(DiagnosisService, NoConfigAndNoReporter) {
  std::ostringstream out;
  core::ScopedStdio stdio(&out, nullptr);
  DiagnosisService service(nullptr);
  service.SetModeLookup(fakeModes());
  auto [report, err] = service.Run("registry.test");
  EXPECT_FALSE(err);
  EXPECT_TRUE(report.has_value());
}

TEST(ListModes, BuiltinModes) {
  std::ostringstream out;
  core::ScopedStdio stdio(&out, nullptr);
  ListModes();
  // The expected text is built the way ListModes prints it: each name padded with blanks to at
  // least 12 characters (so "full" gets 8 blanks), then " - " and the description.
  std::string want = "Available diagnosis modes:\n";
  for (const auto& m : core::ListAvailableModes()) {
    std::string name = m.Name;
    name.resize(std::max<size_t>(12, name.size()), ' ');
    want += "  " + name + " - " + m.Description + "\n";
  }
  EXPECT_EQ(out.str(), want);
  EXPECT_NE(out.str().find("\n  full         - "), std::string::npos);
  EXPECT_NE(out.str().find("\n  network      - "), std::string::npos);
}

}  // namespace
}  // namespace vantrel::diagnosis
