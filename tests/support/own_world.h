// A child process in a world of its own: a network namespace (only a
// loopback interface, up), a host name without a domain, and a mount
// namespace in which files of the test stand in for the resolver's
// configuration, the hosts file and the name service switch. What the
// child does there touches nothing of the machine's. Needs root.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnosis/core/strings.h"

namespace vantrel::testing {

// Gives this process the world described above, with the files
// "resolv.conf", "hosts" and "nsswitch.conf" of `dir` bind-mounted over
// those of /etc. Returns why that could not be done, or "".
inline std::string EnterOwnResolverWorld(const std::string& dir) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0)
    return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private failed";
  const char kHostName[] = "vantrel-dns-test";
  if (sethostname(kHostName, sizeof kHostName - 1) != 0) return "sethostname failed";
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (s >= 0) close(s);
  if (!up) return "bringing lo up failed";
  for (const char* file : {"resolv.conf", "hosts", "nsswitch.conf"}) {
    const std::string target = std::string("/etc/") + file;
    if (mount((dir + "/" + file).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "bind-mounting " + target + " failed: " + strerror(errno);
    }
  }
  return "";
}

// Runs `body` in a child process that lives in a resolver world of its own
// (EnterOwnResolverWorld over the files of `dir`), with no proxy variable
// set; `say` hands a line back. Returns the lines, or why the world could
// not be made ("SKIP …" first), or "FAIL …" first when the child failed.
inline std::vector<std::string> RunInOwnResolverWorld(
    const std::string& dir, const std::function<void(const std::function<void(const std::string&)>&)>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {"FAIL pipe"};
  const pid_t pid = fork();
  if (pid < 0) return {"FAIL fork"};
  if (pid == 0) {
    close(fds[0]);
    auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
    };
    const std::string why = EnterOwnResolverWorld(dir);
    if (!why.empty()) {
      say("SKIP " + why);
      _exit(0);
    }
    for (const char* var :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(var);
    }
    body(say);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.insert(lines.begin(), "FAIL the child failed");
  return lines;
}

// All that a child of RunInOwnResolverWorld said, a line each, for messages.
inline std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace vantrel::testing

// In a test: fails it when the child of RunInOwnResolverWorld said nothing
// or failed, and skips it when the world could not be made.
#define VANTREL_ASSERT_WORLD_RAN(lines)                                                           \
  do {                                                                                            \
    ASSERT_FALSE((lines).empty()) << "the child said nothing";                                    \
    ASSERT_FALSE(::vantrel::core::HasPrefix((lines)[0], "FAIL "))                                 \
        << ::vantrel::testing::JoinedLines(lines);                                                \
    if (::vantrel::core::HasPrefix((lines)[0], "SKIP ")) GTEST_SKIP() << (lines)[0].substr(5);    \
  } while (false)
