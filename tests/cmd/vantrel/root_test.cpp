#include "cmd/vantrel/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "support/scoped_env.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/core/registry.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/useragent.h"
#include "diagnosis/version.h"
#include "support/files.h"

namespace vantrel::cmd {
namespace {

// A step that succeeds without touching the network.
class QuietStep : public core::DiagnosticPlugin {
 public:
  explicit QuietStep(std::string name) : name_(std::move(name)) {}
  core::PluginCategory Category() const override { return "dns"; }
  std::string Description() const override { return "Quiet step"; }
  std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> Execute(core::ValueMap inputs,
                                                                         core::ExecutionContext&) override {
    auto r = core::NewExecutionResult(name_);
    r->Success = true;
    r->SetOutput("domain", inputs["domain"]);
    return {r, core::Error()};
  }
  core::PluginIO IO() const override { return {}; }
  std::string Name() const override { return name_; }
  int Priority() const override { return 0; }
  bool RequiresConfirmation() const override { return false; }
  bool ShouldRun(const core::ExecutionContext&) const override { return true; }

 private:
  std::string name_;
};

// Every run in this binary uses a mode of network-free steps: the built-in
// steps must never reach a real host from a unit test.
class FakeModes : public ::testing::Environment {
 public:
  void SetUp() override {
    core::GetRegistry().Register(std::make_shared<QuietStep>("cmd-fake-first"));
    core::GetRegistry().Register(std::make_shared<QuietStep>("cmd-fake-second"));
    SetModeLookupForTesting([](const std::string& name) -> std::pair<core::DiagnosticMode, bool> {
      if (name == "full" || name == "network") {
        return {{name, "fake", {"cmd-fake-first", "cmd-fake-second"}, nullptr}, true};
      }
      return {{}, false};
    });
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FakeModes);

using vantrel::testing::ScopedEnv;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome runMain(std::vector<std::string> args, const std::string& stdin_text = "") {
  args.insert(args.begin(), "vantrel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::istringstream in(stdin_text);
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err, &in);
  Outcome o;
  o.status = Main(static_cast<int>(args.size()), argv.data());
  o.out = out.str();
  o.err = err.str();
  return o;
}

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-cmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + tmp_ + "'").c_str()); }

  // Golden files hold {{VERSION}} for the build version and {{TMP}} for the
  // test's scratch directory. VANTREL_UPDATE_GOLDEN=1 rewrites them.
  std::string golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(VANTREL_TEST_DATA_DIR) + "/" + name;
    const std::string masked =
        replaceAll(replaceAll(actual, tmp_, "{{TMP}}"), diagnosis::BuildVersion(), "{{VERSION}}");
    if (const char* update = std::getenv("VANTREL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
      std::ofstream(path, std::ios::binary) << masked;
    }
    return readGolden(name);
  }

  std::string readGolden(const std::string& name) {
    const std::string path = std::string(VANTREL_TEST_DATA_DIR) + "/" + name;
    return replaceAll(replaceAll(vantrel::testing::ReadFile(path), "{{TMP}}", tmp_), "{{VERSION}}",
                      diagnosis::BuildVersion());
  }

  void expectGolden(const std::string& name, const Outcome& o, int status) {
    EXPECT_EQ(o.status, status) << name;
    EXPECT_EQ(o.out, golden(name + ".stdout", o.out)) << name;
    EXPECT_EQ(o.err, golden(name + ".stderr", o.err)) << name;
  }

  std::string tmp_;
  ScopedEnv ua_{diagnosis::kUserAgentEnv, std::nullopt};
  ScopedEnv compat_{diagnosis::kCompatModeEnv, std::nullopt};
};

TEST_F(RootTest, HelpTexts) {
  expectGolden("help", runMain({"--help"}), 0);
  // Help wins over a missing argument and over other flags.
  EXPECT_EQ(runMain({"-q", "-h"}).out, runMain({"--help"}).out);
  {
    ScopedEnv compat(diagnosis::kCompatModeEnv, "vantrel");
    EXPECT_EQ(runMain({"--help"}).out, readGolden("help.stdout"));
  }
  ScopedEnv compat(diagnosis::kCompatModeEnv, "Roze Veroruv");
  expectGolden("help_compat", runMain({"-h"}), 0);
}

