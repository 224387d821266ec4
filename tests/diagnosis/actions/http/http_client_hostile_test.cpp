// The HTTPS client against peers that stall, reset, stream without end or
// send what must not be sent on: loopback servers and proxies only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "diagnosis/actions/auth.h"
#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/actions/http/http_client_testing.h"
#include "diagnosis/actions/probe.h"
#include "diagnosis/actions/registry.h"
#include "diagnosis/core/stdio_testing.h"
#include "support/https_fixture.h"

namespace vantrel::actions {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using vantrel::testing::HTTPSFixture;
using vantrel::testing::ProxyFixture;
using vantrel::testing::ScopedEnv;
using vantrel::testing::Script;
using Clock = std::chrono::steady_clock;

std::pair<HTTPResponse, core::Error> get(const HTTPClient& client, const std::string& url,
                                         bool read = false) {
  auto [req, err] = NewRequest(Context::Background(), "GET", url);
  EXPECT_FALSE(err) << err.Message();
  if (!read) return client.Do(req);
  bool arrived = false;
  return client.DoAndRead(req, &arrived);
}

// A server that accepts TCP and never answers the ClientHello: the probe
// (fresh client), the /v2/ check and the token request (shared client) all
// name a TLS handshake time-out, of the network kind.
TEST(HostilePeerTest, StalledHandshakeIsATLSTimeout) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::SilentListener silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.port());
  // Long enough that a busy machine still connects within it.
  const auto limit = std::chrono::milliseconds(2000);

  ProbeResult probe = ProbeHTTPS(Context::Background(), host, {limit, false, {}});
  ASSERT_TRUE(probe.Err);
  EXPECT_EQ(probe.Err.Message(), "Get \"https://" + host + "\": tls: handshake timeout");
  EXPECT_TRUE(probe.Err.IsTimeout());
  EXPECT_TRUE(IsNetworkError(probe.Err));

  auto [resp, err] = get(HTTPClient::Shared(limit), "https://" + host + "/v2/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Get \"https://" + host + "/v2/\": tls: handshake timeout");
  EXPECT_TRUE(err.IsTimeout());

  auto [token_resp, token_err] = get(HTTPClient::Shared(limit), "https://" + host + "/token?x=1", true);
  ASSERT_TRUE(token_err);
  EXPECT_THAT(token_err.Message(), EndsWith(": tls: handshake timeout"));
  EXPECT_TRUE(IsNetworkError(token_err));
}

// A server that resets the connection while the client waits for the
// response: the reset is named and ECONNRESET stays in the chain. One that
// closes the connection cleanly instead is told apart.
TEST(HostilePeerTest, ResetAndCleanCloseAreToldApart) {
  auto env = vantrel::testing::TrustTestCA();
  Script script;
  script["/reset"].Action = "reset";
  script["/close"].Action = "close";
  HTTPSFixture server(script);
  struct Case {
    std::string path;
    std::string want;  // the message ends with this
    int errno_want;
  };
  const std::vector<Case> cases = {
      {"/reset", "read: connection reset by peer", ECONNRESET},
      {"/close", ": EOF (the server closed the connection without a response)", 0},
  };
  for (const auto& c : cases) {
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      auto [resp, err] = get(client, server.base() + c.path);
      ASSERT_TRUE(err) << c.path;
      EXPECT_THAT(err.Message(), EndsWith(c.want));
      EXPECT_EQ(err.Errno(), c.errno_want) << c.path;
      EXPECT_TRUE(IsNetworkError(err)) << c.path;
    }
  }
}

// A request on a pooled connection whose answer never comes: the time-out
// is one of awaiting the response, not of dialling. The first request has
// all the time it needs; the server sends no session tickets, so nothing
// arrives on the idle connection that could keep it from being reused.
TEST(HostilePeerTest, TimeoutOnAReusedConnection) {
  auto env = vantrel::testing::TrustTestCA();
  Script script;
  script["/silent"].Action = "silent";
  HTTPSFixture server("good", false, "", script, /*session_tickets=*/false);
  auto [first, first_err] = get(HTTPClient::Shared(std::chrono::seconds(30)), server.base() + "/v2/");
  ASSERT_FALSE(first_err) << first_err.Message();
  const auto limit = std::chrono::milliseconds(1500);
  auto [resp, err] = get(HTTPClient::Shared(limit), server.base() + "/silent");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Get \"" + server.base() + "/silent\": timeout awaiting response headers");
  EXPECT_TRUE(err.IsTimeout());
  ASSERT_EQ(server.Log().size(), 2u);
  EXPECT_EQ(vantrel::testing::ClientPort(server.Log()[0]), vantrel::testing::ClientPort(server.Log()[1]))
      << "the second request went on the first one's connection";
}

