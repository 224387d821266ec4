#include "diagnosis/actions/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "diagnosis/actions/http/http_client_testing.h"
#include "diagnosis/actions/http/http_url.h"
#include "support/https_fixture.h"
#include "support/own_world.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantrel::testing::HTTPSFixture;

TEST(HeadersTest, CaseInsensitiveSetReplaces) {
  Headers h;
  h.Add("Www-Authenticate", "a");
  h.Add("WWW-Authenticate", "b");
  EXPECT_EQ(h.Get("www-authenticate"), "a");
  h.Set("WWW-AUTHENTICATE", "c");
  EXPECT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.Get("Www-Authenticate"), "c");
}

std::pair<HTTPResponse, core::Error> get(const HTTPClient& client, const std::string& url) {
  auto [req, err] = NewRequest(Context::Background(), "GET", url);
  EXPECT_FALSE(err) << err.Message();
  return client.Do(req);
}

TEST(HTTPClientTest, ErrorsNameTheRequestAndTheReason) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture wrongname("wrongname");
  HTTPSFixture expired("expired");
  HTTPSFixture untrusted("untrusted");
  const int closed = vantrel::testing::ClosedPort();
  struct Case {
    std::string url;
    std::string want;  // the whole message ends with this
    int errno_want;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + std::to_string(closed) + "/v2/",
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused", ECONNREFUSED},
      {wrongname.base() + "/v2/", "tls: failed to verify certificate: certificate is not valid for 127.0.0.1",
       0},
      {expired.base() + "/v2/", "tls: failed to verify certificate: certificate has expired", 0},
      {untrusted.base() + "/v2/",
       "tls: failed to verify certificate: certificate signed by unknown authority", 0},
      {"auth.test/token", "unsupported protocol scheme \"\"", 0},
      {"ftp://auth.test/token", "unsupported protocol scheme \"ftp\"", 0},
  };
  for (const auto& c : cases) {
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      auto [resp, err] = get(client, c.url);
      ASSERT_TRUE(err) << c.url;
      EXPECT_THAT(err.Message(), StartsWith("Get \"" + c.url + "\": ")) << c.url;
      EXPECT_THAT(err.Message(), HasSubstr(c.want)) << c.url;
      EXPECT_TRUE(err.IsNetworkKind()) << c.url;
      EXPECT_EQ(err.Errno(), c.errno_want) << c.url;
      EXPECT_EQ(resp.StatusCode, 0);
    }
  }
}

// A certificate that names its host only in its Common Name, without a
// subjectAltName, is refused by both setups as the clients that pull refuse
// it, before anything is sent; the error says so, and a Common Name that
// does not name the host either is no match.
TEST(HTTPClientTest, CertificateWithOnlyACommonNameIsRefused) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server("cnonly");  // CN=localhost, no subjectAltName
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"https://localhost:" + port + "/v2/",
       "tls: failed to verify certificate: certificate names localhost only in its Common Name and has no "
       "subjectAltName"},
      {"https://127.0.0.1:" + port + "/v2/",
       "tls: failed to verify certificate: certificate is not valid for 127.0.0.1 (no subject name matches; "
       "it has no subjectAltName)"},
  };
  for (const auto& c : cases) {
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      auto [resp, err] = get(client, c.url);
      ASSERT_TRUE(err) << c.url;
      EXPECT_EQ(err.Message(), "Get \"" + c.url + "\": " + c.want);
      EXPECT_TRUE(err.IsNetworkKind());
      EXPECT_EQ(resp.StatusCode, 0);
    }
  }
  EXPECT_TRUE(server.Log().empty());
}

TEST(HTTPClientTest, SilentServerTimesOutWaitingForTheHandshake) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::SilentListener silent;
  const auto start = std::chrono::steady_clock::now();
  auto [resp, err] = get(HTTPClient::Fresh(std::chrono::milliseconds(300), false),
                         "https://127.0.0.1:" + std::to_string(silent.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("timeout"));
  EXPECT_TRUE(err.IsTimeout());
  EXPECT_TRUE(err.IsNetworkKind());
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(HTTPClientTest, TrustComesFromSSLCertFile) {
  HTTPSFixture server;
  {
    // Without the test CA the fixture's certificate is not trusted.
    vantrel::testing::ScopedEnv env({{"SSL_CERT_FILE", vantrel::testing::CertDir() + "/rogue-ca.pem"},
                                     {"SSL_CERT_DIR", std::string("/nonexistent")}});
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.base() + "/");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("certificate signed by unknown authority"));
  }
  auto env = vantrel::testing::TrustTestCA();
  auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.base() + "/");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.StatusCode, 200);
}

