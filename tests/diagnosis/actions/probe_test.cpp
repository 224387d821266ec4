#include "diagnosis/actions/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/https_fixture.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using vantrel::testing::HTTPSFixture;
using Clock = std::chrono::steady_clock;

TEST(ProbeHTTPSTest, StatusAndRedirects) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture plain;
  HTTPSFixture redirecting("good", /*root_redirect=*/true);
  struct Case {
    const char* name;
    const HTTPSFixture& server;
    HTTPProbeOptions options;
    int want;
  };
  HTTPProbeOptions follow;
  follow.Timeout = std::chrono::seconds(5);
  follow.FollowRedirect = true;
  HTTPProbeOptions zero_timeout_follow;  // zero time limit: the defaults apply, redirects included
  zero_timeout_follow.FollowRedirect = true;
  const std::vector<Case> cases = {
      {"root answers", plain, DefaultHTTPProbeOptions(), 200},
      {"redirect not followed", redirecting, DefaultHTTPProbeOptions(), 302},
      {"zero timeout resets follow", redirecting, zero_timeout_follow, 302},
      {"redirect followed", redirecting, follow, 404},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    ProbeResult r = ProbeHTTPS(Context::Background(), c.server.host(), c.options);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(r.Err) << c.name << ": " << r.Err.Message();
    EXPECT_TRUE(r.Reached) << c.name;
    EXPECT_EQ(r.Status, c.want) << c.name;
    // The time of the exchange, which lies within the call.
    EXPECT_GT(r.Elapsed.count(), 0) << c.name;
    EXPECT_LE(r.Elapsed, took) << c.name;
  }
  // Every probe, redirects included, asked for gzip alone, as the token
  // request and the registry checks do.
  for (const HTTPSFixture* server : {&plain, &redirecting}) {
    for (const auto& line : server->Log()) EXPECT_THAT(line, HasSubstr(R"("accept-encoding": "gzip")"));
  }
}

// A server that reads the request and never answers: the probe gives up at
// its own time limit, reaches nothing, names the time-out, and the time it
// reports is that limit at the least and within the call.
TEST(ProbeHTTPSTest, SilentServerEndsAtTheTimeLimit) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::Script script;
  script["/"].Action = "silent";
  HTTPSFixture server(script);
  // Long enough that a busy machine still connects within it.
  const auto limit = std::chrono::milliseconds(2000);
  const auto start = Clock::now();
  ProbeResult r = ProbeHTTPS(Context::Background(), server.host(), {limit, false, {}});
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r.Reached);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err.Message(), "Get \"https://" + server.host() + "\": timeout awaiting response headers");
  EXPECT_TRUE(r.Err.IsTimeout());
  // libcurl counts whole milliseconds from a moment after the probe's start.
  EXPECT_GE(r.Elapsed, limit - std::chrono::milliseconds(5));
  EXPECT_LE(r.Elapsed, took);
  ASSERT_EQ(server.Log().size(), 1u);
}

TEST(ProbeHTTPSTest, IgnoresProxies) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  vantrel::testing::ProxyFixture proxy;
  vantrel::testing::ScopedEnv proxies({{"HTTPS_PROXY", proxy.url()},
                                       {"https_proxy", proxy.url()},
                                       {"HTTP_PROXY", proxy.url()},
                                       {"ALL_PROXY", proxy.url()},
                                       {"all_proxy", proxy.url()}});
  // By a name that the shared setup would send through the proxy.
  ProbeResult r = ProbeHTTPS(Context::Background(), server.namedHost(), DefaultHTTPProbeOptions());
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Status, 200);
  EXPECT_TRUE(proxy.Log().empty());
}

TEST(ProbeHTTPSTest, ExtraHeadersReplaceTheUserAgent) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  HTTPProbeOptions o = DefaultHTTPProbeOptions();
  o.Headers = {{"User-Agent", "custom"}, {"X-Probe", "1"}};
  ProbeResult r = ProbeHTTPS(Context::Background(), server.host(), o);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  ASSERT_EQ(server.Log().size(), 1u);
  EXPECT_THAT(server.Log()[0], HasSubstr(R"("user-agent": "custom")"));
  EXPECT_THAT(server.Log()[0], HasSubstr(R"("x-probe": "1")"));
}

TEST(ProbeHTTPSTest, CertificateFailureIsTheClientsError) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server("expired");
  ProbeResult r = ProbeHTTPS(Context::Background(), server.host(), DefaultHTTPProbeOptions());
  EXPECT_FALSE(r.Reached);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err.Message(), "Get \"https://" + server.host() +
                                 "\": tls: failed to verify certificate: certificate has expired");
}

}  // namespace
}  // namespace vantrel::actions

namespace vantrel::actions {
namespace {

TEST(ProbeHTTPSTest, EachProbeOpensItsOwnConnection) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::HTTPSFixture server;
  for (int i = 0; i < 2; ++i) {
    const ProbeResult r = ProbeHTTPS(Context::Background(), server.host(), DefaultHTTPProbeOptions());
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Status, 200);
  }
  auto log = server.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(vantrel::testing::ClientPort(log[0]).empty());
  EXPECT_NE(vantrel::testing::ClientPort(log[0]), vantrel::testing::ClientPort(log[1]));
}

}  // namespace
}  // namespace vantrel::actions
