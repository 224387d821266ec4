#include "diagnosis/actions/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

#include "diagnosis/actions/https_fixture.h"
#include "diagnosis/actions/useragent.h"
#include "diagnosis/core/stdio.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantrel::testing::HTTPSFixture;

TEST(ParseAuthHeaderTest, Table) {
  struct Case {
    std::string header;
    std::string realm, service, scope;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {R"(Bearer realm="https://auth.test/token",service="registry.test",scope="repository:a/b:pull")",
       "https://auth.test/token", "registry.test", "repository:a/b:pull", ""},
      {R"(Bearer Realm="https://Auth.Test/Token",SERVICE="Reg",Scope="Repository:A:pull")",
       "https://auth.test/token", "reg", "repository:a:pull", ""},
      {R"(Bearer realm="https://auth.test/token")", "https://auth.test/token", "", "", ""},
      {R"(Bearer service="s",realm="r")", "r", "s", "", ""},
      {R"(Bearer realm="r",service="unterminated)", "r", "", "", ""},
      {R"(Bearer realm="")", "", "", "", R"(no realm found in auth header: bearer realm="")"},
      {R"(Bearer realm="https://auth.test/token)", "", "", "",
       R"(no realm found in auth header: bearer realm="https://auth.test/token)"},
      {R"(Basic Realm = "x")", "", "", "", R"(no realm found in auth header: basic realm = "x")"},
      {"", "", "", "", "no realm found in auth header: "},
  };
  for (const auto& c : cases) {
    auto [challenge, err] = ParseAuthHeader(c.header);
    EXPECT_EQ(challenge.Realm, c.realm) << c.header;
    EXPECT_EQ(challenge.Service, c.service) << c.header;
    EXPECT_EQ(challenge.Scope, c.scope) << c.header;
    EXPECT_EQ(err.Message(), c.error) << c.header;
  }
}

TEST(BuildTokenURLTest, EscapesAndOrdersParameters) {
  struct Case {
    std::string realm, service, scope, want;
  };
  const std::vector<Case> cases = {
      {"R", "", "", "R"},
      {"R", "S", "repository:ns/app:pull", "R?scope=repository%3Ans%2Fapp%3Apull&service=S"},
      {"R", "", "repository:app:pull,push", "R?scope=repository%3Aapp%3Apull%2Cpush"},
      {"R", "a b~c-d_e.f", "", "R?service=a+b~c-d_e.f"},
      {"https://a.test/t?x=1", "s&t=u", "", "https://a.test/t?x=1?service=s%26t%3Du"},
      {"R", "\xc3\xa9", "", "R?service=%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildTokenURL(c.realm, c.service, c.scope), c.want) << c.want;
}

TEST(ParseTokenResponseTest, Table) {
  struct Case {
    std::string body;
    std::string token;
    std::string error_prefix;  // empty: success
  };
  const std::vector<Case> cases = {
      {R"({"token":"abc","access_token":"other"})", "abc", ""},
      {R"({"token":7,"access_token":"xyz"})", "xyz", ""},
      {R"({"access_token":"xyz"})", "xyz", ""},
      {R"({"token":""})", "", ""},
      {R"({"token":null,"access_token":""})", "", ""},
      {"{}", "", "no token found in response: {}"},
      {"null", "", "no token found in response: null"},
      {R"({"token":1})", "", R"(no token found in response: {"token":1})"},
      {"<html>", "", "failed to unmarshal token response: "},
      {"[1]", "", "failed to unmarshal token response: "},
      {"", "", "failed to unmarshal token response: "},
  };
  for (const auto& c : cases) {
    auto [token, err] = parseTokenResponse(c.body);
    EXPECT_EQ(token, c.token) << c.body;
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.error_prefix)) << c.body;
    }
  }
  auto [token, err] = parseTokenResponse("<html>");
  EXPECT_THAT(err.Message(), ::testing::EndsWith(", body: <html>"));
}

TEST(IsNetworkErrorTest, Table) {
  struct Case {
    const char* name;
    core::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"absent", core::Error(), false},
      {"plain", core::Error::New("token request failed with status 403: denied"), false},
      {"network kind", core::Error::Network("tls: failed to verify certificate"), true},
      {"network kind in the chain",
       core::Error::Wrap("failed to read response body: x", core::Error::Network("x", 0, true)), true},
      {"fragment no such host", core::Error::New("dial tcp: lookup h: No Such Host"), true},
      {"body holds timeout", core::Error::New("token request failed with status 504: gateway Timeout"), true},
      {"connection reset", core::Error::New("read: connection reset by peer"), true},
      {"broken pipe", core::Error::New("write: broken pipe"), true},
      {"deadline", core::Error::New("context deadline exceeded"), true},
      {"errno only", core::Error::Wrap("x", core::Error::Network("y", EHOSTUNREACH)), true},
      {"unrelated errno", core::Error::New("permission denied"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNetworkError(c.err), c.want) << c.name;
}

// A realm with no scheme never reaches a host and counts as a network error.
TEST(SendTokenRequestTest, RealmWithoutScheme) {
  auto [token, status, err] = sendTokenRequest("auth.test/token?service=x", std::nullopt);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNetworkError(err));
}

TEST(SendTokenRequestTest, ResponsesTable) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  struct Case {
    std::string path;
    int status;
    std::string token;
    std::string error;  // prefix; empty: success
  };
  const std::vector<Case> cases = {
      {"/token/token", 200, "abc", ""},
      {"/token/access_token", 200, "xyz", ""},
      {"/token/empty", 200, "", ""},
      {"/token/null", 200, "", "no token found in response: null"},
      {"/token/object", 200, "", "no token found in response: {}"},
      {"/token/401", 401, "", R"(token request failed with status 401: {"details":"unauthorized"})"},
      {"/token/badjson", 200, "", "failed to unmarshal token response: "},
      {"/token/oversize", 200, "", "failed to read response body: response body exceeds 4 MiB"},
      // The server hangs up before the declared length: a cut-off body, not
      // an unreachable host.
      {"/token/short", 200, "", "failed to read response body: unexpected end of response body"},
      {"/token/limit", 200, "big", ""},
  };
  for (const auto& c : cases) {
    auto [token, status, err] = sendTokenRequest(server.base() + c.path, std::nullopt);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(token, c.token) << c.path;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.error)) << c.path;
      EXPECT_FALSE(IsNetworkError(err)) << c.path;
    }
  }
  // The status error keeps the body, so a body that speaks of a time-out
  // makes it a network error.
  auto [token, status, err] = sendTokenRequest(server.base() + "/token/timeoutbody", std::nullopt);
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(IsNetworkError(err));
}

