#include "diagnosis/actions/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "diagnosis/actions/dns_testing.h"
#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/core/strings.h"
#include "support/https_fixture.h"
#include "support/own_world.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using vantrel::testing::RunInOwnResolverWorld;

// Numeric hosts are answered by the resolver itself: no query leaves the
// machine.
TEST(ResolveDNSTest, IPv4OnlyHost) {
  DigResult r = ResolveDNSNativeWithOptions("127.0.0.1", std::chrono::seconds(10));
  EXPECT_EQ(r.ResolvedIPv4, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(r.ResolvedIPv6.empty());
  EXPECT_EQ(r.Error, "");
  EXPECT_THAT(r.Output,
              MatchesRegex("A records:\n127\\.0\\.0\\.1\n\nAAAA records:\n\\(error: lookup 127\\.0\\.0\\.1: "
                           "[^\n]*\\)"));
  EXPECT_THAT(r.Command, HasSubstr("127.0.0.1"));
}

TEST(ResolveDNSTest, IPv6OnlyHostAndPortDropped) {
  for (const std::string domain : {"::1", "[::1]:5000"}) {
    DigResult r = ResolveDNSNativeWithOptions(domain, std::chrono::seconds(10));
    EXPECT_TRUE(r.ResolvedIPv4.empty()) << domain;
    EXPECT_EQ(r.ResolvedIPv6, std::vector<std::string>{"::1"}) << domain;
    EXPECT_EQ(r.Error, "") << domain;
    EXPECT_THAT(r.Output, MatchesRegex("A records:\n\\(error: [^\n]*\\)\n\nAAAA records:\n::1")) << domain;
  }
  // The compressed form has no dotted tail for an address that is not
  // IPv4-mapped.
  EXPECT_EQ(ResolveDNSNativeWithOptions("::2:3", std::chrono::seconds(10)).ResolvedIPv6,
            std::vector<std::string>{"::2:3"});
  DigResult with_port = ResolveDNSNativeWithOptions("127.0.0.1:5000", std::chrono::seconds(10));
  EXPECT_EQ(with_port.ResolvedIPv4, std::vector<std::string>{"127.0.0.1"});
  // A link-local address with its zone, as a URL writes it and as the C
  // library reads it.
  for (const std::string domain : {"[fe80::1%25lo]:5000", "[fe80::1%lo]", "fe80::1%25lo"}) {
    DigResult zoned = ResolveDNSNativeWithOptions(domain, std::chrono::seconds(10));
    EXPECT_EQ(zoned.ResolvedIPv6, std::vector<std::string>{"fe80::1"}) << domain;
    EXPECT_EQ(zoned.Error, "") << domain;
  }
}

// An expired limit fails both lookups with the resolver's time-out text.
TEST(ResolveDNSTest, NoTimeLeft) {
  DigResult r = ResolveDNSNativeWithOptions("slow.invalid", std::chrono::milliseconds(0));
  EXPECT_TRUE(r.ResolvedIPv4.empty());
  EXPECT_TRUE(r.ResolvedIPv6.empty());
  EXPECT_EQ(r.Error, "lookup slow.invalid: i/o timeout");
  EXPECT_EQ(r.Output,
            "A records:\n(error: lookup slow.invalid: i/o timeout)\n\nAAAA records:\n(error: lookup "
            "slow.invalid: i/o "
            "timeout)");
}

// A lookup that the system itself fails (no descriptor left to read the
// hosts file or open a socket with) is named in lower-case words, like
// every other error. Run in a child process, whose descriptors it uses up.
TEST(ResolveDNSTest, SystemErrorInLowerCaseWords) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer's type checks test memory through a pipe of
  // their own: with no descriptor left they report every unchecked object.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const rlimit few{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    const std::string error = ResolveDNSNativeWithOptions("localhost", std::chrono::seconds(20)).Error;
    _exit(write(fds[1], error.data(), error.size()) == static_cast<ssize_t>(error.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "lookup localhost: too many open files");
}

// Within one family's list each address appears once, where the answer
// first gave it (the hosts lookup answers 127.0.0.1 twice for "localhost"
// when the hosts file also maps ::1 to it).
TEST(ResolveDNSTest, EachAddressOnceInAnswerOrder) {
  struct Case {
    std::vector<std::string> answer, shown;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"127.0.0.1"}, {"127.0.0.1"}},
      {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1"}},
      {{"10.0.0.2", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1"}, {"10.0.0.2", "10.0.0.1", "10.0.0.3"}},
      {{"::1", "fe80::1", "::1"}, {"::1", "fe80::1"}},
      {{"2001:db8::1", "2001:db8::2"}, {"2001:db8::1", "2001:db8::2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DistinctInOrder(c.answer), c.shown) << ::testing::PrintToString(c.answer);
  }
  // The real lookup of the local name keeps each address once too.
  DigResult r = ResolveDNSNativeWithOptions("localhost", std::chrono::seconds(10));
  EXPECT_EQ(DistinctInOrder(r.ResolvedIPv4), r.ResolvedIPv4);
  EXPECT_EQ(DistinctInOrder(r.ResolvedIPv6), r.ResolvedIPv6);
}

TEST(GetActualIPTest, FirstAddressDecidesTheFamily) {
  struct Case {
    std::string domain, ip, family;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "IPv4"},
      {"::1", "::1", "IPv6"},
      {"::ffff:127.0.0.2", "127.0.0.2", "IPv4"},
      {"2001:db8:0:0::1", "2001:db8::1", "IPv6"},
      {"127.0.0.1:443", "127.0.0.1", "IPv4"},
      {"::2:3", "::2:3", "IPv6"},
      {"::a00:1", "::a00:1", "IPv6"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "IPv6"},
      {"2001:DB8:0:1:0:0:0:0", "2001:db8:0:1::", "IPv6"},
  };
  for (const auto& c : cases) {
    auto [ip, family, err] = lookupActualIP(c.domain, std::chrono::seconds(10));
    EXPECT_FALSE(err) << c.domain << ": " << err.Message();
    EXPECT_EQ(ip, c.ip) << c.domain;
    EXPECT_EQ(family, c.family) << c.domain;
  }
}

TEST(GetActualIPTest, TimeoutAndSpinner) {
  auto [ip, family, err] = lookupActualIP("slow.invalid", std::chrono::milliseconds(0));
  EXPECT_EQ(ip, "");
  EXPECT_EQ(family, "");
  EXPECT_EQ(err.Message(), "timeout resolving IP for slow.invalid");

  std::ostringstream out, errs;
  core::ScopedStdio stdio(&out, &errs);
  auto [ip2, family2, err2] = GetActualIP("127.0.0.1");
  EXPECT_EQ(ip2, "127.0.0.1");
  EXPECT_THAT(out.str(), ::testing::StartsWith("Getting actual IP for 127.0.0.1 "));
  EXPECT_THAT(out.str(), ::testing::EndsWith("\rGetting actual IP for 127.0.0.1 Done!\n"));
}

// A DNS server on 127.0.0.1:53 for one name: A queries are answered with
// 127.0.0.1, AAAA queries with no records, other names with NXDOMAIN. The
// first `drop` queries for the name go unanswered (-1: all of them), and
// with `nxdomain` the name does not exist.
class TinyDNS {
 public:
  TinyDNS(std::string name, int drop, bool nxdomain)
      : name_(std::move(name)), drop_(drop), nxdomain_(nxdomain) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~TinyDNS() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      // The question: labels from byte 12, then type and class.
      std::string qname;
      std::size_t i = 12;
      while (i < static_cast<std::size_t>(n) && q[i] != 0) {
        if (!qname.empty()) qname += '.';
        qname.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
        i += q[i] + 1;
      }
      if (i + 5 > static_cast<std::size_t>(n)) continue;
      const int qtype = (q[i + 1] << 8) | q[i + 2];
      const std::size_t question_end = i + 5;
      const bool ours = qname == name_;
      if (ours && (drop_ < 0 || seen_++ < drop_)) continue;
      std::string r(reinterpret_cast<const char*>(q), question_end);
      r[2] = static_cast<char>(0x80 | (q[2] & 0x01));                 // a response; recursion desired kept
      r[3] = static_cast<char>(0x80 | (!ours || nxdomain_ ? 3 : 0));  // recursion available; rcode
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      if (ours && !nxdomain_ && qtype == 1) {
        r[7] = 1;
        const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
        r.append(reinterpret_cast<const char*>(answer), sizeof answer);
      }
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::string name_;
  int drop_;
  bool nxdomain_;
  int seen_ = 0;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A connection's name lookup fails for its own reason: a resolver that
// drops the queries and answers later is a temporary failure, never "no
// such host" (which only a name that does not exist gives); one that does
// not answer before the request's limit is a lookup time-out, not one of
// dialling; and a name that resolves is connected to at the address found.
// The resolver is a server of the test's own, in a network namespace of its
// own, with the resolver configuration bind-mounted there.
TEST(ConnectLookupTest, ReasonIsTheFailedLookupsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network and mount namespace of its own";
  struct Case {
    std::string name;
    std::string resolver_options;  // the "options" line of resolv.conf
    int drop;
    bool nxdomain;
    std::chrono::milliseconds limit;
    std::string want;
    bool timeout;
  };
  const std::string req = "Get \"https://reg.test/v2/\": ";
  const std::vector<Case> cases = {
      {"the name does not exist", "timeout:1 attempts:1", 0, true, std::chrono::seconds(20),
       req + "dial tcp: lookup reg.test: no such host", false},
      {"two queries dropped, then answered", "timeout:1 attempts:1", 2, false, std::chrono::seconds(20),
       req + "dial tcp: lookup reg.test: temporary failure in name resolution", false},
      {"no answer within the limit", "timeout:30 attempts:2", -1, false, std::chrono::seconds(2),
       req + "dial tcp: lookup reg.test: i/o timeout", true},
      {"answered", "timeout:1 attempts:1", 0, false, std::chrono::seconds(20),
       req + "dial tcp 127.0.0.1:443: connect: connection refused", false},
  };
  vantrel::testing::TempDir dir;
  std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n";
  std::ofstream(dir.path() + "/nsswitch.conf") << "hosts: files dns\n";
  std::ofstream(dir.path() + "/resolv.conf") << "nameserver 127.0.0.1\n";

  const std::vector<std::string> lines = RunInOwnResolverWorld(dir.path(), [&](const auto& say) {
    for (const auto& c : cases) {
      {
        // Rewritten in place: the bind mount shows the same file.
        std::ofstream conf(dir.path() + "/resolv.conf", std::ios::trunc);
        conf << "nameserver 127.0.0.1\noptions " << c.resolver_options << "\n";
      }
      TinyDNS dns("reg.test", c.drop, c.nxdomain);
      if (!dns.ok()) {
        say("SKIP the DNS server could not listen on 127.0.0.1:53");
        _exit(0);
      }
      auto [request, bad] = NewRequest(Context::Background(), "GET", "https://reg.test/v2/");
      auto [resp, failure] = HTTPClient::Shared(c.limit).Do(request);
      say(std::string(failure.IsTimeout() ? "T " : "- ") + failure.Message());
    }
  });
  VANTREL_ASSERT_WORLD_RAN(lines);
  const std::string out = vantrel::testing::JoinedLines(lines);
  ASSERT_EQ(lines.size(), cases.size()) << out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].substr(2), cases[i].want) << cases[i].name;
    EXPECT_EQ(lines[i][0] == 'T', cases[i].timeout) << cases[i].name;
  }
}

// A plain HTTP server on 127.0.0.1 for one request: keeps the request's
// head and answers 200.
class OneRequestServer {
 public:
  OneRequestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~OneRequestServer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The head of the request, once the server has answered it.
  std::string head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void serve() {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    if (write(c, answer.data(), answer.size()) < 0) head_ += "(no answer sent)";
    close(c);
  }
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

// A host name written in UTF-8 is asked of DNS, and requested, by its ASCII
// form: the DNS server of the test knows only "xn--bcher-kva.example", and
// the request that reaches the server names that form as its Host.
TEST(HostNamesInUTF8, AreLookedUpAndRequestedInASCIIForm) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network and mount namespace of its own";
  vantrel::testing::TempDir dir;
  std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n";
  std::ofstream(dir.path() + "/nsswitch.conf") << "hosts: files dns\n";
  std::ofstream(dir.path() + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
  const std::string name =
      "b\xc3\xbc"
      "cher.example";

  const std::vector<std::string> lines = RunInOwnResolverWorld(dir.path(), [&](const auto& say) {
    TinyDNS dns("xn--bcher-kva.example", 0, false);
    OneRequestServer server;
    if (!dns.ok() || !server.ok()) {
      say("SKIP the DNS or HTTP server could not listen on 127.0.0.1");
      return;
    }
    say(std::to_string(server.port()));
    const DigResult dig = ResolveDNSNativeWithOptions(name, std::chrono::seconds(20));
    say("dig " + (dig.ResolvedIPv4.empty() ? dig.Error : dig.ResolvedIPv4.front()));
    auto [ip, family, lookup_err] = lookupActualIP(name + ":5000", std::chrono::seconds(20));
    say("actual " + (lookup_err ? lookup_err.Message() : ip + " " + family));

    const std::string authority = name + ":" + std::to_string(server.port());
    auto [request, bad] = NewRequest(Context::Background(), "GET", "http://" + authority + "/v2/");
    auto [resp, failure] = HTTPClient::Shared(std::chrono::seconds(20)).DoAndRead(request, nullptr);
    say("status " + (failure ? failure.Message() : std::to_string(resp.StatusCode) + " " + resp.URL));
    std::string host_line;
    // Without an answer no request arrived: the server is not waited for.
    std::istringstream head(failure ? std::string() : server.head());
    for (std::string line; std::getline(head, line);) {
      if (line.rfind("Host:", 0) == 0) host_line = line.substr(0, line.find('\r'));
    }
    say("host " + host_line);
  });
  ASSERT_FALSE(lines.empty());
  if (lines.front().rfind("SKIP ", 0) == 0) GTEST_SKIP() << lines.front().substr(5);
  const std::string port = lines.front();
  const std::vector<std::string> want = {
      port,
      "dig 127.0.0.1",
      "actual 127.0.0.1 IPv4",
      // The response keeps the URL as written.
      "status 200 http://" + name + ":" + port + "/v2/",
      "host Host: xn--bcher-kva.example:" + port,
  };
  EXPECT_EQ(lines, want);
}

// Lookup and connection errors name a host in UTF-8 with the ASCII form
// that was looked up and connected to beside it: "registry.example" with a
// Cyrillic "i" cannot pass for the ASCII name. The DNS server of the test
// knows only "xn--bcher-kva.example"; nothing listens on its port 1.
TEST(HostNamesInUTF8, ErrorsNameTheASCIIFormBesideTheName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network and mount namespace of its own";
  vantrel::testing::TempDir dir;
  std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n";
  std::ofstream(dir.path() + "/nsswitch.conf") << "hosts: files dns\n";
  std::ofstream(dir.path() + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  const std::string lookalike =
      "reg\xd1\x96"
      "stry.example";
  const std::string shown = lookalike + " (xn--regstry-tog.example)";
  const std::string buecher =
      "b\xc3\xbc"
      "cher.example";

  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  };
  auto request = [](const std::string& url) {
    auto [req, bad] = NewRequest(Context::Background(), "GET", url);
    auto [resp, failure] = HTTPClient::Shared(std::chrono::seconds(20)).Do(req);
    return failure.Message();
  };
  const std::vector<Case> cases = {
      {"both lookups of the DNS step",
       [&] { return ResolveDNSNativeWithOptions(lookalike, std::chrono::seconds(20)).Output; },
       "A records:\n(error: lookup " + shown + ": no such host)\n\nAAAA records:\n(error: lookup " + shown +
           ": no such host)"},
      {"the address lookup",
       [&] {
         auto [ip, family, err] = lookupActualIP(lookalike + ":5000", std::chrono::seconds(20));
         return err.Message();
       },
       "lookup " + shown + ": no such host"},
      {"a request's lookup", [&] { return request("https://" + lookalike + "/v2/"); },
       "Get \"https://" + lookalike +
           "/v2/\" (xn--regstry-tog.example): dial tcp: lookup xn--regstry-tog.example: "
           "no such host"},
      {"a request's connection", [&] { return request("http://" + buecher + ":1/v2/"); },
       "Get \"http://" + buecher +
           ":1/v2/\" (xn--bcher-kva.example): dial tcp 127.0.0.1:1: connect: connection refused"},
      {"an ASCII name, as it is", [&] { return request("https://registry.example/v2/"); },
       "Get \"https://registry.example/v2/\": dial tcp: lookup registry.example: no such host"},
  };
  const std::vector<std::string> lines = RunInOwnResolverWorld(dir.path(), [&](const auto& say) {
    TinyDNS dns("xn--bcher-kva.example", 0, false);
    if (!dns.ok()) {
      say("SKIP the DNS server could not listen on 127.0.0.1:53");
      return;
    }
    for (const auto& c : cases) {
      std::string got = c.run();
      for (char& ch : got) {
        if (ch == '\n') ch = '|';
      }
      say(got);
    }
  });
  ASSERT_FALSE(lines.empty());
  if (lines.front().rfind("SKIP ", 0) == 0) GTEST_SKIP() << lines.front().substr(5);
  ASSERT_EQ(lines.size(), cases.size()) << core::Join(lines, "\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string want = cases[i].want;
    for (char& ch : want) {
      if (ch == '\n') ch = '|';
    }
    EXPECT_EQ(lines[i], want) << cases[i].name;
  }
}

}  // namespace
}  // namespace vantrel::actions
