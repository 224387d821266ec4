// The checks made before anything is sent: headers, the proxy setting and
// the user information of a URL.
#include "diagnosis/actions/http/http_request_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::actions::internal {
namespace {

TEST(CheckHeadersTest, RefusesWhatCouldEndAHeaderLine) {
  struct Case {
    std::string name, value;
    std::string want;  // "" when the header may be sent
  };
  const std::string req = "Get \"https://h/v2/\": refusing to send the request: ";
  const std::vector<Case> cases = {
      {"Authorization", "Bearer abc.def-_~+/=", ""},
      {"Accept", "", ""},
      {"User-Agent", "tool/1.0 (x; y) \t tabs and UTF-8 \xc3\xa9", ""},
      {"Authorization", "Bearer abc\r\nX-Injected: yes",
       req + "the value of header \"Authorization\" holds a CR, LF or NUL character"},
      {"Authorization", "Bearer abc\nHost: other.test",
       req + "the value of header \"Authorization\" holds a CR, LF or NUL character"},
      {"Authorization", "Bearer abc\r",
       req + "the value of header \"Authorization\" holds a CR, LF or NUL character"},
      {"Authorization", std::string("Bearer a\0b", 10),
       req + "the value of header \"Authorization\" holds a CR, LF or NUL character"},
      {"X-Bad\r\nName", "v", req + "invalid header name"},
      {"Bad Name", "v", req + "invalid header name"},
      {"Bad:Name", "v", req + "invalid header name"},
      {"", "v", req + "invalid header name"},
  };
  for (const auto& c : cases) {
    Headers h;
    h.Set("Accept", "application/json");
    h.Add(c.name, c.value);
    core::Error err = CheckHeaders("Get \"https://h/v2/\"", h);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(err.IsNetworkKind()) << "nothing was sent";
  }
}

TEST(CheckProxyURLTest, ShowsTheProxyWithoutItsUserInformation) {
  struct Case {
    std::string proxy;
    std::string want;  // "" when the proxy can be used
  };
  const std::string req = "Get \"https://h/v2/\": ";
  const std::string hint = " (a \"/\", \"?\" or \"#\" in the user name or password must be percent-encoded)";
  const std::vector<Case> cases = {
      {"", ""},
      {"http://proxy.test:3128", ""},
      {"http://alice:s3cret@proxy.test:3128", ""},
      {"https://proxy.test", ""},
      {"socks5h://proxy.test:1080", ""},
      {"http://alice:s3cret@proxy.test:99999",
       req + "invalid proxy URL http://proxy.test:99999: port out of range"},
      {"http://alice:s3cret@proxy.test:3x", req + "invalid proxy URL http://proxy.test:3x: invalid port"},
      {"http://u:s3cret@[bad", req + "invalid proxy URL http://[bad: bad ipv6 address"},
      {"http://u:s3cret@:3128", req + "invalid proxy URL http://:3128: no host part in the url"},
      {"socks9://u:s3cret@proxy.test:1080",
       req + "invalid proxy URL socks9://proxy.test:1080: unsupported proxy scheme \"socks9\""},
      {"http://a@b:s3cret@proxy.test:99999/x",
       req + "invalid proxy URL http://proxy.test:99999/x: port out of range"},
      // A "/", "?" or "#" in the password ends the authority where libcurl
      // reads it: that character is the cause, whatever libcurl makes of
      // the rest, and everything up to the last "@" is still cut out.
      {"http://user:s3/cret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the user information holds a \"/\"" + hint},
      {"http://user:s3?cret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the user information holds a \"?\"" + hint},
      {"http://user:s3#cret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the user information holds a \"#\"" + hint},
      {"https://us/er:s3cret@proxy.test",
       req + "invalid proxy URL https://proxy.test: the user information holds a \"/\"" + hint},
      // libcurl reads "http://user" with the path "/s3cret@proxy.test:3129",
      // a proxy it would go to: the cause is the same.
      {"http://user/s3cret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the user information holds a \"/\"" + hint},
      {"socks5h://user:s3?c/ret@proxy.test:1080",
       req + "invalid proxy URL socks5h://proxy.test:1080: the user information holds a \"?\"" + hint},
      // Percent-encoded, the same password is fine.
      {"http://user:s3%2Fcret@proxy.test:3129", ""},
      // A control character once decoded: libcurl would drop the proxy and
      // go direct. The part that holds it is named, never its text.
      {"http://us%0aer:s3cret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the user name holds a control character"},
      {"http://us%00er:s3cret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the user name holds a control character"},
      {"http://us%7Fer:s3cret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the user name holds a control character"},
      {"https://us%1ber:s3cret@proxy.test",
       req + "invalid proxy URL https://proxy.test: the user name holds a control character"},
      {"http://user:s3%0Acret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the password holds a control character"},
      {"http://user:s3%00cret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the password holds a control character"},
      {"socks5h://user:s3%7fcret@proxy.test:1080",
       req + "invalid proxy URL socks5h://proxy.test:1080: the password holds a control character"},
      {"http://user:s3%1Bcret@proxy.test:3129",
       req + "invalid proxy URL http://proxy.test:3129: the password holds a control character"},
      // A blank, a byte above 0x7F and a "%" that encodes nothing are not
      // control characters.
      {"http://us%20er:s3%C3%A9cret@proxy.test:3129", ""},
      {"http://user:s3%zzcret%1@proxy.test:3129", ""},
      {"socks9://us/er:s3cret@proxy.test:1080",
       req + "invalid proxy URL socks9://proxy.test:1080: unsupported proxy scheme \"socks9\"" + hint},
  };
  for (const auto& c : cases) {
    core::Error err = CheckProxyURL("Get \"https://h/v2/\"", c.proxy);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.proxy << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.proxy;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Message().find("cret"), std::string::npos);
    // Nothing could be tried: like every failure before a response, it is
    // of the network kind, so the token step reports it.
    EXPECT_TRUE(err.IsNetworkKind());
  }
}

TEST(UserInfoTest, StrippedAndRedacted) {
  struct Case {
    std::string url, stripped, redacted;
  };
  const std::vector<Case> cases = {
      {"https://h/v2/", "https://h/v2/", "https://h/v2/"},
      {"https://h", "https://h", "https://h"},
      {"https://x:y@cdn.test/blob?a=b@c", "https://cdn.test/blob?a=b@c", "https://cdn.test/blob?a=b@c"},
      {"https://x@cdn.test:8443/", "https://cdn.test:8443/", "https://cdn.test:8443/"},
      {"https://h/path@x", "https://h/path@x", "https://h/path@x"},
      {"https://x:y@[bad", "https://x:y@[bad", "https://[bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripUserInfo(c.url), c.stripped) << c.url;
    EXPECT_EQ(RedactUserInfo(c.url), c.redacted) << c.url;
  }
}

}  // namespace
}  // namespace vantrel::actions::internal
