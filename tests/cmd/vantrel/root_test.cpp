#include "cmd/vantrel/root.h"
#include "cmd/vantrel/root_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/scoped_env.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/actions/capture/capture_file.h"
#include "diagnosis/actions/spinner.h"
#include "diagnosis/builtin/capture_plugin.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/registry.h"
#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/core/strings.h"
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

// A step that shows the progress indicator on standard output for a while.
class ProgressStep : public QuietStep {
 public:
  ProgressStep() : QuietStep("cmd-fake-progress") {}
  std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> Execute(
      core::ValueMap inputs, core::ExecutionContext& ctx) override {
    actions::RunWithProgress("Checking fake service",
                             [] { std::this_thread::sleep_for(actions::kProgressFramePeriod * 3 / 2); });
    return QuietStep::Execute(std::move(inputs), ctx);
  }
};

// A step that keeps the password the run was given.
std::string& seenPassword() {
  static std::string* seen = new std::string();
  return *seen;
}
class PasswordStep : public QuietStep {
 public:
  PasswordStep() : QuietStep("cmd-fake-password") {}
  std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> Execute(
      core::ValueMap inputs, core::ExecutionContext& ctx) override {
    const std::string* password = inputs["password"].AsText();
    seenPassword() = password ? *password : "<none>";
    return QuietStep::Execute(std::move(inputs), ctx);
  }
};

// A step that asks for confirmation before it runs, as the capture does.
class ConfirmedStep : public QuietStep {
 public:
  ConfirmedStep() : QuietStep("cmd-fake-confirmed") {}
  bool RequiresConfirmation() const override { return true; }
};

// What the step of the "log-taken" mode does to the run's files; its text,
// when not empty, is the step's error.
std::function<std::string(const core::ExecutionContext&)>& logTakenAction() {
  static auto* action = new std::function<std::string(const core::ExecutionContext&)>();
  return *action;
}
class LogTakenStep : public QuietStep {
 public:
  LogTakenStep() : QuietStep("cmd-fake-log-taken") {}
  std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> Execute(
      core::ValueMap inputs, core::ExecutionContext& ctx) override {
    const std::string failure = logTakenAction() ? logTakenAction()(ctx) : "";
    auto [result, err] = QuietStep::Execute(std::move(inputs), ctx);
    result->Error = failure;
    return {result, err};
  }
};

// Saves a capture of the run's host as the capture step does: named from
// the save path, written through the capture file. Returns its error text.
std::string saveCaptureLikeTheCaptureStep(const core::ExecutionContext& ctx) {
  auto [save_path, present] = ctx.GetOption("save_pcap");
  if (!present || save_path.AsText() == nullptr) return "no save path";
  const std::string path = builtin::generateDomainPcapPath(*save_path.AsText(), "registry.test", 0);
  auto [file, err] = actions::CaptureFile::Create(path);
  if (err) return err.Message();
  if (::write(file->fd(), "capture", 7) != 7) return "write failed";
  if (core::Error commit_err = file->Commit()) return commit_err.Message();
  return "";
}