TEST_F(RootTest, VersionTexts) {
  expectGolden("version", runMain({"--version"}), 0);
  {
    ScopedEnv compat(diagnosis::kCompatModeEnv, "vantrel");
    EXPECT_EQ(runMain({"--version"}).out, "vantrel version " + std::string(diagnosis::BuildVersion()) +
                                              "\nUser-Agent: vantrel vantrel/" + diagnosis::BuildVersion() +
                                              "\n");
  }
  ScopedEnv compat(diagnosis::kCompatModeEnv, "Roze Veroruv");
  expectGolden("version_compat", runMain({"--version"}), 0);
}

TEST_F(RootTest, ListModes) {
  expectGolden("list_modes", runMain({"--list-modes"}), 0);
  const std::string log = tmp_ + "/never.log";
  const Outcome o = runMain({"registry.test", "--list-modes", "-q", "--output", log});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, readGolden("list_modes.stdout"));
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(exists(log));
}

TEST_F(RootTest, FailureTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no_argument", {}},
      {"unknown_flag", {"registry.test", "--foo"}},
      {"unknown_shorthand", {"-qx", "registry.test"}},
      {"needs_argument_long", {"registry.test", "--output"}},
      {"needs_argument_short", {"registry.test", "-qo"}},
      {"bad_bool", {"--quiet=maybe", "registry.test"}},
      {"bad_flag_syntax", {"---x", "registry.test"}},
      {"log_file_unopenable", {"-o", "{{TMP}}/missing/run.log", "http://registry.test"}},
      {"http_twice", {"http://http://registry.test"}},
      {"unknown_mode", {"--mode", "nope", "http://registry.test/team/app:1.2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(replaceAll(a, "{{TMP}}", tmp_));
    expectGolden("fail_" + c.name, runMain(args), 1);
  }
}

TEST_F(RootTest, ConsoleRun) {
  // The three notices come first; the rest of the input is diagnosed.
  expectGolden("run_console", runMain({"http://registry.test/team/app:1.2", "second-ignored"}), 0);
}

TEST_F(RootTest, LogFileRun) {
  const std::string log = tmp_ + "/run.log";
  const Outcome o = runMain({"-y", "registry.test", "-o", log});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "[INFO] Diagnosis output saved to: " + log + "\n");
  EXPECT_EQ(o.err, "");
  const std::string text = vantrel::testing::ReadFile(log);
  EXPECT_NE(text.find("] [INFO] Diagnosis mode: full\n\n============"), std::string::npos) << text;
  EXPECT_NE(text.find("DIAGNOSIS REPORT: registry.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[OK] DIAGNOSIS COMPLETE - All checks passed\n\n"), std::string::npos) << text;
}

TEST_F(RootTest, QuietRunMakesNoFile) {
  const std::string log = tmp_ + "/quiet.log";
  const Outcome o = runMain({"-qy", "--output=" + log, "http://registry.test"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(
      o.out,
      "[WARN] HTTP protocol detected in input 'http://registry.test'. Registry access only supports HTTPS "
      "protocol.\n[INFO] Automatically removing HTTP protocol prefix...\n[WARN] SECURITY NOTICE: Registry "
      "access only supports HTTPS protocol. HTTP is insecure and not recommended.\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(exists(log));
}

TEST_F(RootTest, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    std::string parsed_line;  // the "Parsed input" progress line
    std::string mode_line;
  };
  const std::vector<Case> cases = {
      {{"--", "-weird"}, "'-weird' -> domain: '-weird'", "Diagnosis mode: full"},
      {{""}, "'' -> domain: ''", "Diagnosis mode: full"},
      {{"HTTP://registry.test"}, "'HTTP://registry.test' -> domain: 'HTTP:'", "Diagnosis mode: full"},
      {{"-mnetwork", "r.test"}, "'r.test'", "Diagnosis mode: network"},
      {{"-m=network", "r.test"}, "'r.test'", "Diagnosis mode: network"},
      {{"r.test", "--mode="}, "'r.test'", "Diagnosis mode: full"},
      {{"-vm", "network", "r.test", "--verbose=false"}, "'r.test'", "Diagnosis mode: network"},
  };
  for (const auto& c : cases) {
    const Outcome o = runMain(c.args);
    EXPECT_EQ(o.status, 0) << c.args.back() << o.err;
    EXPECT_NE(o.out.find("[INFO] Parsed input " + c.parsed_line), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("[INFO] " + c.mode_line + "\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("[WARN] HTTP protocol"), std::string::npos) << o.out;
  }
  // Verbose mode shows the engine's lines.
  EXPECT_NE(runMain({"-v", "r.test"}).out.find("[Orchestrator] Executing plugin: cmd-fake-first\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vantrel::cmd
