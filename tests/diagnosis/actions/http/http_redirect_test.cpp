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

}  // namespace
}  // namespace vantrel::actions