// Every run in this binary uses a mode of network-free steps: the built-in
// steps must never reach a real host from a unit test.
class FakeModes : public ::testing::Environment {
 public:
  void SetUp() override {
    core::GetRegistry().Register(std::make_shared<QuietStep>("cmd-fake-first"));
    core::GetRegistry().Register(std::make_shared<QuietStep>("cmd-fake-second"));
    core::GetRegistry().Register(std::make_shared<ProgressStep>());
    core::GetRegistry().Register(std::make_shared<PasswordStep>());
    core::GetRegistry().Register(std::make_shared<ConfirmedStep>());
    core::GetRegistry().Register(std::make_shared<LogTakenStep>());
    SetModeLookupForTesting([](const std::string& name) -> std::pair<core::DiagnosticMode, bool> {
      if (name == "full" || name == "network") {
        return {{name, "fake", {"cmd-fake-first", "cmd-fake-second"}, nullptr}, true};
      }
      if (name == "progress") return {{name, "fake", {"cmd-fake-first", "cmd-fake-progress"}, nullptr}, true};
      if (name == "password") return {{name, "fake", {"cmd-fake-password"}, nullptr}, true};
      if (name == "confirmed") return {{name, "fake", {"cmd-fake-confirmed"}, nullptr}, true};
      if (name == "log-taken") return {{name, "fake", {"cmd-fake-log-taken"}, nullptr}, true};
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

// Starts Main in a child process: `prepare` arranges its descriptors first,
// and `check`, run after Main, returns a non-zero code for what it finds
// wrong. The child's exit status is Main's, plus 16 times the check's code.
pid_t startMainInChild(
    std::vector<std::string> args, const std::function<void()>& prepare,
    const std::function<int()>& check = [] { return 0; }) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // As a freshly started process: an earlier Main in this test process
    // must not have set anything up for the child.
    std::signal(SIGPIPE, SIG_DFL);
    prepare();
    args.insert(args.begin(), "vantrel");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = Main(static_cast<int>(args.size()), argv.data());
    std::cout.flush();
    ::_exit(status + 16 * check());
  }
  return pid;
}

int waitFor(pid_t pid) {
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  return wait_status;
}

// Runs Main in a child process as above; returns the child's wait status.
int runMainInChild(
    std::vector<std::string> args, const std::function<void()>& prepare,
    const std::function<int()>& check = [] { return 0; }) {
  return waitFor(startMainInChild(std::move(args), prepare, check));
}

std::string describe(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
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

// An argument that names no registry host is a usage error, as a missing
// one is: `vantrel "$REGISTRY"` with the variable unset must not pass. So is
// one whose parts would change the URL asked for (a query, a fragment, an
// escape, a dot segment) or that carries user information; the message
// names the character and never shows what stands before an "@". Nothing of
// the run starts: no notice, no progress line, no log file.
TEST_F(RootTest, ArgumentThatNamesNothingOrChangesTheURLIsAUsageError) {
  const std::string no_host = "requires a domain argument: the argument names no registry host";
  struct Case {
    std::string arg;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", no_host},
      {"/", no_host},
      {"https://", no_host},
      {"http://", no_host},
      {"https:///team/app:1", no_host},
      {"registry/private/secret#", "invalid image reference: the repository path contains '#'"},
      {"library/../../v2/_catalog",
       "invalid image reference: the repository path contains the path segment \"..\""},
      {"registry.test/team/./app",
       "invalid image reference: the repository path contains the path segment \".\""},
      {"registry.test/app?x=1", "invalid image reference: the repository path contains '?'"},
      {"registry.test/app%2F..", "invalid image reference: the repository path contains '%'"},
      {"registry.test/team app", "invalid image reference: the repository path contains ' '"},
      {"registry.test/team\\app", "invalid image reference: the repository path contains '\\\\'"},
      {"registry.test/app\tx", "invalid image reference: the repository path contains '\\t'"},
      {"registry.test/app:..", "invalid image reference: the tag contains the path segment \"..\""},
      {"registry.test/app@sha256:abc#frag", "invalid image reference: the digest contains '#'"},
      {"http://registry.test/app#", "invalid image reference: the repository path contains '#'"},
      {"zq7user:Pw9secret@registry.test/app",
       "invalid registry host: it contains '@' (user information is not allowed)"},
      {"https://zq7user@registry.test",
       "invalid registry host: it contains '@' (user information is not allowed)"},
      {"zq7user:Pw9/secret@registry.test/app", "invalid image reference: the repository path contains '@'"},
      {"registry.test#/app", "invalid registry host: it contains '#'"},
      {"a\xe2\x92\x88"
       "com/app",
       "invalid registry host: cannot convert the host name to ASCII (IDNA): string contains a disallowed "
       "character"},
  };
  const std::string usage_error = readGolden("fail_no_argument.stderr");
  const std::string log = tmp_ + "/never.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.arg));
    const Outcome o = runMain({"-o", log, c.arg});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, replaceAll(usage_error, "requires a domain argument", c.message));
    EXPECT_FALSE(exists(log));
    for (const char* secret : {"zq7user", "Pw9"}) EXPECT_EQ(o.err.find(secret), std::string::npos);
  }
  // Every reference of the documented forms still runs.
  for (const std::string ok :
       {"registry.test", "https://registry.test", "registry.test/", "registry.test:5000/app:stable",
        "https://registry.test/team/app:latest", "registry.test/app:", "registry.test/app:1.0+build",
        "registry.test/a:b/c", "registry.test/team/app@sha256:0123abcd", "registry.test/app:sha256:0123abcd",
        "registry.test/sha256:0123abcd",
        "b\xc3\xbc"
        "cher.example/team/app:1"}) {
    const Outcome o = runMain({ok});
    EXPECT_EQ(o.status, 0) << ok << "\n" << o.err;
  }
}

// A User-Agent prefix with a line break would add headers to every request:
// it is refused before anything else, whatever the command line asks.
TEST_F(RootTest, UserAgentWithLineBreakIsRefusedAtStartUp) {
  const std::string log = tmp_ + "/never.log";
  const std::string refused =
      "[ERROR] invalid ZENTARA_CLOUD_VANTREL_USER_AGENT: the value holds a line break (CR or LF), which an "
      "HTTP header cannot carry\n";
  for (const std::string value : {"x\r\nX-Injected: ua", "x\nX-Injected: ua", "x\r"}) {
    ScopedEnv ua(diagnosis::kUserAgentEnv, value);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-y", "registry.test", "-o", log}, {"--version"}, {"--list-modes"}}) {
      const Outcome o = runMain(args);
      EXPECT_EQ(o.status, 1) << args.front();
      EXPECT_EQ(o.out, "") << args.front();
      EXPECT_EQ(o.err, refused) << args.front();
    }
  }
  EXPECT_FALSE(exists(log));
  // Any other value runs, and shows verbatim.
  ScopedEnv ua(diagnosis::kUserAgentEnv, "ci\tbot (\x1b[1m) caf\xc3\xa9");
  const Outcome o = runMain({"--version"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\nUser-Agent: ci\tbot (\x1b[1m) caf\xc3\xa9 vantrel/"), std::string::npos) << o.out;
  EXPECT_EQ(runMain({"-y", "registry.test"}).status, 0);
}

// The log file is the report only while its name names the file written:
// a capture named as the log is refused and the log keeps the report; a
// log replaced or removed during the run is not reported as saved, and the
// run fails by name. A second name beside the log changes nothing.
TEST_F(RootTest, SavedLineOnlyForTheFileWritten) {
  const std::string log_at_capture = tmp_ + "/capture_registry.test_0.pcap";
  const std::string log = tmp_ + "/run.log";
  struct Case {
    std::string name;
    std::string log;
    std::function<std::string(const core::ExecutionContext&)> action;
    int status;
    std::string err;
    std::string log_holds;  // a line the log file holds afterwards
  };
  const std::vector<Case> cases = {
      {"a capture named as the log", log_at_capture, saveCaptureLikeTheCaptureStep, 0, "",
       "  [ERROR] open " + log_at_capture + ": is the log file of this run\n"},
      {"the log replaced by another file", log,
       [&](const core::ExecutionContext&) {
         std::ofstream(tmp_ + "/other") << "other\n";
         return ::rename((tmp_ + "/other").c_str(), log.c_str()) == 0 ? "" : "rename failed";
       },
       1, "[ERROR] failed to write file " + log + ": " + log + " now names another file\n", ""},
      {"the log removed", log,
       [&](const core::ExecutionContext&) { return ::unlink(log.c_str()) == 0 ? "" : "unlink failed"; }, 1,
       "[ERROR] failed to write file " + log + ": stat " + log + ": no such file or directory\n", ""},
      {"a second name beside the log", log,
       [&](const core::ExecutionContext&) {
         return ::link(log.c_str(), (tmp_ + "/also.log").c_str()) == 0 ? "" : "link failed";
       },
       0, "", "DIAGNOSIS REPORT: registry.test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + tmp_ + "'/*").c_str());
    logTakenAction() = c.action;
    const Outcome o = runMain({"-y", "-m", "log-taken", "-o", c.log, "--save-pcap", tmp_, "registry.test"});
    logTakenAction() = nullptr;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.status == 0 ? "[INFO] Diagnosis output saved to: " + c.log + "\n" : "");
    EXPECT_EQ(o.err, c.err);
    if (!c.log_holds.empty()) {
      const std::string text = vantrel::testing::ReadFile(c.log);
      EXPECT_NE(text.find(c.log_holds), std::string::npos) << text;
      EXPECT_NE(text.find("DIAGNOSIS COMPLETE - "), std::string::npos) << text;
    }
  }
}

// A log file that cannot take the report is not reported as saved.
TEST_F(RootTest, LogFileThatCannotBeWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  const Outcome o = runMain({"-y", "registry.test", "-o", "/dev/full"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "[ERROR] failed to write file /dev/full: write /dev/full: no space left on device\n");
}

// A file-size limit (ulimit -f) smaller than the report: the write of the
// log file fails instead of the signal ending the run, and the run says so.
TEST_F(RootTest, FileSizeLimitIsAWriteError) {
  const std::string log = tmp_ + "/limited.log";
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const int ws = runMainInChild({"-y", "-o", log, "registry.test"}, [&] {
    std::signal(SIGXFSZ, SIG_DFL);  // as a fresh process has it
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 64;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(120);
    ::dup2(err_pipe[1], STDERR_FILENO);
  });
  ::close(err_pipe[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  ::close(err_pipe[0]);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << describe(ws);
  EXPECT_EQ(err, "[ERROR] failed to write file " + log + ": write " + log + ": file too large\n");
  EXPECT_LE(std::filesystem::file_size(log), 64u);
}

// Descriptors closed at start-up get /dev/null before the log file is
// opened: the log file never becomes standard output, so the progress
// indicator's lines do not land in it.
TEST_F(RootTest, ClosedStandardDescriptorsGetDevNull) {
  struct stat null_st {};
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  const std::vector<std::vector<int>> cases = {{1}, {0, 1, 2}, {0}, {2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd);
    const std::string log = tmp_ + "/closed" + name + ".log";
    const int ws = runMainInChild(
        {"-y", "-o", log, "--mode", "progress", "registry.test"},
        [&] {
          for (int fd : closed) ::close(fd);
        },
        [&] {
          int bad = 0;
          for (int fd : closed) {
            struct stat st {};
            const bool is_null =
                ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
            if (!is_null) bad = 1;
          }
          return bad;
        });
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "closed " << name << ": " << describe(ws);
    const std::string text = vantrel::testing::ReadFile(log);
    EXPECT_EQ(text.find("Checking fake service"), std::string::npos) << "closed " << name << ":\n" << text;
    EXPECT_NE(text.find("[OK] DIAGNOSIS COMPLETE - All checks passed\n\n"), std::string::npos)
        << "closed " << name << ":\n"
        << text;
  }
}

// Standard output is a pipe whose reader has gone: every write to it fails,
// the diagnosis still runs to its end, the log file gets the whole report and
// the exit status is the usual one.
TEST_F(RootTest, ClosedPipeOnStandardOutput) {
  const std::string log = tmp_ + "/pipe.log";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const int ws = runMainInChild({"-y", "-o", log, "--mode", "progress", "registry.test"},
                                [&] { ::dup2(fds[1], STDOUT_FILENO); });
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << describe(ws);
  const std::string text = vantrel::testing::ReadFile(log);
  EXPECT_NE(text.find("DIAGNOSIS REPORT: registry.test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[CMD-FAKE-PROGRESS]\n  [OK] Success\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[OK] DIAGNOSIS COMPLETE - All checks passed\n\n"), std::string::npos) << text;

  // A run that fails keeps its status.
  const int failed =
      runMainInChild({"-y", "--mode", "nope", "registry.test"}, [&] { ::dup2(fds[1], STDOUT_FILENO); });
  ::close(fds[1]);
  EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) == 1) << describe(failed);
}

// Fills the pipe whose write end is `fd` (non-blocking) until not one more
// byte fits; returns what was written.
std::string fillPipe(int fd) {
  std::string written;
  const std::string chunk(4096, 'f');
  for (const size_t size : {chunk.size(), size_t{1}}) {
    for (ssize_t n; (n = ::write(fd, chunk.data(), size)) > 0;) written.append(chunk.data(), size_t(n));
  }
  return written;
}

// The state letter of a process in /proc ('R', 'S', 'Z', ...), or 0 when it
// is gone.
char processState(pid_t pid) {
  const std::string stat = vantrel::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Standard output is a pipe in non-blocking mode, and its reader reads only
// once the pipe is full and the run has to wait for room: each write waits
// until the pipe takes more, the whole report arrives, the status is the
// usual one and nothing is said on standard error.
TEST_F(RootTest, NonBlockingStandardOutputWaitsForItsReader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler = fillPipe(fds[1]);
  ASSERT_FALSE(filler.empty());
  const std::string err_file = tmp_ + "/stderr";
  const pid_t pid = startMainInChild({"http://registry.test/team/app:1.2", "second-ignored"}, [&] {
    ::dup2(fds[1], STDOUT_FILENO);  // the same open pipe: still non-blocking
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
  });
  ::close(fds[1]);
  // The reader pauses until the run sleeps, held up by the full pipe, or has
  // ended without waiting for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char state = processState(pid);
  for (; state != 'S' && state != 'Z' && state != 0 && std::chrono::steady_clock::now() < deadline;
       state = processState(pid)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(state, 'S') << "the run did not wait for room in the pipe";
  const std::string got = readAll(fds[0]);
  ::close(fds[0]);
  const int ws = waitFor(pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << describe(ws);
  EXPECT_EQ(got.size(), filler.size() + readGolden("run_console.stdout").size());
  EXPECT_TRUE(got == filler + readGolden("run_console.stdout"))
      << got.substr(std::min(got.size(), filler.size()));
  EXPECT_EQ(vantrel::testing::ReadFile(err_file), "");
}

// Standard output that fails for a real reason (a full device, a reader
// that has gone) while it carries what was asked for (the console report,
// the help, version and mode texts) ends the run with status 1 and the
// reason on standard error. In quiet mode it carries only prompts and
// progress, and the status stays the usual one.
TEST_F(RootTest, FailedStandardOutputFailsTheRun) {
  const bool have_full = ::access("/dev/full", W_OK) == 0;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool closed_pipe;  // else /dev/full
    int status;
    std::string err;
  };
  const std::string full =
      "[ERROR] failed to write standard output: write /dev/stdout: no space left on device\n";
  const std::vector<Case> cases = {
      {"console report, full device", {"registry.test"}, false, 1, full},
      {"console report, reader gone",
       {"registry.test"},
       true,
       1,
       "[ERROR] failed to write standard output: write /dev/stdout: broken pipe\n"},
      {"version", {"--version"}, false, 1, full},
      {"help", {"--help"}, false, 1, full},
      {"mode list", {"--list-modes"}, false, 1, full},
      {"quiet", {"-q", "-m", "progress", "registry.test"}, false, 0, ""},
  };
  for (const auto& c : cases) {
    if (!c.closed_pipe && !have_full) continue;
    const std::string err_file = tmp_ + "/stderr";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const int ws = runMainInChild(c.args, [&] {
      const int out = c.closed_pipe ? fds[1] : ::open("/dev/full", O_WRONLY);
      ::dup2(out, STDOUT_FILENO);
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, STDERR_FILENO);
    });
    ::close(fds[1]);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == c.status) << c.name << ": " << describe(ws);
    EXPECT_EQ(vantrel::testing::ReadFile(err_file), c.err) << c.name;
  }
}

// The proxy variables the HTTPS client reads.
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};

// A process started with a password, on the command line or in a proxy URL
// that the client reads, makes itself non-dumpable before it reads it: no
// core file holds the password, whatever signal ends it at a prompt.
// Without a password it stays as it was started.
TEST_F(RootTest, NoCoreFileWithAPassword) {
  struct Case {
    std::vector<std::string> args;
    int dumpable;
    std::vector<std::pair<std::string, std::string>> env = {};
  };
  const std::vector<Case> cases = {
      {{"-p", "s3cret", "r.test"}, 0},
      {{"-qyps3cret", "r.test"}, 0},
      {{"r.test", "--password", "s3cret"}, 0},
      {{"--password=s3cret", "r.test"}, 0},
      {{"-p", "s3cret", "--bogus", "r.test"}, 0},
      {{"-u", "alice", "r.test"}, 1},
      {{"r.test"}, 1},
      {{"r.test"}, 0, {{"HTTPS_PROXY", "http://alice:s3cret@proxy.test:3128"}}},
      {{"r.test"}, 0, {{"https_proxy", "alice:s3cret@proxy.test:3128"}}},
      {{"r.test"}, 0, {{"HTTP_PROXY", "http://alice@proxy.test"}}},
      {{"r.test"}, 0, {{"http_proxy", "http://alice:s3/cr?t@proxy.test"}}},
      {{"r.test"}, 1, {{"HTTPS_PROXY", "http://proxy.test:3128"}, {"http_proxy", "proxy.test:80"}}},
      // Not read by the client.
      {{"r.test"}, 1, {{"ALL_PROXY", "http://alice:s3cret@proxy.test"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-m", "password", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label = core::Join(c.args, " ");
    for (const auto& [name, value] : c.env) label += " " + name + "=" + value;
    const int ws = runMainInChild(
        args,
        [&] {
          ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
          ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
          for (const char* name : kProxyVariables) ::unsetenv(name);
          for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
        },
        [&] { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == c.dumpable ? 0 : 1; });
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) < 16) << label << ": " << describe(ws);
  }
}

// The password's bytes on the command line are overwritten as soon as it is
// parsed, in each form it can be given; the run still gets it, and no other
// argument changes.
TEST_F(RootTest, PasswordLeavesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;  // each argument as a C string after the run
    std::string password;            // what the run received
    int status;
  };
  const std::vector<Case> cases = {
      {{"-p", "s3cret", "r.test"}, {"-p", "", "r.test"}, "s3cret", 0},
      {{"-ps3cret", "r.test"}, {"-p", "r.test"}, "s3cret", 0},
      {{"-p=s3cret", "r.test"}, {"-p=", "r.test"}, "s3cret", 0},
      {{"-qyps3cret", "r.test"}, {"-qyp", "r.test"}, "s3cret", 0},
      {{"-qp", "s3cret", "r.test"}, {"-qp", "", "r.test"}, "s3cret", 0},
      {{"r.test", "--password", "s3cret"}, {"r.test", "--password", ""}, "s3cret", 0},
      {{"--password=s3cret", "r.test"}, {"--password=", "r.test"}, "s3cret", 0},
      {{"-p", "first", "--password=s3cret", "r.test"}, {"-p", "", "--password=", "r.test"}, "s3cret", 0},
      // A value of another flag and an argument after "--" are no password.
      {{"-u", "-ps3cret", "r.test"}, {"-u", "-ps3cret", "r.test"}, "<none>", 0},
      {{"-u", "--password=x", "r.test"}, {"-u", "--password=x", "r.test"}, "<none>", 0},
      {{"--", "-ps3cret"}, {"--", "-ps3cret"}, "<none>", 0},
      // A command line that fails to parse after the password.
      {{"-p", "s3cret", "--bogus", "r.test"}, {"-p", "", "--bogus", "r.test"}, "", 1},
      {{"-ps3cret", "-p"}, {"-p", "-p"}, "", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-m", "password", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.begin(), "vantrel");
    const std::vector<std::string> typed = args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::istringstream in;
    std::ostringstream out, err;
    seenPassword().clear();
    int status = -1;
    {
      core::ScopedStdio stdio(&out, &err, &in);
      status = Main(static_cast<int>(args.size()), argv.data());
    }
    const std::string label = core::Join(c.args, " ");
    EXPECT_EQ(status, c.status) << label << err.str();
    EXPECT_EQ(seenPassword(), c.password) << label;
    std::vector<std::string> after;
    for (size_t i = 4; i < args.size(); ++i) {
      EXPECT_EQ(args[i].size(), typed[i].size()) << label;
      after.emplace_back(args[i].c_str());
    }
    EXPECT_EQ(after, c.after) << label;
  }
}

// The built program, started with a password on loopback only and a forced
// capture, which asks before it runs whatever the probes find: it waits at
// its first prompt, and the test reads its output (standard output and
// error) as it comes.
class BinaryAtPrompt {
 public:
  BinaryAtPrompt(std::vector<std::string> args, const std::function<void()>& prepare_child) : args_(args) {
    EXPECT_EQ(::pipe2(in_pipe_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_pipe_, O_CLOEXEC), 0);
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe_[0], STDIN_FILENO);
      ::dup2(out_pipe_[1], STDOUT_FILENO);
      ::dup2(out_pipe_[1], STDERR_FILENO);
      prepare_child();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in_pipe_[0]);
    ::close(out_pipe_[1]);
  }
  ~BinaryAtPrompt() {
    if (!waited_ && !ended_) ::kill(pid_, SIGKILL);
    if (in_pipe_[1] >= 0) ::close(in_pipe_[1]);
    ::close(out_pipe_[0]);
    Wait();
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads until `until` appears or the output ends; true when it appeared.
  bool ReadUntil(const std::string& until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended_ && output_.find(until) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_pipe_[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_pipe_[0], buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        break;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
    return output_.find(until) != std::string::npos;
  }
  bool AtPrompt() { return ReadUntil("Continue with this action? [y/N]: "); }
  // Ends the input, which declines the prompt, and reads to the end.
  void EndInput() {
    ::close(in_pipe_[1]);
    in_pipe_[1] = -1;
    ReadUntil(std::string(1, '\0'));
  }
  int Wait() {
    if (!waited_) {
      ::waitpid(pid_, &wait_status_, 0);
      waited_ = true;
    }
    return wait_status_;
  }

 private:
  std::vector<std::string> args_;
  int in_pipe_[2] = {-1, -1};
  int out_pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::string output_;
  bool ended_ = false;
  bool waited_ = false;
  int wait_status_ = 0;
};

// At the prompt the process list shows the command line without the
// password.
TEST_F(RootTest, PasswordIsNotInTheProcessListAtAPrompt) {
  const std::string secret = "pr0cess-list-s3cret";
  std::vector<std::string> args = {VANTREL_BINARY, "-m", "network", "-c",       "-u",
                                   "alice",        "-p", secret,    "127.0.0.1"};
  BinaryAtPrompt run(args, [] {});
  const bool at_prompt = run.AtPrompt();
  const std::string cmdline = vantrel::testing::ReadFile("/proc/" + std::to_string(run.pid()) + "/cmdline");
  run.EndInput();
  const int wait_status = run.Wait();

  ASSERT_TRUE(at_prompt) << run.output();
  std::string want;
  for (const auto& a : args) want += (a == secret ? std::string(a.size(), '\0') : a) + '\0';
  EXPECT_EQ(cmdline, want);
  EXPECT_EQ(cmdline.find(secret), std::string::npos);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
      << describe(wait_status) << run.output();
  EXPECT_NE(run.output().find("User declined confirmation"), std::string::npos) << run.output();
}

// SIGQUIT at the prompt, with no limit on core files, writes no core: the
// password, given on the command line or in a proxy URL, is in the
// process's memory by then. (Where the system writes cores elsewhere, the
// wait status still says whether one was written.) Nothing is sent through
// the proxy before the prompt: the probe connects directly.
TEST_F(RootTest, NoCoreFileAtAPrompt) {
  const std::string secret = "c0re-file-s3cret";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::pair<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"password flag", {"-u", "alice", "-p", secret}, {}},
      {"proxy URL", {}, {"HTTPS_PROXY", "http://alice:" + secret + "@127.0.0.1:9"}},
      {"proxy without a scheme", {}, {"http_proxy", "alice:" + secret + "@127.0.0.1:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {VANTREL_BINARY, "-m", "network", "-c"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("127.0.0.1");
    BinaryAtPrompt run(args, [&] {
      const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_CORE, &unlimited);
      if (::chdir(tmp_.c_str()) != 0) ::_exit(126);
      for (const char* name : kProxyVariables) ::unsetenv(name);
      if (!c.env.first.empty()) ::setenv(c.env.first.c_str(), c.env.second.c_str(), 1);
    });
    ASSERT_TRUE(run.AtPrompt()) << run.output();
    ::kill(run.pid(), SIGQUIT);
    const int wait_status = run.Wait();
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGQUIT) << describe(wait_status);
    EXPECT_FALSE(WCOREDUMP(wait_status)) << "a core file was written";
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
    }
  }
}

// Text the user gave (the input, a flag, a flag value, a file name, the
// display name) shows its control characters escaped wherever the tool
// prints it, on the terminal and in the log: no terminal control reaches the
// terminal and no line break starts a line of its own.
TEST_F(RootTest, TypedControlCharactersStayOnTheirLine) {
  const std::string hostile = "x\x1b[2J\x07\r\nFORGED";
  const std::string shown = "x\\x1b[2J\\a\\r\\nFORGED";
  // What a repository path may hold and still needs escaping: a C1 control
  // (CSI), a line separator and a byte that is not UTF-8. The input itself
  // refuses the C0 controls of `hostile`.
  const std::string hostile_path =
      "x\xc2\x9b"
      "2J\xe2\x80\xa8\xff"
      "FORGED";
  const std::string shown_path = "x\\u009b2J\\u2028\\xffFORGED";
  const std::string log = tmp_ + "/run.log";
  struct Case {
    std::string name;
    std::optional<std::string> compat;
    std::vector<std::string> args;
    std::string want;  // where the escaped text shows
  };
  const std::vector<Case> cases = {
      {"refused input", {}, {hostile + "/app:1"}, "[ERROR] invalid registry host: it contains '\\x1b'\n"},
      {"refused path", {}, {"-o", log, "r.test/" + hostile}, "the repository path contains '\\x1b'\n"},
      {"parsed input",
       {},
       {"r.test/" + hostile_path + ":1"},
       "[INFO] Parsed input 'r.test/" + shown_path + ":1' -> domain: 'r.test', path: '" + shown_path},
      {"log parsed input", {}, {"-o", log, "r.test/" + hostile_path}, "path: '" + shown_path + "'"},
      {"http notice",
       {},
       {"http://r.test/" + hostile_path},
       "detected in input 'http://r.test/" + shown_path + "'."},
      {"mode line", {}, {"-o", log, "-m", hostile, "r.test"}, "[INFO] Diagnosis mode: " + shown + "\n"},
      {"unknown mode", {}, {"-m", hostile, "r.test"}, "[ERROR] unknown diagnosis mode: " + shown + "\n"},
      {"unknown flag", {}, {"r.test", "--" + hostile}, "Error: unknown flag: --" + shown + "\n"},
      {"flag syntax", {}, {"r.test", "---" + hostile}, "[ERROR] bad flag syntax: ---" + shown + "\n"},
      {"saved to", {}, {"-o", tmp_ + "/" + hostile, "r.test"}, "saved to: " + tmp_ + "/" + shown + "\n"},
      {"unopenable log",
       {},
       {"-o", tmp_ + "/" + hostile + "/run.log", "r.test"},
       "open " + tmp_ + "/" + shown},
      {"auto-confirm path",
       {},
       {"-y", "-m", "confirmed", "--save-pcap", hostile, "r.test"},
       "Using default save path: " + shown + "\n"},
      {"version", hostile, {"--version"}, shown + " version "},
      {"help", hostile, {"--help"}, shown + " is a comprehensive tool"},
      {"help flag", hostile, {"--help"}, "help for " + shown + "\n"},
      {"usage", hostile, {}, "Usage:\n  " + shown + " [domain] [flags]\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv compat(diagnosis::kCompatModeEnv, c.compat);
    ::unlink(log.c_str());
    const Outcome o = runMain(c.args);
    const std::string all = o.out + o.err + vantrel::testing::ReadFile(log);
    EXPECT_NE(all.find(c.want), std::string::npos) << c.name << ":\n" << all;
    for (const char* raw : {"\x1b", "\x07", "\r", "\nFORGED", "\xc2\x9b", "\xe2\x80\xa8", "\xff"}) {
      EXPECT_EQ(all.find(raw), std::string::npos) << c.name << " shows " << core::Quote(raw) << ":\n" << all;
    }
  }
}

}  // namespace
}  // namespace vantrel::cmd
