/*
 * Tests for the text and path helpers in strings.h: joining, ASCII case changes, ASCII-only versus
 * Unicode trimming, case folding and prefixes, HTTP token characters, lexical path cleaning and
 * joining, and splitting hosts from ports. Each table row is checked through the helper and prints
 * its input when it fails.
 */
#include "diagnosis/core/strings.h"

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

TEST(Strings, JoinCaseAndTrim) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  // Case changes touch ASCII letters only, so the accented letter stays lower case.
  EXPECT_EQ(ToUpper("dns-resolver é"), "DNS-RESOLVER é");
  EXPECT_EQ(ToLower("Bearer REALM=\"X\""), "bearer realm=\"x\"");
  struct Case {
    const char* in;
    const char* ascii;
    const char* unicode;
  } cases[] = {
      {" \t192.0.2.1\r\n", "192.0.2.1", "192.0.2.1"},
      {"\u00a0\u3000line\u2028", "\u00a0\u3000line\u2028", "line"},
      {"  ", "", ""},
      {"caf\xc3\xa9 ", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << c.in;
  }
  EXPECT_EQ(TrimRightSpace(" keep-left \n"), " keep-left");
}

TEST(Strings, EqualFoldAndHasPrefix) {
  struct Case {
    const char* a;
    const char* b;
    bool fold;    // EqualFold(a, b)
    bool prefix;  // HasPrefix(a, b)
  } cases[] = {
      {"Content-Length", "content-length", true, false},
      {"ACCEPT", "Accept", true, false},
      {"Accept", "Accept-Encoding", false, false},
      {"Accept-Encoding", "Accept", false, true},
      {"https://r.test", "https://", false, true},
      {"HTTPS://r.test", "https://", false, false},
      {"caf\xc3\xa9", "CAF\xc3\x89", false, false},  // only ASCII letters fold
      {"", "", true, true},
      {"x", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.fold) << c.a << " / " << c.b;
    // Every row is checked in both orders, so folding must be symmetric.
    EXPECT_EQ(EqualFold(c.b, c.a), c.fold) << c.b << " / " << c.a;
    EXPECT_EQ(HasPrefix(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

TEST(Strings, HTTPTokenCharacters) {
  // All 256 byte values are checked. The token set is ASCII letters, digits and the listed
  // punctuation, so no byte of 128 or more is ever a token character.
  for (int c = 0; c < 256; ++c) {
    const bool want = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(IsHTTPTokenChar(static_cast<char>(c)), want && c != 0) << c;
  }
}

TEST(Strings, CleanAndJoinPaths) {
  // Cleaning is purely lexical. Empty input becomes ".", repeated and trailing slashes collapse,
  // ".." above the root of an absolute path is dropped, and leading ".." of a relative path is
  // kept.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"a//b/./c", "a/b/c"},
      {"a//b/./c/", "a/b/c"},
      {"/a/../../b", "/b"},
      {"/../a/../b", "/b"},
      {"../a/..", ".."},
      {"../../a", "../../a"},
      {"a/b/../..", "."},
      {"a/..", "."},
      {"/", "/"},
      {"//", "/"},
      {"./x/", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // The joined result is cleaned as well, so "." and an empty directory vanish and a doubled slash
  // collapses.
  EXPECT_EQ(JoinPath(".", "f.pcap"), "f.pcap");
  EXPECT_EQ(JoinPath("/tmp/", "f.pcap"), "/tmp/f.pcap");
  EXPECT_EQ(JoinPath("", "./f.pcap"), "f.pcap");
}

// A port is split off only after "]:" for a bracketed host, or after the single colon of an
// unbracketed one. A bare IPv6 address with several colons keeps no port, and a trailing colon
// yields HasPort true with an empty port.
TEST(Strings, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    bool has_port;
  } cases[] = {
      {"[::1]:443", "::1", "443", true},
      {"[fe80::1%25eth0]:443", "fe80::1%25eth0", "443", true},
      {"[::1]", "::1", "", false},
      {"[::1]x", "::1", "", false},  // what follows the bracket is not a port
      {"[::1", "[::1", "", false},   // no closing bracket: left whole
      {"::1", "::1", "", false},     // bare IPv6: no port
      {"fe80::1%eth0", "fe80::1%eth0", "", false},
      {"registry.test:5000", "registry.test", "5000", true},
      {"registry.test", "registry.test", "", false},
      {"registry.test:", "registry.test", "", true},
      {":443", "", "443", true},
      {"10.0.0.1:x", "10.0.0.1", "x", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    const HostPort got = SplitHostPort(c.in);
    EXPECT_EQ(got.Host, c.host) << c.in;
    EXPECT_EQ(got.Port, c.port) << c.in;
    EXPECT_EQ(got.HasPort, c.has_port) << c.in;
  }
}

}  // namespace
}  // namespace vantrel::core