// A server that floods the HTTP/2 session with PING or SETTINGS frames and
// never reads the acknowledgements: libcurl ends the session, and the text
// names the HTTP/2 protocol error rather than a bare "write: ". The limit is far
// beyond what the flood takes even on a busy machine; the server floods for
// longer still, so only the flood can end the request early.
TEST(HostilePeerTest, HTTP2FloodIsNamed) {
  auto env = vantrel::testing::TrustTestCA();
  const auto limit = std::chrono::seconds(60);
  for (const std::string frames : {"ping", "settings"}) {
    // A pool of its own for each flood: the connection that the last one
    // broke stays pooled, and libcurl's check of it (reset when its server
    // goes) would write into this request's error buffer first.
    EmptySharedPoolForTesting();
    vantrel::testing::H2FloodFixture server(frames);
    const auto start = Clock::now();
    auto [resp, err] = get(HTTPClient::Shared(limit), server.base() + "/v2/");
    ASSERT_TRUE(err) << frames;
    EXPECT_EQ(err.Message(), "Get \"" + server.base() +
                                 "/v2/\": write: http2: the session ended in a protocol error (such as a "
                                 "flood of SETTINGS or PING frames from the server)")
        << frames;
    EXPECT_FALSE(err.IsTimeout()) << frames;
    EXPECT_TRUE(IsNetworkError(err)) << frames;
    EXPECT_LT(Clock::now() - start, limit) << frames << ": ended by the flood, not the limit";
  }
}

// An HTTP/2 front that ends connections with GOAWAY, as load balancers do
// after a number of requests or during a reload. A request that the GOAWAY
// left unprocessed, with nothing of an answer arrived, is sent once more on
// a new connection (a new one, or a pooled one that has just been told to go
// away), and only once; a request that the server may have processed (its
// stream within the GOAWAY's last one), or whose answer had begun, is never
// sent again.
TEST(HostilePeerTest, RequestRefusedByGoawayIsSentOnceMore) {
  auto env = vantrel::testing::TrustTestCA();
  struct Case {
    std::string mode;
    int gets;                           // requests made one after the other on the shared setup
    std::string want_err;               // how the last request's error ends ("" for none)
    std::size_t requests, connections;  // what the server received
  };
  const std::string refused =
      "/v2/\": http2: the server ended the connection with GOAWAY before answering the request";
  const std::vector<Case> cases = {
      {"refuse-first", 1, "", 2, 2},
      {"refuse-second", 2, "", 3, 2},
      {"refuse-all", 1, refused + " (it was sent again on a new connection and refused again)", 2, 2},
      {"processed", 1, refused, 1, 1},
      {"begun", 1, "unexpected end of response body (error in the http2 framing layer)", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EmptySharedPoolForTesting();
    vantrel::testing::H2GoawayFixture server(c.mode);
    const std::string url = server.base() + "/v2/";
    HTTPResponse resp;
    core::Error err;
    for (int i = 0; i < c.gets; ++i) {
      std::tie(resp, err) = get(HTTPClient::Shared(std::chrono::seconds(10)), url, /*read=*/true);
      if (i + 1 < c.gets) {
        EXPECT_FALSE(err) << err.Message();
      }
    }
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(resp.StatusCode, 200);
      EXPECT_EQ(resp.Body, "ok");
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), EndsWith(c.want_err));
      EXPECT_TRUE(IsNetworkError(err));
    }
    EXPECT_EQ(server.Requests(), c.requests);
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

