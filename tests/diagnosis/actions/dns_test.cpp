#include "diagnosis/actions/dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "diagnosis/core/stdio.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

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

}  // namespace
}  // namespace vantrel::actions
