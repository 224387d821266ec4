#include "cmd/vantrel/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/scoped_env.h"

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

#include "diagnosis/actions/spinner.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/registry.h"
#include "diagnosis/core/stdio.h"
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
    SetModeLookupForTesting([](const std::string& name) -> std::pair<core::DiagnosticMode, bool> {
      if (name == "full" || name == "network") {
        return {{name, "fake", {"cmd-fake-first", "cmd-fake-second"}, nullptr}, true};
      }
      if (name == "progress") return {{name, "fake", {"cmd-fake-first", "cmd-fake-progress"}, nullptr}, true};
      if (name == "password") return {{name, "fake", {"cmd-fake-password"}, nullptr}, true};
      if (name == "confirmed") return {{name, "fake", {"cmd-fake-confirmed"}, nullptr}, true};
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

// Runs Main in a child process: `prepare` arranges its descriptors first,
// and `check`, run after Main, returns a non-zero code for what it finds
// wrong. Returns the child's wait status; its exit status is Main's, plus
// 16 times the check's code.
int runMainInChild(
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
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  return wait_status;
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

// The built program, started with a password, waits at its first prompt:
// the process list shows the command line without the password by then.
TEST_F(RootTest, PasswordIsNotInTheProcessListAtAPrompt) {
  const std::string secret = "pr0cess-list-s3cret";
  // Loopback only; forced capture asks before it runs, whatever the probes find.
  std::vector<std::string> args = {VANTREL_BINARY, "-m", "network", "-c",       "-u",
                                   "alice",        "-p", secret,    "127.0.0.1"};
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(out_pipe[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);

  // Everything the program prints until `until` appears or its output ends.
  std::string output;
  bool ended = false;
  auto readUntil = [&](const std::string& until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!ended && output.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) {
        ended = true;
        break;
      }
      output.append(buf, static_cast<size_t>(n));
    }
    return output.find(until) != std::string::npos;
  };
  const bool at_prompt = readUntil("Continue with this action? [y/N]: ");
  const std::string cmdline = vantrel::testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  ::close(in_pipe[1]);              // the end of input declines
  readUntil(std::string(1, '\0'));  // to the end of the output
  if (!ended) ::kill(pid, SIGKILL);
  ::close(out_pipe[0]);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);

  ASSERT_TRUE(at_prompt) << output;
  std::string want;
  for (const auto& a : args) want += (a == secret ? std::string(a.size(), '\0') : a) + '\0';
  EXPECT_EQ(cmdline, want);
  EXPECT_EQ(cmdline.find(secret), std::string::npos);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << describe(wait_status) << output;
  EXPECT_NE(output.find("User declined confirmation"), std::string::npos) << output;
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
