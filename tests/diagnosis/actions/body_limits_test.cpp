// Servers that never finish their answer, or send far too much of it: every
// request is cut off by its size or time limit, and the requests that do not
// read the body return as soon as the response head is in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "diagnosis/actions/auth.h"
#include "diagnosis/actions/capture/capture.h"
#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/actions/probe.h"
#include "diagnosis/actions/registry.h"
#include "support/https_fixture.h"

namespace vantrel::actions {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vantrel::testing::HTTPSFixture;

// Peak resident memory of this process so far, in KiB.
long peakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The token request reads the body: one that never ends is cut at 4 MiB,
// soon and without holding more than the limit in memory; so is a small
// compressed body that decodes to far more (128 MiB), since the limit counts
// decoded bytes, and an endless compressed body that decodes to nothing
// (empty gzip members one after the other, or one member of empty flushed
// blocks), since it counts the bytes received too. A head that never ends
// is cut by the HTTPS library's limit on its size: the request fails before
// a response, as a network error.
// Each is cut by its size, never by the request's time limit, which the test
// sets far beyond what cutting them takes, even on a busy machine.
TEST(BodyLimitsTest, EndlessTokenAnswersAreCutOff) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::Script script;
  script["/token/gzip-bomb"] = {200, {}, std::string(1024, ' '), "", "", "gzip", 128 * 1024};
  HTTPSFixture server(script);
  const milliseconds limit(std::chrono::minutes(2));
  struct Case {
    std::string path;
    int status;
    std::string error_prefix;  // "<url>" stands for the request's URL
    bool network;
  };
  const std::vector<Case> cases = {
      {"/token/endless", 200, "failed to read response body: response body exceeds 4 MiB", false},
      {"/token/gzip-bomb", 200, "failed to read response body: response body exceeds 4 MiB", false},
      {"/token/gzip-empty-members", 200, "failed to read response body: response body exceeds 4 MiB", false},
      {"/token/gzip-flushes", 200, "failed to read response body: response body exceeds 4 MiB", false},
      {"/token/headers", 0, "Get \"<url>\": ", true},
  };
  for (const Case& c : cases) {
    const std::string url = server.base() + c.path;
    std::string prefix = c.error_prefix;
    if (auto at = prefix.find("<url>"); at != std::string::npos) prefix.replace(at, 5, url);
    const long rss_before = peakRSSKiB();
    const auto start = Clock::now();
    auto [token, status, err] = sendTokenRequest(url, std::nullopt, limit);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_EQ(token, "") << c.path;
    EXPECT_EQ(status, c.status) << c.path;
    ASSERT_TRUE(err) << c.path;
    EXPECT_THAT(err.Message(), ::testing::StartsWith(prefix)) << c.path;
    EXPECT_EQ(IsNetworkError(err), c.network) << c.path;
    EXPECT_FALSE(err.IsTimeout()) << c.path << ": " << err.Message();
    EXPECT_LT(took.count(), limit.count()) << c.path << ": " << err.Message();
    EXPECT_LT(peakRSSKiB() - rss_before, 64 * 1024) << c.path;
  }
}

// The client itself keeps no more than the limit of an endless body.
TEST(BodyLimitsTest, EndlessBodyKeepsAtMostTheLimit) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  auto [req, build_err] = NewRequest(Context::Background(), "GET", server.base() + "/token/endless");
  ASSERT_FALSE(build_err);
  bool arrived = false;
  auto [resp, err] = HTTPClient::Shared(std::chrono::seconds(10)).DoAndRead(req, &arrived);
  EXPECT_TRUE(arrived);
  EXPECT_EQ(resp.StatusCode, 200);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "response body exceeds 4 MiB");
  EXPECT_FALSE(err.IsNetworkKind());
  EXPECT_LE(resp.Body.size(), kMaxResponseBody);
}

// A body that trickles (a byte every 0.2 s of a declared 1 KiB: minutes)
// is cut by the token request's time limit, here a short one; the time-out
// counts as a network error. It ends no sooner than the limit (give or take
// the whole milliseconds libcurl counts its time-outs in), and well before
// the product's 10 s, which a limit not passed down would take.
TEST(BodyLimitsTest, TricklingTokenBodyIsCutAtTheTimeLimit) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  const milliseconds limit(2000);
  const auto start = Clock::now();
  auto [token, status, err] = sendTokenRequest(server.base() + "/token/trickle", std::nullopt, limit);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_EQ(token, "");
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to read response body: timeout reading response body");
  EXPECT_TRUE(IsNetworkError(err));
  EXPECT_GE(took.count(), (limit - milliseconds(10)).count());
  EXPECT_LT(took.count(), milliseconds(kTokenRequestTimeLimit - std::chrono::seconds(1)).count());
}

// The requests that do not read the body give their answer once the head is
// in, whether the body never ends or trickles after a small declared length.
TEST(BodyLimitsTest, HeadOnlyRequestsReturnPromptly) {
  auto env = vantrel::testing::TrustTestCA();
  struct Request {
    std::string name;
    std::function<void(const std::string& host)> run;
  };
  const std::vector<Request> requests = {
      {"registry check of /v2/",
       [](const std::string& host) {
         V2CheckResult r = NewRegistryClient().CheckV2Endpoint(Context::Background(), host);
         EXPECT_FALSE(r.Err) << r.Err.Message();
         EXPECT_TRUE(r.Reached);
         EXPECT_EQ(r.Status, 401);
         EXPECT_THAT(r.Challenge, ::testing::StartsWith("Bearer realm="));
       }},
      {"probe of the root",
       [](const std::string& host) {
         ProbeResult r = ProbeHTTPS(Context::Background(), host, DefaultHTTPProbeOptions());
         EXPECT_FALSE(r.Err) << r.Err.Message();
         EXPECT_TRUE(r.Reached);
         EXPECT_EQ(r.Status, 200);
       }},
      {"capture's trigger request", [](const std::string& host) { triggerHTTPSRequest(host); }},
  };
  for (const std::string body : {"endless", "slow"}) {
    HTTPSFixture server("good", false, body);
    for (const Request& r : requests) {
      SCOPED_TRACE(r.name + ", body " + body);
      const auto start = Clock::now();
      r.run(server.host());
      EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 3000);
    }
  }
}

}  // namespace
}  // namespace vantrel::actions
