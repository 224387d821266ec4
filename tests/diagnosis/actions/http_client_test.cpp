#include "diagnosis/actions/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "diagnosis/actions/https_fixture.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantrel::testing::HTTPSFixture;

TEST(ProxyForURLTest, ChoosesByScheme) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://r.test/v2/", ""},
      {"https upper", {{"HTTPS_PROXY", "http://p1:3128"}}, "https://r.test/v2/", "http://p1:3128"},
      {"https lower", {{"https_proxy", "http://p2:3128"}}, "https://r.test/v2/", "http://p2:3128"},
      {"upper wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://r.test/",
       "http://up:1"},
      {"empty upper falls to lower",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "https://r.test/",
       "http://low:1"},
      {"http proxy not used for https", {{"HTTP_PROXY", "http://p:1"}}, "https://r.test/", ""},
      {"http url",
       {{"HTTP_PROXY", "http://hp:8080"}, {"HTTPS_PROXY", "http://sp:1"}},
       "http://auth.test/token",
       "http://hp:8080"},
      {"http lower", {{"http_proxy", "http://hl:8080"}}, "http://auth.test/token", "http://hl:8080"},
      {"all_proxy ignored",
       {{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:2"}},
       "https://r.test/",
       ""},
      {"scheme added", {{"HTTPS_PROXY", "proxy.test:3128"}}, "https://r.test/", "http://proxy.test:3128"},
      {"no_proxy exact", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "r.test"}}, "https://r.test/", ""},
      {"no_proxy lower", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "r.test"}}, "https://r.test/", ""},
      {"no_proxy upper wins",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.test"}, {"no_proxy", "r.test"}},
       "https://r.test/",
       "http://p:1"},
      {"no_proxy subdomain", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "test"}}, "https://r.test/", ""},
      {"no_proxy not a suffix of a word",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "est"}},
       "https://r.test/",
       "http://p:1"},
      {"no_proxy dot matches sub only",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".r.test"}},
       "https://r.test/",
       "http://p:1"},
      {"no_proxy dot sub", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".r.test"}}, "https://a.r.test/", ""},
      {"no_proxy star dot",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.r.test"}},
       "https://a.r.test/",
       ""},
      {"no_proxy star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://r.test/", ""},
      {"no_proxy list with blanks",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test, R.TEST ,b"}},
       "https://r.test/",
       ""},
      {"no_proxy port match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "r.test:5000"}},
       "https://r.test:5000/",
       ""},
      {"no_proxy port mismatch",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "r.test:5000"}},
       "https://r.test/",
       "http://p:1"},
      {"no_proxy ip", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3/", ""},
      {"no_proxy cidr", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3/", ""},
      {"no_proxy cidr miss",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.1.2.3/",
       "http://p:1"},
      {"no_proxy ipv6",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::1"}},
       "https://[2001:db8::1]/",
       ""},
      {"no_proxy for other host",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.test"}},
       "https://r.test/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    auto getenv_fn = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(ProxyForURL(c.url, getenv_fn), c.want) << c.name;
  }
}

TEST(KeepAuthorizationOnRedirectTest, SameHostOrSubdomainAndNeverDownToHttp) {
  struct Case {
    std::string from, to;
    bool want;
    std::string from_scheme = "https", to_scheme = "https";
  };
  const std::vector<Case> cases = {
      {"r.test", "r.test", true},
      {"r.test", "R.TEST", true},
      {"r.test", "cdn.r.test", true},
      {"r.test", "evilr.test", false},
      {"r.test", "other.test", false},
      {"cdn.r.test", "r.test", false},
      {"127.0.0.1", "localhost", false},
      {"r.test", "r.test", false, "https", "http"},
      {"r.test", "cdn.r.test", false, "HTTPS", "http"},
      {"r.test", "r.test", true, "http", "https"},
      {"r.test", "r.test", true, "http", "http"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepAuthorizationOnRedirect(c.from_scheme, c.from, c.to_scheme, c.to), c.want)
        << c.from_scheme << "://" << c.from << " -> " << c.to_scheme << "://" << c.to;
  }
}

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
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.base() + "/v2/");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resp.StatusCode, 401);
  }
  ASSERT_EQ(proxy.Log().size(), 1u);
  EXPECT_THAT(proxy.Log()[0], StartsWith("CONNECT " + server.host() + " "));
  {
    vantrel::testing::ScopedEnv bypass({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}});
    auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.base() + "/v2/");
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(proxy.Log().size(), 1u);
}

}  // namespace
}  // namespace vantrel::actions
