#include "diagnosis/actions/http/http_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantrel::actions::internal {
namespace {

// The close-socket and TLS callbacks find their transfer through one
// pointer per thread: a transfer that starts inside another on the same
// thread ends the process by name instead of feeding the wrong one.
TEST(HTTPExchangeDeathTest, SecondTransferOnAThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Exchange outer, inner;
  RunningExchange running(&outer);
  EXPECT_DEATH(RunningExchange nested(&inner), "serve one transfer per thread");
  EXPECT_EQ(Exchange::running, &outer);
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The response head as the header callback reads it, fed line by line the
// way libcurl hands it over (each line with its CRLF).
struct ReadHead {
  int status = 0;
  HeaderList headers;
  long long content_length = -1;
  bool head_done = false;
  std::string bad_head;
};

ReadHead feed(const std::vector<std::string>& lines) {
  Exchange x;
  x.read_body = true;
  for (const auto& l : lines) {
    std::string line = l + "\r\n";
    if (Exchange::onHeader(line.data(), 1, line.size(), &x) != line.size()) break;
  }
  return {x.resp.StatusCode, x.resp.Header.All(), x.content_length, x.head_done, x.bad_head};
}

// A line that begins with a blank or a tab continues the field above it
// (obs-fold): it is joined to that field with one blank, never read as a
// field of its own. One with no field above it makes the head unreadable.
TEST(HTTPExchangeTest, FoldedLinesJoinTheFieldAbove) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    HeaderList want;
    std::string bad_head;
  };
  const std::string other = "Bearer realm=\"https://other.example/token\"";
  const std::string real = "Bearer realm=\"https://auth.example/token\"";
  const std::vector<Case> cases = {
      {"a challenge folded into another field",
       {"HTTP/1.1 401 Unauthorized", "X-Note: a", " WWW-Authenticate: " + other, "WWW-Authenticate: " + real,
        ""},
       {{"X-Note", "a WWW-Authenticate: " + other}, {"WWW-Authenticate", real}},
       ""},
      {"a challenge folded before its service",
       {"HTTP/1.1 401 Unauthorized", "WWW-Authenticate: " + real + ",", "\tservice=\"registry\",",
        "   scope=\"repository:a/b:pull\"", ""},
       {{"WWW-Authenticate", real + ", service=\"registry\", scope=\"repository:a/b:pull\""}},
       ""},
      {"an empty value continued, blank lines of blanks skipped",
       {"HTTP/1.1 200 OK", "X-A:", " one", " \t ", "\ttwo  ", "X-B: b", ""},
       {{"X-A", "one two"}, {"X-B", "b"}},
       ""},
      {"a fold after an interim answer starts afresh",
       {"HTTP/1.1 100 Continue", "X-Early: e", "", "HTTP/1.1 200 OK", "X-Late: l", " more", ""},
       {{"X-Late", "l more"}},
       ""},
      {"a continuation with no field above it",
       {"HTTP/1.1 200 OK", " X-Bad: 1", "X-Good: 1", ""},
       {},
       "malformed response header: a continuation line with no field above it"},
  };
  for (const auto& c : cases) {
    const ReadHead head = feed(c.lines);
    EXPECT_EQ(head.headers, c.want) << c.name;
    EXPECT_EQ(head.bad_head, c.bad_head) << c.name;
    EXPECT_EQ(head.head_done, c.bad_head.empty()) << c.name;
  }
}

// The numbers a server sends are read whole and within their range; a
// number that is not (trailing text, a sign, too many digits) counts as
// none: no status, no declared length.
TEST(HTTPExchangeTest, NumbersFromTheServerAreReadWhole) {
  struct Case {
    std::string status_line, content_length;
    int status;
    long long length;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK", "42", 200, 42},
      {"HTTP/2 204 ", "0", 204, 0},
      {"HTTP/1.1 404", "9223372036854775807", 404, 9223372036854775807LL},
      {"HTTP/1.1 200 OK", "9223372036854775808", 200, -1},
      {"HTTP/1.1 200 OK", "99999999999999999999999", 200, -1},
      {"HTTP/1.1 200 OK", "12abc", 200, -1},
      {"HTTP/1.1 200 OK", "-5", 200, -1},
      {"HTTP/1.1 200 OK", "+5", 200, -1},
      {"HTTP/1.1 200 OK", "", 200, -1},
      {"HTTP/1.1 2000 OK", "1", 0, 1},
      {"HTTP/1.1 20x OK", "1", 0, 1},
      {"HTTP/1.1 099 Low", "1", 0, 1},
      {"HTTP/1.1 -200 OK", "1", 0, 1},
  };
  for (const auto& c : cases) {
    const ReadHead head = feed({c.status_line, "Content-Length: " + c.content_length, ""});
    EXPECT_EQ(head.status, c.status) << c.status_line;
    EXPECT_EQ(head.content_length, c.length) << c.content_length;
  }
}

}  // namespace
}  // namespace vantrel::actions::internal