TEST(HTTPClientTest, SharedSetupFollowsAtMostTenRedirects) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  HTTPClient client = HTTPClient::Shared(std::chrono::seconds(5));

  auto [req, build_err] = NewRequest(Context::Background(), "GET", server.base() + "/redirect/10");
  req.Header.Set("Authorization", "Bearer kept");
  bool arrived = false;
  auto [resp, err] = client.DoAndRead(req, &arrived);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(arrived);
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Body, "{\"token\": \"Bearer kept\"}");

  auto [resp11, err11] = get(client, server.base() + "/redirect/11");
  ASSERT_TRUE(err11);
  EXPECT_THAT(err11.Message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_TRUE(err11.IsNetworkKind());
}

TEST(HTTPClientTest, AuthorizationDroppedOnRedirectToAnotherHost) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  const std::string other = "https://localhost:" + std::to_string(server.port()) + "/redirect/0";
  auto [req, build_err] = NewRequest(Context::Background(), "GET", server.base() + "/goto?to=" + other);
  req.Header.Set("Authorization", "Basic c2VjcmV0");
  bool arrived = false;
  auto [resp, err] = HTTPClient::Shared(std::chrono::seconds(5)).DoAndRead(req, &arrived);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Body, "{\"token\": \"\"}");
}

TEST(HTTPClientTest, BodyLimit) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  HTTPClient client = HTTPClient::Shared(std::chrono::seconds(10));
  struct Case {
    std::string path;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"/token/limit", false}, {"/token/oversize", true}}) {
    auto [req, build_err] = NewRequest(Context::Background(), "GET", server.base() + c.path);
    bool arrived = false;
    auto [resp, err] = client.DoAndRead(req, &arrived);
    EXPECT_TRUE(arrived) << c.path;
    EXPECT_EQ(resp.StatusCode, 200) << c.path;
    if (c.fails) {
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err.Message(), "response body exceeds 4 MiB");
      EXPECT_LE(resp.Body.size(), kMaxResponseBody);
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(resp.Body.size(), kMaxResponseBody);
    }
  }
}

TEST(HTTPClientTest, SharedSetupUsesTheEnvironmentProxy) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  vantrel::testing::ProxyFixture proxy;
  {
    vantrel::testing::ScopedEnv with_proxy({{"HTTPS_PROXY", proxy.url()}});
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.namedBase() + "/v2/");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.StatusCode, 401);
  }
  ASSERT_EQ(proxy.Log().size(), 1u);
  EXPECT_THAT(proxy.Log()[0], StartsWith("CONNECT " + server.namedHost() + " "));
  {
    vantrel::testing::ScopedEnv bypass({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "registry.localhost"}});
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.namedBase() + "/v2/");
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(proxy.Log().size(), 1u);
}

// This machine is never reached through a proxy, whatever NO_PROXY says:
// "localhost" at any port and the loopback addresses go direct, as they do
// for the clients that pull images. A proxy that refuses every CONNECT
// stands in for a company proxy that cannot reach the machine's registry.
TEST(HTTPClientTest, ThisMachineIsReachedDirectly) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  vantrel::testing::ProxyFixture proxy("refuse-407");
  const std::string port = std::to_string(server.port());
  vantrel::testing::ScopedEnv with_proxy(
      {{"HTTPS_PROXY", proxy.url()}, {"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "other.test"}});
  for (const std::string& url : {server.base() + "/v2/", "https://localhost:" + port + "/v2/",
                                 "https://LOCALHOST:" + port + "/v2/", "https://[::1]:" + port + "/v2/"}) {
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), url);
    // The fixture listens on 127.0.0.1 only: [::1] is refused, directly.
    if (url.find("[::1]") != std::string::npos) {
      ASSERT_TRUE(err) << url;
      EXPECT_THAT(err.Message(), HasSubstr(": dial tcp [::1]:" + port + ": connect: connection refused"));
      continue;
    }
    ASSERT_FALSE(err) << url << ": " << err.Message();
    EXPECT_EQ(resp.StatusCode, 401) << url;
  }
  EXPECT_TRUE(proxy.Log().empty());
  // A name under "localhost" is another host to the proxy choice.
  auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.namedBase() + "/v2/");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("received http code 407 from proxy"));
  EXPECT_EQ(proxy.Log().size(), 1u);
}