// Peers that end a request in ways that each have a name of their own:
// the text gives the cause, never an error number the system did not give,
// and each is a network error.
TEST(HostilePeerTest, FailuresNamedByTheirCause) {
  auto env = vantrel::testing::TrustTestCA();
  using vantrel::testing::TLSPeerFixture;
  Script script;
  script["/v2/"] = {
      401, {{"WWW-Authenticate", "Bearer realm=\"" + std::string(120 * 1024, 'r') + "\""}}, "{}", ""};
  HTTPSFixture big_header(script);
  TLSPeerFixture client_cert_12("client-cert-12");
  TLSPeerFixture client_cert_13("client-cert-13");
  TLSPeerFixture h1_over_h2("h1-over-h2");
  ProxyFixture refusing_proxy("refuse-407");
  struct Case {
    std::string name;
    std::string url;
    std::string proxy;
    bool fresh_too;    // the probe's client (HTTP/1.1 only) fails the same way
    std::string want;  // the message ends with this
  };
  const std::vector<Case> cases = {
      {"client certificate required, TLS 1.2: alert, then reset", client_cert_12.base() + "/v2/", "", true,
       ": remote error: tls: handshake failure"},
      {"client certificate required, TLS 1.3", client_cert_13.base() + "/v2/", "", true,
       ": remote error: tls: certificate required"},
      {"h2 agreed, HTTP/1.1 spoken", h1_over_h2.base() + "/v2/", "", false,
       ": http2: the session ended in a protocol error before a response (such as an answer in HTTP/1.1 "
       "after agreeing on h2 by ALPN)"},
      {"a 120 KiB header", big_header.base() + "/v2/", "", true,
       ": server response headers exceeded 102400 bytes; aborted"},
      {"proxy refuses CONNECT", "https://registry.test/v2/", refusing_proxy.url(), false,
       ": proxyconnect: received http code 407 from proxy after connect"},
  };
  for (const auto& c : cases) {
    ScopedEnv with_proxy("HTTPS_PROXY", c.proxy.empty() ? std::nullopt : std::optional<std::string>(c.proxy));
    std::vector<HTTPClient> clients = {HTTPClient::Shared(std::chrono::seconds(30))};
    if (c.fresh_too) clients.push_back(HTTPClient::Fresh(std::chrono::seconds(30), false));
    for (const HTTPClient& client : clients) {
      auto [resp, err] = get(client, c.url);
      ASSERT_TRUE(err) << c.name;
      EXPECT_THAT(err.Message(), EndsWith(c.want)) << c.name;
      EXPECT_EQ(err.Errno(), 0) << c.name;
      EXPECT_FALSE(err.IsTimeout()) << c.name;
      EXPECT_TRUE(IsNetworkError(err)) << c.name;
    }
  }
}

// A proxy that answers CONNECT with a 407 whose body never ends: the
// request's own limit holds. One that answers 200 and then goes silent:
// the time-out says the tunnel was up.
TEST(HostilePeerTest, ProxiesCannotHoldARequest) {
  auto env = vantrel::testing::TrustTestCA();
  struct Case {
    std::string mode;
    std::string want;  // the message ends with this
  };
  const std::vector<Case> cases = {
      {"endless-407", "proxyconnect tcp: timeout reading the proxy's 407 response to CONNECT"},
      {"silent-200", "tls: handshake timeout after the proxy tunnel was established"},
  };
  for (const auto& c : cases) {
    ProxyFixture proxy(c.mode);
    ScopedEnv with_proxy({{"HTTPS_PROXY", proxy.url()}});
    const auto limit = std::chrono::milliseconds(2000);
    const auto start = Clock::now();
    auto [resp, err] = get(HTTPClient::Shared(limit), "https://registry.test/v2/");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(err) << c.mode;
    EXPECT_THAT(err.Message(), EndsWith(c.want)) << c.mode;
    EXPECT_TRUE(err.IsTimeout()) << c.mode;
    EXPECT_TRUE(IsNetworkError(err)) << c.mode;
    EXPECT_LT(took, 2 * limit) << c.mode;
  }
}

// A proxy setting that does not parse, or names a scheme that cannot be
// used, fails the request before anything is tried, and its password
// appears nowhere.
TEST(HostilePeerTest, BadProxySettingIsNamedWithoutItsPassword) {
  auto env = vantrel::testing::TrustTestCA();
  struct Case {
    std::string proxy;
    std::string want;  // the message ends with this
  };
  const std::vector<Case> cases = {
      {"http://alice:s3cret@proxy.test:99999",
       "invalid proxy URL http://proxy.test:99999: port out of range"},
      {"http://u:s3cret@[bad", "invalid proxy URL http://[bad: bad ipv6 address"},
      {"socks9://u:s3cret@127.0.0.1:1",
       "invalid proxy URL socks9://127.0.0.1:1: unsupported proxy scheme \"socks9\""},
      {"u:s3cret@proxy.test:99999", "invalid proxy URL http://proxy.test:99999: port out of range"},
  };
  for (const auto& c : cases) {
    ScopedEnv with_proxy({{"HTTPS_PROXY", c.proxy}});
    auto [v2, v2_err] = get(HTTPClient::Shared(std::chrono::seconds(2)), "https://registry.test/v2/");
    ASSERT_TRUE(v2_err) << c.proxy;
    EXPECT_EQ(v2_err.Message(), "Get \"https://registry.test/v2/\": " + c.want);
    auto [token, status, token_err] = sendTokenRequest("https://auth.test/token", std::nullopt);
    ASSERT_TRUE(token_err) << c.proxy;
    EXPECT_THAT(token_err.Message(), EndsWith(c.want));
    EXPECT_TRUE(IsNetworkError(token_err)) << "the token step names it, like any failure before a response";
    for (const std::string& text : {v2_err.Message(), token_err.Message()}) {
      EXPECT_THAT(text, Not(HasSubstr("s3cret")));
      EXPECT_THAT(text, Not(HasSubstr("lookup")));
    }
  }
}

