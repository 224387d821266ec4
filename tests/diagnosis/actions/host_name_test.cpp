#include "diagnosis/actions/host_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnosis/core/format.h"

namespace vantrel::actions {
namespace {

const std::string kCannot = "cannot convert the host name to ASCII (IDNA): ";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Names in UTF-8 and the ASCII form they are looked up and requested by,
// or the converter's reason when they have none. ASCII names stay as they
// are, whatever they hold.
TEST(HostToASCII, ConvertsNamesInUTF8) {
  struct Case {
    std::string host;
    std::string ascii;   // "" when it cannot be converted
    std::string reason;  // "" when it can
  };
  const std::vector<Case> cases = {
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example", ""},
      // Capitals are folded, as a lookup folds them.
      {"B\xc3\x9c"
       "CHER.Example",
       "xn--bcher-kva.example", ""},
      // NFC first: "u" with a combining diaeresis is "ü".
      {"bu\xcc\x88"
       "cher.example",
       "xn--bcher-kva.example", ""},
      // IDNA 2008 keeps the sharp s (IDNA 2003 made it "ss").
      {"fa\xc3\x9f.de", "xn--fa-hia.de", ""},
      {"\xe6\x97\xa5\xe6\x9c\xac.jp", "xn--wgv71a.jp", ""},
      {"b\xc3\xbc"
       "cher.example.",
       "xn--bcher-kva.example.", ""},
      // ASCII names: unchanged, in their case, with what IDNA would refuse.
      {"registry.test", "registry.test", ""},
      {"Registry.TEST", "Registry.TEST", ""},
      {"my_registry.test", "my_registry.test", ""},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", ""},
      {"127.0.0.1", "127.0.0.1", ""},
      {"::1", "::1", ""},
      {"", "", ""},
      // No ASCII form: the converter's reason.
      {"a\xe2\x92\x88"
       "com",
       "", kCannot + "string contains a disallowed character"},
      {"-b\xc3\xbc.example", "", kCannot + "string start/ends with forbidden hyphen"},
      {"b\xc3\xbc\xff.example", "", kCannot + "string encoding error"},
      {"\xd9\xa1\xd9\xa2\xd9\xa3.com", "", kCannot + "string has forbidden bi-directional properties"},
      {repeat("\xc3\xbc", 70), "", kCannot + "punycode encoded data will be too large"},
      {std::string("b\xc3\xbc\0x.example", 12), "", kCannot + "it contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.host));
    const ASCIIHost got = HostToASCII(c.host);
    EXPECT_EQ(got.Name, c.ascii);
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_EQ(got.ok(), c.reason.empty());
  }
}

// The URL handed to libcurl: the host in ASCII form, the rest as it was; a
// URL with an ASCII host is not touched at all.
TEST(URLToASCII, PutsTheASCIIFormInPlaceOfTheHost) {
  struct Case {
    std::string url;
    std::string want;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"https://b\xc3\xbc"
       "cher.example/v2/",
       "https://xn--bcher-kva.example/v2/", ""},
      {"https://b\xc3\xbc"
       "cher.example:8443/token?service=b%C3%BC&scope=x#f",
       "https://xn--bcher-kva.example:8443/token?service=b%C3%BC&scope=x#f", ""},
      {"http://B\xc3\x9c"
       "CHER.example",
       "http://xn--bcher-kva.example/", ""},
      // libcurl reads %-escapes in a host: the name it reads is converted.
      {"https://b%C3%BC"
       "cher.example/v2/",
       "https://xn--bcher-kva.example/v2/", ""},
      // ASCII hosts, and URLs libcurl does not read, stay as they are.
      {"https://registry.test/v2/t\xc3\xa9", "https://registry.test/v2/t\xc3\xa9", ""},
      {"https://Registry.Test:443/v2/?q=%41", "https://Registry.Test:443/v2/?q=%41", ""},
      {"https://[::1]:8443/v2/", "https://[::1]:8443/v2/", ""},
      {"https://b\xc3\xbc"
       "cher.example:99999/",
       "https://b\xc3\xbc"
       "cher.example:99999/",
       ""},
      {"https://a\xe2\x92\x88"
       "com/token",
       "https://a\xe2\x92\x88"
       "com/token",
       kCannot + "string contains a disallowed character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.url));
    const ASCIIURL got = URLToASCII(c.url);
    EXPECT_EQ(got.URL, c.want);
    EXPECT_EQ(got.Reason, c.reason);
  }
}

// A converted host is named with its ASCII form beside it, so that a name
// that looks like another ("registry.example" with a Cyrillic "i") cannot
// pass for it; ASCII names, and names that have no ASCII form, are named
// as given.
TEST(HostWithASCIIForm, NamesTheConvertedFormBesideTheName) {
  const std::string lookalike =
      "reg\xd1\x96"
      "stry.example";
  const std::string buecher =
      "b\xc3\xbc"
      "cher.example";
  struct Case {
    std::string host;
    std::string want;
  };
  const std::vector<Case> hosts = {
      {lookalike, lookalike + " (xn--regstry-tog.example)"},
      {lookalike + ":5000", lookalike + ":5000 (xn--regstry-tog.example)"},
      {"B\xc3\x9c"
       "CHER.Example",
       "B\xc3\x9c"
       "CHER.Example (xn--bcher-kva.example)"},
      {"registry.test", "registry.test"},
      {"registry.test:5000", "registry.test:5000"},
      {"xn--regstry-tog.example", "xn--regstry-tog.example"},
      {"[::1]:8443", "[::1]:8443"},
      {"", ""},
      {"a\xe2\x92\x88"
       "com",
       "a\xe2\x92\x88"
       "com"},
  };
  for (const auto& c : hosts) EXPECT_EQ(HostWithASCIIForm(c.host), c.want) << core::Quote(c.host);

  const std::vector<Case> urls = {
      {"https://" + lookalike + "/token", "https://" + lookalike + "/token (xn--regstry-tog.example)"},
      {"https://" + buecher + ":8443/v2/?q=b%C3%BC",
       "https://" + buecher + ":8443/v2/?q=b%C3%BC (xn--bcher-kva.example)"},
      {"https://b%C3%BC"
       "cher.example/v2/",
       "https://b%C3%BC"
       "cher.example/v2/ (xn--bcher-kva.example)"},
      {"https://registry.test/v2/t\xc3\xa9", "https://registry.test/v2/t\xc3\xa9"},
      {"https://[::1]:8443/v2/", "https://[::1]:8443/v2/"},
      {"https://" + buecher + ":99999/", "https://" + buecher + ":99999/"},
      {"not a url " + buecher, "not a url " + buecher},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(URLWithASCIIForm(c.host), c.want) << core::Quote(c.host);
    EXPECT_EQ(c.host + ASCIIFormBesideURL(c.host), c.want) << core::Quote(c.host);
  }
}

}  // namespace
}  // namespace vantrel::actions
