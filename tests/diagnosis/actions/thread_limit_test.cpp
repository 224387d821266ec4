// A machine that will not start another thread (a pids limit in a
// container, a small address-space limit): every probe that runs work on a
// thread of its own still ends with a result, never with an abort.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "diagnosis/actions/capture/capture.h"
#include "diagnosis/actions/capture/frames.h"
#include "diagnosis/actions/capture/loopback_capture.h"
#include "diagnosis/actions/dns.h"
#include "diagnosis/actions/spinner.h"
#include "diagnosis/core/stdio_testing.h"

namespace vantrel::actions {
namespace {

// Puts this process under RLIMIT_NPROC 0, so that no thread starts. Root is
// exempt from the limit: it first becomes the unprivileged user 65534,
// keeping only the capability to capture packets when `keep_capture` is
// set. Returns what went wrong, or "" once a thread indeed fails to start.
std::string forbidNewThreads(bool keep_capture) {
  if (::geteuid() == 0) {
    if (keep_capture && ::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) return "PR_SET_KEEPCAPS failed";
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      return "cannot become user 65534";
    }
    if (keep_capture) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      data[0].effective = data[0].permitted = 1u << CAP_NET_RAW;
      if (::syscall(SYS_capset, &header, data) != 0) return "cannot keep CAP_NET_RAW";
    }
  }
  struct rlimit none {
    0, 0
  };
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return "cannot set RLIMIT_NPROC";
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    return "";
  }
  return "a thread still starts under RLIMIT_NPROC 0";
}

struct Case {
  const char* name;
  bool needs_capture;
  // Runs in the limited child, console captured; returns what is wrong.
  std::function<std::string(std::ostringstream& out)> run;
};

std::string expectEq(const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return "";
  return what + ": got \"" + got + "\", want \"" + want + "\"\n";
}

// The child's body: limits itself, runs the case with the console captured,
// and exits 0 when nothing is wrong (what is wrong goes to standard error).
[[noreturn]] void runLimited(const Case& c) {
  const std::string why = forbidNewThreads(c.needs_capture);
  if (!why.empty()) {
    std::fprintf(stderr, "precondition: %s\n", why.c_str());
    std::_Exit(2);
  }
  std::ostringstream out;
  std::ostringstream err;
  std::string problem;
  {
    core::ScopedStdio stdio(&out, &err);
    problem = c.run(out);
  }
  std::fputs(problem.c_str(), stderr);
  // No exit handlers: the leak checker would need a thread of its own.
  std::_Exit(problem.empty() ? 0 : 1);
}

TEST(ThreadLimitDeathTest, ProbesWorkWithoutThreadsOrFailCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testframes::SharedTempDir dir;
  // The child no longer runs as root.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string pcap = dir.path() + "/capture_127.0.0.1_0.pcap";
  const std::string no_thread = "start packet reader thread: resource temporarily unavailable";
  const std::vector<Case> cases = {
      {"progress indicator: the action runs, the lines are those of a quick action", false,
       [](std::ostringstream& out) {
         bool ran = false;
         RunWithProgress("Checking r.test", [&] { ran = true; });
         return std::string(ran ? "" : "the action did not run\n") +
                expectEq("output", out.str(), "Checking r.test \rChecking r.test Done!\n");
       }},
      {"DNS resolution runs the lookups in line", false,
       [](std::ostringstream& out) {
         DigResult r = DigDomain("127.0.0.1");
         return expectEq("IPv4", r.ResolvedIPv4.empty() ? "" : r.ResolvedIPv4.front(), "127.0.0.1") +
                expectEq("error", r.Error, "") +
                expectEq("output", out.str(),
                         "Resolving DNS for 127.0.0.1 \rResolving DNS for 127.0.0.1 Done!\n");
       }},
      {"address lookup runs in line", false,
       [](std::ostringstream&) {
         auto [ip, family, err] = GetActualIP("127.0.0.1");
         return expectEq("address", ip, "127.0.0.1") + expectEq("family", family, "IPv4") +
                expectEq("error", err.Message(), "");
       }},
      {"packet capture fails, naming the thread, with no file", true,
       [&](std::ostringstream&) {
         auto [res, err] = RunSimpleCaptureWithOptions("127.0.0.1", pcap);
         return expectEq("error", err.Message(), no_thread) +
                expectEq("record", res.Error, "pcap capture failed: " + no_thread) +
                expectEq("file", res.PcapFile, "") +
                (std::filesystem::is_empty(dir.path()) ? "" : "a file was left in the directory\n");
       }},
  };
  const bool capture = canCaptureOnLoopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_capture && !capture) {
      std::fprintf(stderr, "skipped (needs root and capture permission on lo): %s\n", c.name);
      continue;
    }
    EXPECT_EXIT(runLimited(c), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vantrel::actions