// A token that holds CR, LF or NUL never reaches the registry: no request is
// sent with it, and its check fails with a message that says why. Both the
// anonymous token and the one obtained with credentials go this way.
TEST(HostilePeerTest, TokenThatWouldInjectHeadersIsNotSent) {
  auto env = vantrel::testing::TrustTestCA();
  Script script;
  script["/token/inject"].Body = R"({"token":"abc\r\nX-Injected: yes\r\nHost: other.test"})";
  script["/token/nul"].Body = R"({"token":"a\u0000b.c"})";
  HTTPSFixture server(script);
  struct Case {
    std::string path;
    std::optional<BasicAuthCredentials> creds;
    std::string repository;
  };
  const std::vector<Case> cases = {
      {"/token/inject", std::nullopt, "a/b"},
      {"/token/inject", BasicAuthCredentials{"user", "pw"}, "a/b"},
      {"/token/nul", std::nullopt, "a/b"},
      {"/token/nul", BasicAuthCredentials{"user", "pw"}, ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.Log().size();
    auto [token, status, err] = sendTokenRequest(server.base() + c.path, c.creds);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(status, 200);
    TokenValidationResult v =
        NewRegistryClient().ValidateToken(Context::Background(), server.host(), c.repository, "", token);
    EXPECT_FALSE(v.Valid) << c.path;
    EXPECT_EQ(v.Status, 0) << c.path;
    EXPECT_EQ(
        v.Message,
        "Token validation failed: the token was not sent: the value of header \"Authorization\" holds a "
        "CR, LF or NUL character")
        << c.path;
    EXPECT_THAT(v.Error, HasSubstr("refusing to send the request")) << c.path;
    // Only the token request reached the server.
    const std::vector<std::string> heads = server.RawHeads();
    ASSERT_EQ(heads.size(), before + 1) << c.path;
    for (const auto& head : heads) {
      EXPECT_THAT(head, Not(HasSubstr("X-Injected"))) << c.path;
      EXPECT_THAT(head, Not(HasSubstr("other.test"))) << c.path;
    }
  }
}

// User information in a URL the client follows is never sent: no Basic
// Authorization is built from it, and it is not shown.
TEST(HostilePeerTest, UserInformationInARedirectIsNotSent) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  const std::string target = "https://x:y@127.0.0.1:" + std::to_string(server.port()) + "/redirect/0";
  auto [resp, err] =
      get(HTTPClient::Shared(std::chrono::seconds(5)), server.base() + "/goto?to=" + target, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.Body, "{\"token\": \"\"}");
  EXPECT_EQ(resp.URL, server.base() + "/redirect/0");
  const std::vector<std::string> heads = server.RawHeads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[1], Not(HasSubstr("Authorization")));
}

// A Location that does not parse is named, without user information.
TEST(HostilePeerTest, LocationThatDoesNotParse) {
  auto env = vantrel::testing::TrustTestCA();
  Script script;
  script["/badloc"] = {302, {{"Location", "https://u:s3cret@[bad"}}, "", ""};
  HTTPSFixture server(script);
  auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.base() + "/badloc");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "Get \"" + server.base() + "/badloc\": failed to parse Location header \"https://[bad\"");
  EXPECT_TRUE(err.IsNetworkKind());
}