// When every address of a host fails, each is named with its own error. In
// a world of the test's own, reg.test has an IPv6 address on a link where
// nobody answers (the attempt fails after the neighbour lookup, with "no
// route to host") and 127.0.0.1, where nothing listens (refused at once).
// libcurl keeps only the last failure's error number, which is not the
// error of the last address it tried.
TEST(HTTPClientWorldTest, EachAddressIsNamedWithItsOwnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network and mount namespace of its own";
  vantrel::testing::TempDir dir;
  std::ofstream(dir.path() + "/hosts") << "fd00:5::2 reg.test reg6.test\n127.0.0.1 reg.test\n";
  std::ofstream(dir.path() + "/nsswitch.conf") << "hosts: files\n";
  std::ofstream(dir.path() + "/resolv.conf") << "nameserver 127.0.0.1\n";
  const std::string unreachable = "[fd00:5::2]:443: connect: no route to host";
  const std::string refused = "127.0.0.1:443: connect: connection refused";
  struct Case {
    std::string host;
    std::set<std::string> want;  // the reason after the request's name, in either order of trying
    std::set<int> errno_want;
  };
  const std::vector<Case> cases = {
      {"reg.test",
       {"dial tcp " + refused + " (also tried " + unreachable + ")",
        "dial tcp " + unreachable + " (also tried " + refused + ")"},
       {ECONNREFUSED, EHOSTUNREACH}},
      {"reg6.test", {"dial tcp " + unreachable}, {EHOSTUNREACH}},
  };
  const std::vector<std::string> lines =
      vantrel::testing::RunInOwnResolverWorld(dir.path(), [&](const auto& say) {
        if (std::system("ip link add vtnet0 type veth peer name vtnet1 && "
                        "ip -6 addr add fd00:5::1/64 dev vtnet0 nodad && "
                        "ip link set vtnet0 up && ip link set vtnet1 up") != 0) {
          say("SKIP no veth device");
          return;
        }
        for (const auto& c : cases) {
          auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(30)), "https://" + c.host + "/v2/");
          say(std::to_string(err.Errno()) + " " + err.Message());
        }
      });
  VANTREL_ASSERT_WORLD_RAN(lines);
  const std::string out = vantrel::testing::JoinedLines(lines);
  ASSERT_EQ(lines.size(), cases.size()) << out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string prefix = "Get \"https://" + c.host + "/v2/\": ";
    const std::size_t blank = lines[i].find(' ');
    const std::string message = lines[i].substr(blank + 1);
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_EQ(c.want.count(message.substr(prefix.size())), 1u) << message;
    // The error number kept is the named address's.
    const int kept = std::atoi(lines[i].substr(0, blank).c_str());
    EXPECT_EQ(c.errno_want.count(kept), 1u) << message;
    EXPECT_EQ(message.find(kept == ECONNREFUSED ? "dial tcp " + refused : "dial tcp " + unreachable),
              prefix.size())
        << message;
  }
}