TEST(SendTokenRequestTest, CredentialsOnlyWithBothTexts) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  struct Case {
    std::optional<BasicAuthCredentials> creds;
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {BasicAuthCredentials{"user", ""}, ""},
      {BasicAuthCredentials{"", "pw"}, ""},
      {BasicAuthCredentials{"user", "pw"}, "Basic dXNlcjpwdw=="},
      {BasicAuthCredentials{"Aladdin", "open sesame"}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const auto& c : cases) {
    auto [token, status, err] = sendTokenRequest(server.base() + "/token/echo", c.creds);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(token, c.want_auth);
  }
}

TEST(RequestTokenTest, SpinnerNamesTheRealmHostAndUserAgentFollowsTheHook) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  std::ostringstream out, err_out;
  core::ScopedStdio stdio(&out, &err_out);

  AuthChallenge request;
  request.Realm = server.base() + "/token/token";
  request.Service = "svc";
  const TokenAnswer answer = RequestToken(request, BasicAuthCredentials());
  EXPECT_FALSE(answer.Err) << answer.Err.Message();
  EXPECT_EQ(answer.Token, "abc");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_THAT(out.str(), StartsWith("Requesting token from " + server.host() + " "));
  EXPECT_THAT(out.str(), ::testing::EndsWith("\rRequesting token from " + server.host() + " Done!\n"));

  SetUserAgentFunc([] { return std::string("vantrel-test/1.0"); });
  request.Service.clear();
  RequestToken(request, BasicAuthCredentials());
  SetUserAgentFunc(nullptr);
  RequestToken(request, BasicAuthCredentials());

  auto log = server.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[0], HasSubstr(R"("path": "/token/token?service=svc")"));
  EXPECT_THAT(log[0], ::testing::Not(HasSubstr("user-agent")));
  EXPECT_THAT(log[1], HasSubstr(R"("user-agent": "vantrel-test/1.0")"));
  EXPECT_THAT(log[2], ::testing::Not(HasSubstr("user-agent")));
}

}  // namespace
}  // namespace vantrel::actions