// An exchange that ends on an interim (1xx) answer, such as a switch of
// protocols that was never asked for, has no final status: every request
// fails and says so, whoever sends it. The server did answer, so this is no
// network failure: the token step fails as for any token service that
// answers wrongly, and names no host as unreachable.
TEST(HostilePeerTest, InterimAnswerAloneIsAFailure) {
  auto env = vantrel::testing::TrustTestCA();
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  Script script;
  for (const char* path : {"/", "/v2/", "/token/switch"}) script[path].Raw = switched;
  script["/early"].Raw = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  // Bytes after the switch: libcurl reads them as a body and reports success.
  script["/switch-and-talk"].Raw = switched + "hello";
  HTTPSFixture server(script);
  const std::string said101 = ": the server answered 101 Switching Protocols and no final response";

  struct Case {
    std::string path, want;  // the message after the request's name
  };
  const std::vector<Case> cases = {
      {"/v2/", said101},
      {"/switch-and-talk", said101},
      {"/early", ": the server answered 103 Early Hints and no final response"},
  };
  for (const auto& c : cases) {
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      for (bool read : {false, true}) {
        SCOPED_TRACE(c.path + (read ? " with its body" : ""));
        auto [resp, err] = get(client, server.base() + c.path, read);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), "Get \"" + server.base() + c.path + "\"" + c.want);
        EXPECT_FALSE(IsNetworkError(err));
        EXPECT_EQ(resp.StatusCode, 0);
      }
    }
  }

  ProbeResult probe = ProbeHTTPS(Context::Background(), server.host(), {std::chrono::seconds(5), false, {}});
  EXPECT_FALSE(probe.Reached);
  EXPECT_EQ(probe.Status, 0);
  ASSERT_TRUE(probe.Err);
  EXPECT_EQ(probe.Err.Message(), "Get \"" + server.base() + "\"" + said101);

  V2CheckResult v2 = NewRegistryClient().CheckV2Endpoint(Context::Background(), server.host());
  EXPECT_FALSE(v2.Reached);
  EXPECT_EQ(v2.Status, 0);
  ASSERT_TRUE(v2.Err);
  EXPECT_THAT(v2.Err.Message(), EndsWith(said101));

  std::ostringstream out;
  core::ScopedStdio io(&out, nullptr);
  for (const BasicAuthCredentials& creds :
       {BasicAuthCredentials{}, BasicAuthCredentials{"alice", "s3cret"}}) {
    TokenAnswer token = RequestToken({server.base() + "/token/switch", "", ""}, creds);
    EXPECT_EQ(token.Token, "");
    EXPECT_EQ(token.Status, 0);
    ASSERT_TRUE(token.Err);
    EXPECT_EQ(token.Err.Message(), "Get \"" + server.base() + "/token/switch\"" + said101);
    EXPECT_FALSE(IsNetworkError(token.Err));
  }
}

// A registry's challenge read as the token step reads it: the /v2/ answer's
// WWW-Authenticate, then a token request with credentials to the realm it
// names. A folded line continues the field above it, so a challenge folded
// into another field never names a token service, and one folded before
// its service keeps it. The decoy token service must receive nothing.
TEST(HostilePeerTest, FoldedHeaderLinesAreJoined) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture decoy;
  const std::string decoy_challenge = "Bearer realm=\"" + decoy.base() + "/token/echo\"";
  struct Case {
    std::string name;
    std::string challenge_lines;  // the WWW-Authenticate part of the /v2/ answer
  };
  const std::vector<Case> cases = {
      {"a challenge folded into another field",
       "X-Note: a\r\n WWW-Authenticate: " + decoy_challenge +
           "\r\nWWW-Authenticate: Bearer realm=\"{BASE}/token/echo\",service=\"registry\"\r\n"},
      {"a challenge folded before its service",
       "WWW-Authenticate: Bearer realm=\"{BASE}/token/echo\",\r\n\tservice=\"registry\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script["/v2/"].Raw = "HTTP/1.1 401 Unauthorized\r\n" + c.challenge_lines + "Content-Length: 0\r\n\r\n";
    HTTPSFixture registry(script);

    V2CheckResult v2 = NewRegistryClient().CheckV2Endpoint(Context::Background(), registry.host());
    ASSERT_FALSE(v2.Err) << v2.Err.Message();
    EXPECT_EQ(v2.Status, 401);
    auto [challenge, parse_err] = ParseAuthHeader(v2.Challenge);
    ASSERT_FALSE(parse_err) << parse_err.Message();
    std::ostringstream out;
    core::ScopedStdio io(&out, nullptr);
    TokenAnswer token = RequestToken(challenge, {"alice", "s3cret"});
    ASSERT_FALSE(token.Err) << token.Err.Message();

    // "alice:s3cret" in Basic form went to the registry's own token service,
    // with the service it named.
    EXPECT_EQ(token.Token, "Basic YWxpY2U6czNjcmV0");
    const std::vector<std::string> heads = registry.RawHeads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_THAT(heads[1], ::testing::StartsWith("GET /token/echo?service=registry HTTP/1.1\r\n"));
    EXPECT_TRUE(decoy.Log().empty());
  }
}

}  // namespace
}  // namespace vantrel::actions
