#include "diagnosis/actions/http/http_redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::actions {
namespace {

TEST(KeepAuthorizationOnRedirectTest, SameHostOrSubdomainAndNeverDownToHttp) {
  struct Case {
    std::string from, to;
    bool want;
    std::string from_scheme = "https", to_scheme = "https";
    int from_port = 443, to_port = 443;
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
      {"r.test", "r.test", true, "http", "https", 80, 443},
      {"r.test", "r.test", true, "http", "http", 80, 80},
      // Another port may be another service.
      {"r.test", "r.test", false, "https", "https", 443, 8443},
      {"r.test", "r.test", false, "https", "https", 5000, 5001},
      {"r.test", "cdn.r.test", false, "https", "https", 443, 444},
      {"r.test", "r.test", false, "http", "http", 80, 8080},
      {"r.test", "r.test", false, "http", "https", 8080, 443},
      {"r.test", "r.test", false, "http", "https", 80, 8443},
      {"r.test", "r.test", true, "https", "https", 5000, 5000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepAuthorizationOnRedirect(c.from_scheme, c.from, c.from_port, c.to_scheme, c.to, c.to_port),
              c.want)
        << c.from_scheme << "://" << c.from << ":" << c.from_port << " -> " << c.to_scheme << "://" << c.to
        << ":" << c.to_port;
  }
}

// The ports compared are the effective ones: a port the URL does not write is
// the scheme's own.
TEST(FollowRedirectTest, AuthorizationStaysOnlyOnTheSameHostAndPort) {
  struct Case {
    std::string from, location;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"https://r.test/v2/", "/v2/other", true},
      {"https://r.test/v2/", "https://r.test:443/v2/other", true},
      {"https://r.test:443/v2/", "https://r.test/v2/other", true},
      {"https://r.test:5000/v2/", "https://r.test:5000/v2/other", true},
      {"http://r.test/token", "https://r.test/token", true},
      {"https://r.test/v2/", "https://r.test:8443/v2/", false},
      {"https://r.test:5000/v2/", "https://r.test:5001/v2/", false},
      {"https://r.test:5000/v2/", "https://r.test/v2/", false},
      {"https://r.test:5000/v2/", "//r.test:5001/v2/", false},
      {"http://r.test/token", "http://r.test:8080/token", false},
      {"http://r.test:8080/token", "https://r.test/token", false},
      {"https://r.test/v2/", "https://other.test/v2/", false},
  };
  Headers headers;
  headers.Set("Authorization", "Bearer tok");
  headers.Set("Cookie", "c=1");
  headers.Set("Accept", "*/*");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    auto [hop, err] = internal::FollowRedirect("Get", c.from, c.location, headers);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(hop.headers.Has("Authorization"), c.kept);
    EXPECT_EQ(hop.headers.Has("Cookie"), c.kept);
    EXPECT_EQ(hop.auth_dropped, !c.kept);
    EXPECT_EQ(hop.headers.Get("Accept"), "*/*");
  }
}

}  // namespace
}  // namespace vantrel::actions