// A proxy URL without a port is reached at its scheme's port (80 for http,
// 443 for https, 1080 for SOCKS), and a failure names the port used. In a
// world of the test's own, where those ports of 127.0.0.1 are free.
TEST(HTTPClientWorldTest, ProxyWithoutAPortUsesItsSchemesPort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network and mount namespace of its own";
  vantrel::testing::TempDir dir;
  std::ofstream(dir.path() + "/hosts") << "127.0.0.1 localhost\n";
  std::ofstream(dir.path() + "/nsswitch.conf") << "hosts: files\n";
  std::ofstream(dir.path() + "/resolv.conf") << "nameserver 127.0.0.1\n";
  struct Case {
    std::string proxy;
    int port;  // where the connection arrives
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1", 80},      {"127.0.0.1", 80},
      {"HTTP://127.0.0.1", 80},      {"https://127.0.0.1", 443},
      {"socks5h://127.0.0.1", 1080}, {"http://127.0.0.1:443", 443},
  };
  const std::vector<int> ports = {80, 443, 1080};
  const std::vector<std::string> lines =
      vantrel::testing::RunInOwnResolverWorld(dir.path(), [&](const auto& say) {
        // Each listener takes a connection and closes it at once.
        std::vector<int> listeners;
        for (int port : ports) {
          const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<uint16_t>(port));
          if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
            say("SKIP cannot listen on port " + std::to_string(port));
            return;
          }
          listeners.push_back(s);
        }
        std::mutex mu;
        std::condition_variable arrival;
        std::vector<int> arrived;
        std::atomic<bool> stop{false};
        std::thread acceptor([&] {
          while (!stop) {
            std::vector<pollfd> p;
            for (int s : listeners) p.push_back({s, POLLIN, 0});
            if (poll(p.data(), p.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < p.size(); ++i) {
              if ((p[i].revents & POLLIN) == 0) continue;
              const int c = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
              if (c < 0) continue;
              close(c);
              std::lock_guard<std::mutex> lock(mu);
              arrived.push_back(ports[i]);
              arrival.notify_all();
            }
          }
        });
        for (const auto& c : cases) {
          vantrel::testing::ScopedEnv with_proxy({{"HTTPS_PROXY", c.proxy}});
          auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(10)), "https://registry.test/v2/");
          // The request can end before the acceptor has taken the
          // connection from the queue: wait for it (bounded).
          std::unique_lock<std::mutex> lock(mu);
          arrival.wait_for(lock, std::chrono::seconds(20), [&] { return !arrived.empty(); });
          std::string line = c.proxy + " ->";
          for (int port : arrived) line += " " + std::to_string(port);
          arrived.clear();
          say(line);
        }
        stop = true;
        acceptor.join();
        for (int s : listeners) close(s);
        // Nothing listens now: the failure names the port that was tried.
        vantrel::testing::ScopedEnv with_proxy({{"HTTPS_PROXY", "http://127.0.0.1"}});
        auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(10)), "https://registry.test/v2/");
        say(err.Message());
      });
  VANTREL_ASSERT_WORLD_RAN(lines);
  const std::string out = vantrel::testing::JoinedLines(lines);
  ASSERT_EQ(lines.size(), cases.size() + 1) << out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].proxy + " -> " + std::to_string(cases[i].port));
  }
  EXPECT_EQ(
      lines.back(),
      "Get \"https://registry.test/v2/\": proxyconnect dial tcp 127.0.0.1:80: connect: connection refused");
}

// TLS to an https proxy that fails verification is named as the proxy's
// failure, with the reason from the proxy's verification and the proxy's
// name; the registry's own certificate (good here) is never blamed.
TEST(HTTPClientTest, HTTPSProxyCertificateIsNamedAsTheProxys) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  struct Case {
    std::string cert, url, want;  // want: the message after the request's name
  };
  const std::string failed = ": proxyconnect tcp: tls: failed to verify certificate: ";
  const std::string https_url = server.namedBase() + "/v2/";
  const std::string http_url = "http://" + server.namedHost() + "/token";
  const std::vector<Case> cases = {
      {"untrusted", https_url,
       failed + "certificate signed by unknown authority (unable to get local issuer certificate)"},
      {"expired", https_url, failed + "certificate has expired"},
      {"wrongname", https_url, failed + "certificate is not valid for localhost (no subject name matches)"},
      {"cnonly", https_url,
       failed + "certificate names localhost only in its Common Name and has no subjectAltName"},
      {"untrusted", http_url,
       failed + "certificate signed by unknown authority (unable to get local issuer certificate)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.url);
    HTTPSFixture proxy(c.cert);
    const std::string proxy_url = "https://localhost:" + std::to_string(proxy.port());
    vantrel::testing::ScopedEnv with_proxy({{"HTTPS_PROXY", proxy_url}, {"HTTP_PROXY", proxy_url}});
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), c.url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Get \"" + c.url + "\"" + c.want);
    EXPECT_TRUE(err.IsNetworkKind());
    EXPECT_TRUE(server.Log().empty());
  }
}

