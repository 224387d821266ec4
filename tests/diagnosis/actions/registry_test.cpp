#include "diagnosis/actions/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnosis/actions/https_fixture.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantrel::testing::HTTPSFixture;

TEST(CheckV2EndpointTest, KeepsTheChallenge) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  V2CheckResult r = NewRegistryClient().CheckV2Endpoint(Context::Background(), server.host());
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Reached);
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Challenge, "Bearer realm=\"" + server.base() +
                             "/token/token\",service=\"Fixture\",scope=\"repository:a/b:pull\"");
  // The API base is asked without credentials.
  EXPECT_THAT(server.Log().back(), ::testing::Not(HasSubstr("authorization")));
}

TEST(CheckV2EndpointTest, UnreachableRegistry) {
  auto env = vantrel::testing::TrustTestCA();
  const std::string domain = "127.0.0.1:" + std::to_string(vantrel::testing::ClosedPort());
  V2CheckResult r = NewRegistryClient().CheckV2Endpoint(Context::Background(), domain);
  EXPECT_FALSE(r.Reached);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Challenge, "");
  const std::string url = "https://" + domain + "/v2/";
  EXPECT_EQ(r.Err.Message(), "failed to connect to " + url + ": Get \"" + url + "\": dial tcp " + domain +
                                 ": connect: connection refused");
  EXPECT_TRUE(r.Err.IsNetworkKind());
}

TEST(ValidateTokenTest, Paths) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  const std::string manifests = server.base() + "/v2/team/app/manifests/";
  const std::string denied =
      "Token validation failed: ORVEK permission denied. Please check if the user has sufficient permissions";
  struct Case {
    std::string repository, tag, token;
    std::string url;
    int status;
    bool valid;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"team/app", "1.0", "good", manifests + "1.0", 200, true,
       "Token is valid and has appropriate permissions"},
      {"team/app", "", "good", manifests + "latest", 200, true,
       "Token is valid and has appropriate permissions"},
      {"team/app", "1.0", "missing", manifests + "1.0", 404, true,
       "Manifest not found: the specified image or tag does not exist in this repository"},
      {"team/app", "1.0", "forbid", manifests + "1.0", 403, false,
       "Token validation failed with unexpected status 403"},
      {"team/app", "1.0", "bad", manifests + "1.0", 401, false, denied + " for this repository"},
      {"", "", "good", server.base() + "/v2/", 200, true, "Token is valid and has appropriate permissions"},
      {"", "", "missing", server.base() + "/v2/", 404, false,
       "Token validation failed with unexpected status 404"},
      {"", "", "bad", server.base() + "/v2/", 401, false, denied},
  };
  RegistryClient client = NewRegistryClient();
  for (const auto& c : cases) {
    TokenValidationResult r =
        client.ValidateToken(Context::Background(), server.host(), c.repository, c.tag, c.token);
    EXPECT_EQ(r.URL, c.url);
    EXPECT_EQ(r.Status, c.status) << c.url;
    EXPECT_EQ(r.Valid, c.valid) << c.url;
    EXPECT_EQ(r.Message, c.message) << c.url;
    EXPECT_EQ(r.Error, "") << c.url;
  }
  // The manifest request carries the token and the manifest media type.
  bool seen = false;
  for (const auto& line : server.Log()) {
    if (line.find("/manifests/1.0") == std::string::npos) continue;
    seen = true;
    EXPECT_THAT(line, HasSubstr(R"("accept": "application/vnd.docker.distribution.manifest.v2+json")"));
    EXPECT_THAT(line, HasSubstr(R"("authorization": "Bearer )"));
  }
  EXPECT_TRUE(seen);
}

TEST(ValidateTokenTest, FailedRequests) {
  auto env = vantrel::testing::TrustTestCA();
  const std::string domain = "127.0.0.1:" + std::to_string(vantrel::testing::ClosedPort());
  RegistryClient client = NewRegistryClient();

  TokenValidationResult base = client.ValidateToken(Context::Background(), domain, "", "", "t");
  EXPECT_EQ(base.URL, "https://" + domain + "/v2/");
  EXPECT_EQ(base.Status, 0);
  EXPECT_FALSE(base.Valid);
  EXPECT_EQ(base.Message, "Token validation failed with unexpected status 0");
  EXPECT_THAT(base.Error, StartsWith("failed to connect to https://" + domain + "/v2/: "));

  TokenValidationResult manifest = client.ValidateToken(Context::Background(), domain, "a", "", "t");
  EXPECT_EQ(manifest.URL, "https://" + domain + "/v2/a/manifests/latest");
  EXPECT_EQ(manifest.Status, 0);
  EXPECT_FALSE(manifest.Valid);
  EXPECT_EQ(manifest.Message, "");
  EXPECT_THAT(manifest.Error, StartsWith("failed to access manifest: Get "));
}

}  // namespace
}  // namespace vantrel::actions

namespace vantrel::actions {
namespace {

// Registry checks share the process's connections; each probe opens its own.
TEST(RegistryClientTest, ConnectionsReusedAcrossClients) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  NewRegistryClient().CheckV2Endpoint(Context::Background(), server.host());
  NewRegistryClient().ValidateToken(Context::Background(), server.host(), "", "", "good");
  auto log = server.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(vantrel::testing::ClientPort(log[0]).empty());
  EXPECT_EQ(vantrel::testing::ClientPort(log[0]), vantrel::testing::ClientPort(log[1]));
}

}  // namespace
}  // namespace vantrel::actions
