#include "diagnosis/actions/connectivity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio_testing.h"
#include "support/https_fixture.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;

DigResult dns(std::vector<std::string> v4, std::vector<std::string> v6, std::string error = "") {
  DigResult r;
  r.ResolvedIPv4 = std::move(v4);
  r.ResolvedIPv6 = std::move(v6);
  r.Error = std::move(error);
  return r;
}

TEST(CheckIPMatchTest, Table) {
  struct Case {
    std::string address;
    DigResult answer;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", dns({""}, {}), false},
      {"10.0.0.1", dns({"10.0.0.2", "10.0.0.1"}, {}), true},
      {"10.0.0.1", dns({" \t10.0.0.1\n"}, {}), true},
      {"10.0.0.1",
       dns({"\xc2\xa0"
            "10.0.0.1"
            "\xe3\x80\x80"},
           {}),
       true},
      {"2001:db8::1", dns({}, {"2001:db8::1"}), true},
      {"2001:db8::1", dns({}, {"2001:db8:0::1"}), false},
      {"10.0.0.1", dns({"10.0.0.10"}, {"10.0.0.1"}), true},
      {"10.0.0.1", dns({}, {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckIPMatch(c.address, c.answer), c.want) << c.address;
}

TEST(RunBasicConnectivityTestTest, NoDNSAddressMeansNoLookupAndNoProbe) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  BasicConnectivityResult a =
      RunBasicConnectivityTest(Context::Background(), "r.test", dns({}, {}, "lookup r.test: no such host"));
  EXPECT_EQ(a.Err.Message(), "DNS resolution failed for r.test: lookup r.test: no such host");
  BasicConnectivityResult b = RunBasicConnectivityTest(Context::Background(), "r.test", dns({}, {}));
  EXPECT_EQ(b.Err.Message(), "no IP addresses found for r.test: domain does not exist");
  // A name in UTF-8 with the ASCII form that was looked up.
  const std::string lookalike =
      "reg\xd1\x96"
      "stry.example:5000";
  BasicConnectivityResult c = RunBasicConnectivityTest(Context::Background(), lookalike, dns({}, {}));
  EXPECT_EQ(c.Err.Message(),
            "no IP addresses found for " + lookalike + " (xn--regstry-tog.example): domain does not exist");
  EXPECT_EQ(out.str(), "");  // no spinner: nothing was looked up
  EXPECT_EQ(b.Domain, "r.test");
  EXPECT_EQ(b.HTTPSStatus, 0);
  EXPECT_EQ(b.ActualIP, "");
}

// The line on a failed address lookup shows the domain as typed and the
// lookup's error on one line, with nothing hidden: a name that has no ASCII
// form is not looked up, and no request is sent for it.
TEST(RunBasicConnectivityTestTest, FailedLookupLineStaysOnItsLine) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  const std::string domain =
      "r\xe2\x80\xae"
      "tset.\x1b[8m\r\nX";
  const BasicConnectivityResult r =
      RunBasicConnectivityTest(Context::Background(), domain, dns({"127.0.0.1"}, {}));
  EXPECT_TRUE(r.Err);
  const std::string shown = "r\\u202etset.\\x1b[8m\\r\\nX";
  EXPECT_THAT(out.str(), HasSubstr("Could not determine actual IP for " + shown + ": lookup " + shown +
                                   ": cannot convert the host name to ASCII (IDNA): "));
  // (The progress indicator redraws its line with a carriage return.)
  for (const std::string raw : {"\x1b", "\r\nX", "\xe2\x80\xae"}) {
    EXPECT_EQ(out.str().find(raw), std::string::npos) << core::Quote(raw);
  }
}

TEST(RunBasicConnectivityTestTest, ProbeAnswersAndAddressMatches) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::HTTPSFixture server;
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  BasicConnectivityResult r =
      RunBasicConnectivityTest(Context::Background(), server.host(), dns({"127.0.0.1"}, {}));
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.HTTPSStatus, 200);
  EXPECT_EQ(r.ActualIP, "127.0.0.1");
  EXPECT_EQ(r.ActualIPType, "IPv4");
  EXPECT_TRUE(r.IPMatch);
  EXPECT_EQ(r.DNSMismatch, "");
}

// The looked-up address of "localhost" (from the hosts file) is not among
// these DNS answers. The probe goes to loopback port 443.
TEST(RunBasicConnectivityTestTest, MismatchListsEveryDNSAddress) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  BasicConnectivityResult r = RunBasicConnectivityTest(Context::Background(), "localhost",
                                                       dns({"192.0.2.1", "192.0.2.2"}, {"2001:db8::1"}));
  ASSERT_FALSE(r.ActualIP.empty());
  EXPECT_FALSE(r.IPMatch);
  EXPECT_EQ(r.DNSMismatch, "DNS resolved IPs: [192.0.2.1 192.0.2.2 2001:db8::1], but connected to: " +
                               r.ActualIP + " (" + r.ActualIPType + ")");
}

TEST(RunBasicConnectivityTestTest, FailedProbeKeepsTheClientsError) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::HTTPSFixture server("wrongname");
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  BasicConnectivityResult r =
      RunBasicConnectivityTest(Context::Background(), server.host(), dns({"127.0.0.1"}, {}));
  EXPECT_EQ(r.HTTPSStatus, 0);
  EXPECT_THAT(r.Err.Message(),
              HasSubstr("tls: failed to verify certificate: certificate is not valid for 127.0.0.1"));
  EXPECT_TRUE(r.IPMatch);  // the comparison does not depend on the probe
}

}  // namespace
}  // namespace vantrel::actions