// A libcurl call that fails is carried to the request's result, named, and
// nothing is sent: no transfer handle, no shared connection pool, or a
// header that could not be added (a request without its Authorization
// header is another request).
TEST(HTTPClientTest, FailedLibcurlCallsFailTheRequest) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  internal::LibcurlCalls& calls = internal::Libcurl();
  struct Restore {
    internal::LibcurlCalls& calls;
    ~Restore() {
      calls.easy_init = &curl_easy_init;
      calls.share_init = &curl_share_init;
      calls.slist_append = &curl_slist_append;
    }
  } restore{calls};
  const std::string url = server.base() + "/redirect/0";
  const std::string name = "Get \"" + url + "\": ";

  calls.easy_init = +[]() -> CURL* { return nullptr; };
  for (HTTPClient client :
       {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
    auto [resp, err] = get(client, url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), name + "libcurl could not make a transfer handle (curl_easy_init failed)");
  }
  calls.easy_init = &curl_easy_init;

  // The shared setup needs its pool; the fresh one has none. The pool that
  // could not be made is tried again by the next request.
  EmptySharedPoolForTesting();
  calls.share_init = +[]() -> CURLSH* { return nullptr; };
  {
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              name + "libcurl could not make the shared connection pool (curl_share_init failed)");
    EXPECT_TRUE(server.Log().empty());
  }
  {
    auto [resp, err] = get(HTTPClient::Fresh(std::chrono::seconds(5), false), url);
    EXPECT_FALSE(err) << err.Message();
  }
  calls.share_init = &curl_share_init;
  {
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), url);
    EXPECT_FALSE(err) << err.Message();
  }
  const std::size_t logged = server.Log().size();

  // The list refuses the Authorization line only.
  calls.slist_append = +[](curl_slist* list, const char* line) -> curl_slist* {
    if (std::string(line).rfind("Authorization", 0) == 0) return nullptr;
    return curl_slist_append(list, line);
  };
  auto [req, build_err] = NewRequest(Context::Background(), "GET", url);
  req.Header.Set("Authorization", "Basic c2VjcmV0");
  bool arrived = false;
  auto [resp, err] = HTTPClient::Shared(std::chrono::seconds(5)).DoAndRead(req, &arrived);
  EXPECT_FALSE(arrived);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            name + "libcurl could not add to a list of the request (curl_slist_append failed)");
  EXPECT_EQ(server.Log().size(), logged);
}

// Sends one request in each setup after making libcurl's process-wide
// set-up fail, and writes each error to standard error.
void requestsAfterAFailedSetUp() {
  internal::Libcurl().global_init = +[](long) { return CURLE_FAILED_INIT; };
  for (HTTPClient client :
       {HTTPClient::Shared(std::chrono::seconds(1)), HTTPClient::Fresh(std::chrono::seconds(1), false)}) {
    auto [req, build_err] = NewRequest(Context::Background(), "GET", "https://127.0.0.1:1/v2/");
    auto [resp, err] = client.Do(req);
    std::fprintf(stderr, "[%s]\n", err.Message().c_str());
  }
  std::exit(0);
}

// libcurl's process-wide set-up runs once; when it fails, every request
// fails with its reason. Run in a process of its own, where the set-up has
// not yet run.
TEST(HTTPClientDeathTest, FailedGlobalSetUpFailsEveryRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string said =
      "\\[Get \"https://127.0.0.1:1/v2/\": libcurl could not be set up: failed initialization\\]\n";
  EXPECT_EXIT(requestsAfterAFailedSetUp(), ::testing::ExitedWithCode(0), said + said);
}

// The shared setup serves one thread at a time. Two requests on two threads
// at once, both held by a server that never answers, end the process with a
// message naming the rule, whichever of them comes second.
TEST(HTTPClientDeathTest, SharedSetupOnTwoThreadsAtOnceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vantrel::testing::CertDir();  // made here, so that the child that dies uses it
  EXPECT_DEATH(
      {
        auto env = vantrel::testing::TrustTestCA();
        vantrel::testing::SilentListener silent;
        const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/v2/";
        const auto limit = std::chrono::seconds(60);
        std::thread first([&] { get(HTTPClient::Shared(limit), url); });
        get(HTTPClient::Shared(limit), url);
        first.join();
      },
      "the shared HTTP setup was used by two threads at once");
}

}  // namespace
}  // namespace vantrel::actions
