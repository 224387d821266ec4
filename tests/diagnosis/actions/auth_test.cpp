#include "diagnosis/actions/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/actions/useragent.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/stdio_testing.h"
#include "support/https_fixture.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vantrel::testing::HTTPSFixture;

TEST(ParseAuthHeaderTest, Table) {
  struct Case {
    std::string header;
    std::string realm, service, scope;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {R"(Bearer realm="https://auth.test/token",service="registry.test",scope="repository:a/b:pull")",
       "https://auth.test/token", "registry.test", "repository:a/b:pull", ""},
      // Names and the scheme without case; values exactly as written.
      {R"(Bearer Realm="https://Auth.Test/Token",SERVICE="Reg",Scope="Repository:A:pull")",
       "https://Auth.Test/Token", "Reg", "Repository:A:pull", ""},
      {R"(BEARER realm="https://auth.test/Auth/Token",service="Docker registry")",
       "https://auth.test/Auth/Token", "Docker registry", "", ""},
      {R"(Bearer realm="https://auth.test/token")", "https://auth.test/token", "", "", ""},
      {R"(Bearer service="s",realm="r")", "r", "s", "", ""},
      {R"(Bearer realm="r",service="unterminated)", "r", "", "", ""},
      {R"(Bearer realm="")", "", "", "", R"(no realm found in auth header: Bearer realm="")"},
      {R"(Bearer realm="https://auth.test/token)", "", "", "",
       R"(no realm found in auth header: Bearer realm="https://auth.test/token)"},
      {R"(Basic Realm = "x")", "", "", "", R"(no realm found in auth header: Basic Realm = "x")"},
      {"", "", "", "", "no realm found in auth header: "},
      // Parameters by their whole names, of the bearer challenge: a realm
      // named by another parameter is never the token service.
      {R"(Bearer old_realm="https://other.example/token",realm="https://auth.example/token")",
       "https://auth.example/token", "", "", ""},
      {R"(Bearer xservice="x",service="s",myscope="m",scope="c",realm="r")", "r", "s", "c", ""},
      {R"(Bearer scope="a,realm=",realm="https://auth.test/t")", "https://auth.test/t", "", "a,realm=", ""},
      {R"(Basic realm="https://basic.test/", Bearer realm="https://auth.test/t",service="s")",
       "https://auth.test/t", "s", "", ""},
      {R"(Bearer realm="https://auth.test/t", Basic service="other")", "https://auth.test/t", "", "", ""},
      // The Bearer challenge wherever it stands.
      {R"(Negotiate, Basic realm="Registry", bearer realm="https://auth.test/T",service="Reg")",
       "https://auth.test/T", "Reg", "", ""},
      // Several fields, one a line, each read on its own: a quote never
      // closed ends with its field, and a field never continues the
      // challenge of the one before. Shown, they are joined with ", ".
      {"Basic realm=\"unclosed\n"
       R"(Bearer realm="https://auth.test/t",service="s")",
       "https://auth.test/t", "s", "", ""},
      {"Bearer realm=\"https://auth.test/t\"\nservice=\"s\",scope=\"c\"", "https://auth.test/t", "", "", ""},
      {"Basic realm=\"unclosed\nBasic x", "", "", "",
       R"(no realm found in auth header: Basic realm="unclosed, Basic x)"},
      // An unquoted value is a token: a URL that is not quoted names its
      // scheme alone, and the rest up to the next comma is passed over.
      {"Bearer realm=https://auth.example/token,service=registry.example", "https", "registry.example", "",
       ""},
      {R"(Bearer realm=https://x/t?a=1;b="2,3",scope=repository:a/b:pull,service="s")", "https", "s",
       "repository", ""},
      {R"(Bearer realm="r",service="a\"b",scope="c")", "r", "", "c", ""},
      {R"(Bearer error_realm="https://other.example/token")", "", "", "",
       R"(no realm found in auth header: Bearer error_realm="https://other.example/token")"},
  };
  for (const auto& c : cases) {
    auto [challenge, err] = ParseAuthHeader(c.header);
    EXPECT_EQ(challenge.Realm, c.realm) << c.header;
    EXPECT_EQ(challenge.Service, c.service) << c.header;
    EXPECT_EQ(challenge.Scope, c.scope) << c.header;
    EXPECT_EQ(err.Message(), c.error) << c.header;
  }
}

TEST(BuildTokenURLTest, EscapesAndOrdersParameters) {
  struct Case {
    std::string realm, service, scope, want;
  };
  const std::vector<Case> cases = {
      {"R", "", "", "R"},
      {"R", "S", "repository:ns/app:pull", "R?scope=repository%3Ans%2Fapp%3Apull&service=S"},
      {"R", "", "repository:app:pull,push", "R?scope=repository%3Aapp%3Apull%2Cpush"},
      {"R", "a b~c-d_e.f", "", "R?service=a+b~c-d_e.f"},
      {"R", "\xc3\xa9", "", "R?service=%C3%A9"},
      // A realm's own query is kept, and the parameters join it.
      {"https://a.test/t?x=1", "s&t=u", "", "https://a.test/t?x=1&service=s%26t%3Du"},
      {"https://auth.example/token?client=x", "Docker registry", "repository:a/b:pull",
       "https://auth.example/token?client=x&scope=repository%3Aa%2Fb%3Apull&service=Docker+registry"},
      {"https://a.test/t?", "S", "", "https://a.test/t?service=S"},
      {"https://a.test/t?x=1&", "S", "", "https://a.test/t?x=1&service=S"},
      {"https://a.test/t?x=1", "", "", "https://a.test/t?x=1"},
      // A fragment is never sent: the parameters go before it.
      {"https://a.test/t#f?g", "S", "", "https://a.test/t?service=S#f?g"},
      {"https://a.test/t?x=1#f", "S", "", "https://a.test/t?x=1&service=S#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildTokenURL(c.realm, c.service, c.scope), c.want) << c.want;
}

TEST(ParseTokenResponseTest, Table) {
  struct Case {
    std::string body;
    std::string token;
    std::string error_prefix;  // empty: success
  };
  const std::vector<Case> cases = {
      {R"({"token":"abc","access_token":"other"})", "abc", ""},
      {R"({"token":7,"access_token":"xyz"})", "", R"(invalid token response: "token" is not a string)"},
      {R"({"access_token":"xyz"})", "xyz", ""},
      {R"({"token":""})", "", ""},
      {R"({"token":null,"access_token":""})", "", ""},
      // An empty "token" gives way to a non-empty "access_token".
      {R"({"token":"","access_token":"xyz"})", "xyz", ""},
      {"{}", "", "no token found in response: {}"},
      {"null", "", "no token found in response: null"},
      {R"({"token":1})", "", R"(invalid token response: "token" is not a string)"},
      {"<html>", "", "failed to unmarshal token response: "},
      {"[1]", "", "failed to unmarshal token response: "},
      {"", "", "failed to unmarshal token response: "},
      // Member names as the pull clients match them: exactly, or else
      // without case (Unicode's simple folding: U+212A is a "k", U+017F an
      // "s", while U+0130 and U+0131 fold to no "i").
      {R"({"Token":"abc"})", "abc", ""},
      {R"({"Access_Token":"xyz"})", "xyz", ""},
      {R"({"TOKEN":"","ACCESS_TOKEN":"xyz"})", "xyz", ""},
      {R"({"token":"first","Token":"second"})", "second", ""},
      {R"({"to\u212Aen":"kelvin"})", "kelvin", ""},
      {"{\"acce\xC5\xBFs_token\":\"long-s\"}", "long-s", ""},
      {R"({"Token":7})", "", R"(invalid token response: "token" is not a string)"},
      {R"({"token":"t","Expires_In":"300"})", "",
       R"(invalid token response: "expires_in" is not a whole number)"},
      {R"({"token":"t","Issued_At":"yesterday"})", "",
       R"(invalid token response: "issued_at" is not an RFC 3339 time)"},
      {R"({"token":"t","\u0130ssued_at":"yesterday"})", "t", ""},
      {R"({"token":"t","\u0131ssued_at":"not a time","issued_at":"2026-12-15T10:00:00Z"})", "t", ""},
      {"{\"token\":\"t\",\"\xC4\xB1ssued_at\":\"not a time\",\"issued_at\":\"2026-12-15T10:00:00Z\"}", "t",
       ""},
      {R"({"tok\u0131n":"x","access_tok\u0130n":"y"})", "",
       R"(no token found in response: {"tok\u0131n":"x","access_tok\u0130n":"y"})"},
      {R"({"tokens":"abc","xtoken":"x"})", "",
       R"(no token found in response: {"tokens":"abc","xtoken":"x"})"},
  };
  for (const auto& c : cases) {
    auto [token, err] = parseTokenResponse(c.body);
    EXPECT_EQ(token, c.token) << c.body;
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.error_prefix)) << c.body;
    }
  }
  auto [token, err] = parseTokenResponse("<html>");
  EXPECT_EQ(err.Message(),
            "failed to unmarshal token response: the body is not a JSON object (6 bytes, no Content-Type)");
}

// Malformed bodies fail with the JSON reader's own message, as the reader
// that builds a document gives it; where it quotes what it read of a
// token's value, and in the body, the value is replaced by the mark.
TEST(ParseTokenResponseTest, KeepsTheReaderMessage) {
  struct Case {
    std::string body;
    std::string shown;     // the body as quoted
    std::string read_was;  // the reader's "last read" text that is replaced ("" when kept)
  };
  const std::vector<Case> cases = {
      {"{\"a\":\"b\"} x", "{\"a\":\"b\"} x", ""},
      {"{\"a\":", "{\"a\":", ""},
      {"{\"token\":\"a\",}", "{\"token\":\"[redacted]\",}", ""},
      {"{\"token\":\"a\"} x", "{\"token\":\"[redacted]\"} x", "\"a\"} x"},
      {"{\"token\":\"\xff\"}", "{\"token\":\"[redacted]\"}", "\"\xff"},
      {std::string("{\"token\":\"a\0b\"}", 14), "{\"token\":\"[redacted]\"", "\"a<U+0000>"},
      {"{\"access_token\":\"sec", "{\"access_token\":\"[redacted]", "\"sec"},
  };
  for (const Case& c : cases) {
    std::string reader_message;
    try {
      nlohmann::json doc = nlohmann::json::parse(c.body);
    } catch (const nlohmann::json::exception& e) {
      reader_message = e.what();
    }
    ASSERT_FALSE(reader_message.empty()) << c.body;
    if (!c.read_was.empty()) {
      const std::string quoted = "last read: '" + c.read_was + "'";
      const size_t at = reader_message.find(quoted);
      ASSERT_NE(at, std::string::npos) << reader_message;
      reader_message.replace(at, quoted.size(), "last read: '\"[redacted]'");
    }
    auto [token, err] = parseTokenResponse(c.body);
    EXPECT_EQ(token, "");
    EXPECT_EQ(err.Message(), "failed to unmarshal token response: " + reader_message + ", body: " + c.shown);
  }
}

// Every string value of a member that can hold a credential is replaced by
// the mark, at any depth and in bodies that are not JSON; nothing else
// changes.
TEST(RedactTokenMembersTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"token":"abc","expires_in":1e999})", R"({"token":"[redacted]","expires_in":1e999})"},
      {R"({"access_token":7,"refresh_token":"r1"})", R"({"access_token":7,"refresh_token":"[redacted]"})"},
      {R"({"id_token" :	"a\"b\\","token":"" })", R"({"id_token" :	"[redacted]","token":"[redacted]" })"},
      {R"({"a":{"b":[{"access_token":"deep"}]}})", R"({"a":{"b":[{"access_token":"[redacted]"}]}})"},
      // A name written with escapes is the same name.
      {R"({"\u0074oken":"abc","to\/ken":"x"})", R"({"\u0074oken":"[redacted]","to\/ken":"x"})"},
      // Only members: a value that reads "token", other names, other kinds.
      {R"({"kind":"token","tokens":"x","token":["z"]})", R"({"kind":"token","tokens":"x","token":["z"]})"},
      // The names in any case, as the token is read.
      {R"({"Token":"y","ACCESS_TOKEN":"a","Refresh_Token":"r","ID_TOKEN":"i"})",
       R"({"Token":"[redacted]","ACCESS_TOKEN":"[redacted]","Refresh_Token":"[redacted]","ID_TOKEN":"[redacted]"})"},
      {R"({"to\u212Aen":"k","acce\u017Fs_token":"s","a":{"T\u006FKEN":"deep"}})",
       R"({"to\u212Aen":"[redacted]","acce\u017Fs_token":"[redacted]","a":{"T\u006FKEN":"[redacted]"}})"},
      // Names that fold to no token member name hold no token.
      {R"({"\u0130d_token":"i","tok\u0131n":"x"})", R"({"\u0130d_token":"i","tok\u0131n":"x"})"},
      {R"(["token","abc"])", R"(["token","abc"])"},
      // Cut short, inside the value or before it.
      {R"({"token":"abc)", R"({"token":"[redacted])"},
      {R"({"token":"ab\")", R"({"token":"[redacted])"},
      {R"({"token":)", R"({"token":)"},
      // Not JSON at all.
      {"<html>token: abc</html>", "<html>token: abc</html>"},
      {"error: {\"token\": \"abc\"} trailing \"", "error: {\"token\": \"[redacted]\"} trailing \""},
      {"", ""},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(RedactTokenMembers(body), want) << body;
    EXPECT_EQ(RedactTokenMembers(want), want) << body;
  }
}

// Nesting deeper than 64 levels fails like any body that does not parse,
// however the body goes on; 64 levels still read.
TEST(ParseTokenResponseTest, NestingLimit) {
  const auto nested = [](int levels, const std::string& open, const std::string& inner,
                         const std::string& close) {
    std::string body;
    for (int i = 0; i < levels; ++i) body += open;
    body += inner;
    for (int i = 0; i < levels; ++i) body += close;
    return body;
  };
  const std::string too_deep = "failed to unmarshal token response: nesting deeper than 64 levels, body: ";
  // Arrays are no object: described by their size, never quoted.
  const auto described = [](const std::string& why, const std::string& body) {
    return "failed to unmarshal token response: " + why + " (" + std::to_string(body.size()) +
           " bytes, no Content-Type)";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string token;
    std::string error;  // whole message; empty: success
  };
  std::vector<Case> cases;
  for (int levels : {63, 64}) {
    const std::string arrays = nested(levels, "[", "", "]");
    cases.push_back({"arrays " + std::to_string(levels), arrays, "",
                     described("cannot unmarshal array into an object", arrays)});
    const std::string objects = nested(levels, "{\"a\":", "1", "}");
    cases.push_back(
        {"objects " + std::to_string(levels), objects, "", "no token found in response: " + objects});
    // The token beside a member nested to the limit.
    const std::string beside = "{\"token\":\"deep\",\"x\":" + nested(levels - 1, "[", "", "]") + "}";
    cases.push_back({"token beside " + std::to_string(levels), beside, "deep", ""});
  }
  const std::string arrays65 = nested(65, "[", "", "]");
  const std::string objects65 = nested(65, "{\"a\":", "1", "}");
  const std::string mixed65 = "{\"token\":\"t\",\"x\":" + nested(32, "[{\"y\":", "0", "}]") + "}";
  const std::string beside65 = "{\"token\":\"deep\",\"x\":" + nested(64, "[", "", "]") + "}";
  // The token's value is not quoted.
  const std::string mixed65_shown =
      "{\"token\":\"[redacted]\",\"x\":" + nested(32, "[{\"y\":", "0", "}]") + "}";
  const std::string beside65_shown = "{\"token\":\"[redacted]\",\"x\":" + nested(64, "[", "", "]") + "}";
  const std::string open_only(4 * 1024 * 1024, '[');
  const std::string open_objects = nested(100000, "{\"a\":", "", "");
  cases.push_back({"arrays 65", arrays65, "", described("the body is not a JSON object", arrays65)});
  cases.push_back({"objects 65", objects65, "", too_deep + objects65});
  cases.push_back({"objects and arrays 65", mixed65, "", too_deep + mixed65_shown});
  cases.push_back({"token beside 65", beside65, "", too_deep + beside65_shown});
  cases.push_back({"4 MiB of [", open_only, "", described("the body is not a JSON object", open_only)});
  cases.push_back({"unclosed objects", open_objects, "", too_deep + open_objects});
  for (const auto& c : cases) {
    auto [token, err] = parseTokenResponse(c.body);
    EXPECT_EQ(token, c.token) << c.name;
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
}

// Only the top-level members count, the last of a repeated one wins, and
// values of every kind elsewhere are read past.
TEST(ParseTokenResponseTest, TopLevelMembersOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":{"token":"inner"},"access_token":"outer"})", "outer"},
      {R"({"token":"first","token":"second"})", "second"},
      {R"({"token":"first","token":"","access_token":"x"})", "x"},
      {R"({"token":"first","token":null})", "first"},
      {R"({"a":{"token":7},"x":[1,-2,3.5,true,false,null,"s",{}]})", ""},
      {R"({"token":"a\"b\\c\u00e9\ud83d\ude00"})", "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80"},
      {R"( {"token" : "spaced"} )", "spaced"},
  };
  for (const auto& [body, want] : cases) {
    auto [token, err] = parseTokenResponse(body);
    EXPECT_EQ(token, want) << body;
    if (!want.empty()) {
      EXPECT_FALSE(err) << body << ": " << err.Message();
    }
  }
  for (const char* scalar : {"\"abc\"", "7", "-1.5", "true"}) {
    auto [token, err] = parseTokenResponse(scalar);
    EXPECT_THAT(err.Message(), StartsWith("failed to unmarshal token response: cannot unmarshal ")) << scalar;
  }
  EXPECT_EQ(parseTokenResponse("\"abc\"").second.Message(),
            "failed to unmarshal token response: cannot unmarshal string into an object (5 bytes, no "
            "Content-Type)");
  EXPECT_EQ(
      parseTokenResponse("7").second.Message(),
      "failed to unmarshal token response: cannot unmarshal number into an object (1 byte, no Content-Type)");
  EXPECT_EQ(parseTokenResponse("true").second.Message(),
            "failed to unmarshal token response: cannot unmarshal boolean into an object (4 bytes, no "
            "Content-Type)");
}

// A body that is no JSON object may be a token as a whole (a bare JWT, a
// JSON string, form encoding): an error names its size and Content-Type,
// never the body nor what the JSON reader read of it. A body that opens an
// object, or is null, is quoted with its token members redacted.
TEST(ParseTokenResponseTest, BodiesOfAnotherShapeAreDescribed) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzM2NyM3QifQ.s3cr3t";
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string body;
    std::string content_type;
    std::string error;
  };
  const std::string prefix = "failed to unmarshal token response: ";
  const std::string not_object = prefix + "the body is not a JSON object (";
  const std::vector<Case> cases = {
      {jwt, "application/jwt", not_object + "50 bytes, Content-Type: application/jwt)"},
      {"\"" + jwt + "\"", "application/json",
       prefix + "cannot unmarshal string into an object (52 bytes, Content-Type: application/json)"},
      {"\"s3cr3t", "", not_object + "7 bytes, no Content-Type)"},
      {"access_token=s3cr3t&token_type=bearer", "application/x-www-form-urlencoded",
       not_object + "37 bytes, Content-Type: application/x-www-form-urlencoded)"},
      {"[\"s3cr3t\"]", "application/json",
       prefix + "cannot unmarshal array into an object (10 bytes, Content-Type: application/json)"},
      {"[\"s3cr3t\",", "", not_object + "10 bytes, no Content-Type)"},
      {" s3cr3t ", "text/plain", not_object + "8 bytes, Content-Type: text/plain)"},
      {bom + "\"s3cr3t\"", "", not_object + "11 bytes, no Content-Type)"},
      {std::string("\"s3cr3t\"\0x", 10), "", not_object + "10 bytes, no Content-Type)"},
      {"null s3cr3t", "", not_object + "11 bytes, no Content-Type)"},
      {"", "", not_object + "0 bytes, no Content-Type)"},
      // Quoted as before.
      {" null\n", "", "no token found in response:  null\n"},
      {"{\"token\":\"s3cr3t\",}", "", prefix},
      {bom + "{\"token\":\"s3cr3t\"}", "",
       "invalid token response: the body begins with a UTF-8 byte order mark, body: " + bom +
           "{\"token\":\"[redacted]\"}"},
  };
  for (const auto& c : cases) {
    auto [token, err] = parseTokenResponse(c.body, c.content_type);
    EXPECT_EQ(token, "") << c.body;
    EXPECT_THAT(err.Message(), StartsWith(c.error)) << c.body;
    if (c.error.back() == ')') {
      EXPECT_EQ(err.Message(), c.error) << c.body;
    }
    EXPECT_THAT(err.Message(), Not(HasSubstr("s3cr3t"))) << c.body;
  }
}

// What the token clients of a pull refuse is refused here too: a byte
// order mark, anything but white space after the value, and a standard
// member of the wrong kind. Absent members and null stay allowed.
TEST(ParseTokenResponseTest, AsStrictAsThePullClients) {
  struct Case {
    std::string body;
    std::string error;  // empty: the token "t"
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {bom + R"({"token":"t"})", "invalid token response: the body begins with a UTF-8 byte order mark"},
      {std::string("{\"token\":\"t\"}\0<html>", 20),
       "invalid token response: data after the top-level value"},
      {std::string("{\"token\":\"t\"} \0", 15), "invalid token response: data after the top-level value"},
      {R"({"token":"t"} <html></html>)", "failed to unmarshal token response: "},
      {R"({"token":["t"]})", R"(invalid token response: "token" is not a string)"},
      {R"({"token":"t","access_token":{}})", R"(invalid token response: "access_token" is not a string)"},
      {R"({"token":"t","refresh_token":1})", R"(invalid token response: "refresh_token" is not a string)"},
      {R"({"token":"t","expires_in":"300"})",
       R"(invalid token response: "expires_in" is not a whole number)"},
      {R"({"token":"t","expires_in":300.5})",
       R"(invalid token response: "expires_in" is not a whole number)"},
      {R"({"token":"t","expires_in":3e2})", R"(invalid token response: "expires_in" is not a whole number)"},
      {R"({"token":"t","expires_in":18446744073709551615})",
       R"(invalid token response: "expires_in" is not a whole number)"},
      {R"({"token":"t","issued_at":"yesterday"})",
       R"(invalid token response: "issued_at" is not an RFC 3339 time)"},
      {R"({"token":"t","issued_at":1765760000})",
       R"(invalid token response: "issued_at" is not an RFC 3339 time)"},
      {R"({"token":"t","issued_at":"2026-02-30T10:00:00Z"})",
       R"(invalid token response: "issued_at" is not an RFC 3339 time)"},
      {R"({"token":"t","issued_at":"2026-12-15T10:00:00"})",
       R"(invalid token response: "issued_at" is not an RFC 3339 time)"},
      {R"({"token":"t","issued_at":"2026-12-15 10:00:00Z"})",
       R"(invalid token response: "issued_at" is not an RFC 3339 time)"},
      // Accepted as the clients accept them.
      {R"({"token":"t","expires_in":300,"issued_at":"2026-12-15T10:00:00Z","refresh_token":"r"})", ""},
      {R"({"token":"t","expires_in":-1,"issued_at":"2024-02-29T23:59:59.123456789+05:30"})", ""},
      {R"({"token":"t","access_token":null,"refresh_token":null,"expires_in":null,"issued_at":null})", ""},
      {R"({"token":"t","a":{"expires_in":"x","issued_at":5}})", ""},
      {" \n\t{\"token\":\"t\"}\r\n ", ""},
  };
  for (const auto& c : cases) {
    auto [token, err] = parseTokenResponse(c.body);
    if (c.error.empty()) {
      EXPECT_EQ(token, "t") << c.body;
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
    } else {
      EXPECT_EQ(token, "") << c.body;
      EXPECT_THAT(err.Message(), StartsWith(c.error)) << c.body;
    }
  }
}

TEST(IsNetworkErrorTest, Table) {
  struct Case {
    const char* name;
    core::Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"absent", core::Error(), false},
      {"plain", core::Error::New("token request failed with status 403: denied"), false},
      {"network kind", core::Error::Network("tls: failed to verify certificate"), true},
      {"network kind in the chain",
       core::Error::Wrap("failed to read response body: x", core::Error::Network("x", 0, true)), true},
      {"fragment no such host", core::Error::New("dial tcp: lookup h: No Such Host"), true},
      {"body holds timeout", core::Error::New("token request failed with status 504: gateway Timeout"), true},
      {"connection reset", core::Error::New("read: connection reset by peer"), true},
      {"broken pipe", core::Error::New("write: broken pipe"), true},
      {"deadline", core::Error::New("context deadline exceeded"), true},
      {"errno only", core::Error::Wrap("x", core::Error::Network("y", EHOSTUNREACH)), true},
      {"unrelated errno", core::Error::New("permission denied"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNetworkError(c.err), c.want) << c.name;
}

// A realm with no scheme never reaches a host and counts as a network error.
TEST(SendTokenRequestTest, RealmWithoutScheme) {
  auto [token, status, err] = sendTokenRequest("auth.test/token?service=x", std::nullopt);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNetworkError(err));
}

// A token request's answer as the client takes it: the status, the token,
// and an error that begins with `error` (none when it is empty).
struct TokenAnswerCase {
  std::string path;
  int status;
  std::string token;
  std::string error;
};

// Each case's path asked of `server`, without credentials. A failure is
// the server's, never the network's, and never quotes a token the bodies
// carry ("s3cr3t").
void expectTokenAnswers(const HTTPSFixture& server, const std::vector<TokenAnswerCase>& cases) {
  for (const auto& c : cases) {
    auto [token, status, err] = sendTokenRequest(server.base() + c.path, std::nullopt);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(token, c.token) << c.path;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.error)) << c.path;
      EXPECT_THAT(err.Message(), Not(HasSubstr("s3cr3t"))) << c.path;
      EXPECT_FALSE(IsNetworkError(err)) << c.path;
    }
  }
}

TEST(SendTokenRequestTest, ResponsesTable) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  const std::vector<TokenAnswerCase> cases = {
      {"/token/token", 200, "abc", ""},
      {"/token/access_token", 200, "xyz", ""},
      {"/token/empty", 200, "", ""},
      {"/token/null", 200, "", "no token found in response: null"},
      {"/token/object", 200, "", "no token found in response: {}"},
      {"/token/401", 401, "", R"(token request failed with status 401: {"details":"unauthorized"})"},
      {"/token/badjson", 200, "", "failed to unmarshal token response: "},
      {"/token/oversize", 200, "", "failed to read response body: response body exceeds 4 MiB"},
      // The server hangs up before the declared length: a cut-off body, not
      // an unreachable host.
      {"/token/short", 200, "", "failed to read response body: unexpected end of response body"},
      {"/token/limit", 200, "big", ""},
  };
  expectTokenAnswers(server, cases);
  // The status error keeps the body, so a body that speaks of a time-out
  // makes it a network error.
  auto [token, status, err] = sendTokenRequest(server.base() + "/token/timeoutbody", std::nullopt);
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(IsNetworkError(err));
}

// A token service's answer quoted in an error never shows a token.
TEST(SendTokenRequestTest, QuotedBodiesHoldNoToken) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::Script script;
  script["/quoted/500"] = {500, {}, R"({"token":"s3cr3t","detail":"upstream"})", ""};
  script["/quoted/overflow"] = {200, {}, R"({"token":"s3cr3t","expires_in":1e999})", ""};
  script["/quoted/none"] = {200, {}, R"({"access_token":null,"refresh_token":"s3cr3t"})", ""};
  HTTPSFixture server(script);
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/quoted/500", 500,
       R"(token request failed with status 500: {"token":"[redacted]","detail":"upstream"})"},
      {"/quoted/overflow", 200,
       "failed to unmarshal token response: [json.exception.out_of_range.406] number overflow parsing "
       R"('1e999', body: {"token":"[redacted]","expires_in":1e999})"},
      {"/quoted/none", 200,
       R"(no token found in response: {"access_token":null,"refresh_token":"[redacted]"})"},
  };
  for (const auto& c : cases) {
    auto [token, status, err] = sendTokenRequest(server.base() + c.path, std::nullopt);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(token, "") << c.path;
    EXPECT_EQ(err.Message(), c.error) << c.path;
  }
}

// Answers as token services send them: member names in another case, and
// bodies compressed as the pulling clients take them, gzip alone. A quoted
// body is the decoded one, with no token in it whatever the case of its
// member's name; a gzip body of several members is read whole; a body that
// does not decode, or comes in an encoding that was not asked for, is the
// server's fault, not the network's, and names the encoding.
TEST(SendTokenRequestTest, AnswersAsTokenServicesSendThem) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::Script script;
  script["/t/Token"] = {200, {}, R"({"Token":"abc"})", ""};
  script["/t/Access_Token"] = {200, {}, R"({"Access_Token":"xyz","Expires_In":300})", ""};
  script["/t/Refresh_Token"] = {200, {}, R"({"TOKEN_TYPE":"bearer","Refresh_Token":"s3cr3t"})", ""};
  script["/t/gzip"] = {200, {}, R"({"token":"gz"})", "", "", "gzip"};
  script["/t/gzip-members"] = {200, {}, R"({"token":"two-members"})", "", "", "gzip-members"};
  script["/t/identity"] = {200, {{"Content-Encoding", "identity"}}, R"({"token":"plain"})", ""};
  script["/t/gzip-trailing"] = {200, {}, R"({"token":"s3cr3t"})", "", "", "gzip-trailing"};
  script["/t/gzip-cut"] = {200, {}, R"({"token":"s3cr3t"})", "", "", "gzip-cut"};
  script["/t/deflate"] = {200, {}, R"({"access_token":"s3cr3t"})", "", "", "deflate"};
  script["/t/br"] = {200, {{"Content-Encoding", "br"}}, R"({"token":"s3cr3t"})", ""};
  script["/t/gzip-twice"] = {200, {{"Content-Encoding", "gzip, gzip"}}, R"({"token":"s3cr3t"})", ""};
  script["/t/gzip401"] = {401, {}, R"({"details":"unauthorized","Token":"s3cr3t"})", "", "", "gzip"};
  script["/t/badgzip"] = {200, {{"Content-Encoding", "gzip"}}, R"({"token":"s3cr3t"})", ""};
  script["/t/deflate401"] = {401, {}, R"({"details":"unauthorized"})", "", "", "deflate"};
  script["/t/badgzip403"] = {403, {{"Content-Encoding", "gzip"}}, R"({"details":"denied"})", ""};
  HTTPSFixture server(script);
  const std::string undecodable = "failed to read response body: cannot decode the response body ";
  const std::string not_asked = ": the encoding was not asked for (the request accepts gzip only)";
  const std::vector<TokenAnswerCase> cases = {
      {"/t/Token", 200, "abc", ""},
      {"/t/Access_Token", 200, "xyz", ""},
      {"/t/Refresh_Token", 200, "",
       R"(no token found in response: {"TOKEN_TYPE":"bearer","Refresh_Token":"[redacted]"})"},
      {"/t/gzip", 200, "gz", ""},
      {"/t/gzip-members", 200, "two-members", ""},
      {"/t/identity", 200, "plain", ""},
      {"/t/gzip-trailing", 200, "",
       undecodable + "(Content-Encoding: gzip): bytes after the last gzip member are not a gzip member"},
      {"/t/gzip-cut", 200, "",
       undecodable + "(Content-Encoding: gzip): the gzip stream ends inside a member"},
      {"/t/deflate", 200, "", undecodable + "(Content-Encoding: deflate)" + not_asked},
      {"/t/br", 200, "", undecodable + "(Content-Encoding: br)" + not_asked},
      {"/t/gzip-twice", 200, "", undecodable + "(Content-Encoding: gzip, gzip)" + not_asked},
      {"/t/gzip401", 401, "",
       R"(token request failed with status 401: {"details":"unauthorized","Token":"[redacted]"})"},
      {"/t/badgzip", 200, "", undecodable + "(Content-Encoding: gzip): the body is not in the gzip format"},
      // A refusal stays a refusal whatever became of its body.
      {"/t/deflate401", 401, "",
       "token request failed with status 401: the body could not be read: cannot decode the response body "
       "(Content-Encoding: deflate)" +
           not_asked},
      {"/t/badgzip403", 403, "",
       "token request failed with status 403: the body could not be read: cannot decode the response body "
       "(Content-Encoding: gzip): the body is not in the gzip format"},
  };
  expectTokenAnswers(server, cases);
  // Every request asked for gzip alone, as the pull clients ask.
  for (const auto& head : server.RawHeads()) EXPECT_THAT(head, HasSubstr("\nAccept-Encoding: gzip\n"));
}

// A 2xx answer that is no JSON object is described by its size and
// Content-Type, whatever it holds.
TEST(SendTokenRequestTest, AnswersThatAreNoJSONObjectAreDescribed) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::Script script;
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzM2NyM3QifQ.s3cr3t";
  script["/shape/jwt"] = {200, {{"Content-Type", "text/plain; charset=utf-8"}}, jwt, ""};
  script["/shape/string"] = {200, {}, "\"" + jwt + "\"", ""};
  script["/shape/form"] = {
      200, {{"Content-Type", "application/x-www-form-urlencoded"}}, "access_token=s3cr3t&expires_in=300", ""};
  script["/shape/gzip"] = {200, {{"Content-Type", "application/jwt"}}, jwt, "", "", "gzip"};
  HTTPSFixture server(script);
  const std::string not_object = "failed to unmarshal token response: the body is not a JSON object (";
  const std::vector<TokenAnswerCase> cases = {
      {"/shape/jwt", 200, "", not_object + "50 bytes, Content-Type: text/plain; charset=utf-8)"},
      {"/shape/string", 200, "",
       "failed to unmarshal token response: cannot unmarshal string into an object (52 bytes, no "
       "Content-Type)"},
      {"/shape/form", 200, "", not_object + "34 bytes, Content-Type: application/x-www-form-urlencoded)"},
      // The size of the body as decoded.
      {"/shape/gzip", 200, "", not_object + "50 bytes, Content-Type: application/jwt)"},
  };
  expectTokenAnswers(server, cases);
}

TEST(SendTokenRequestTest, CredentialsOnlyWithBothTexts) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  struct Case {
    std::optional<BasicAuthCredentials> creds;
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {BasicAuthCredentials{"user", ""}, ""},
      {BasicAuthCredentials{"", "pw"}, ""},
      {BasicAuthCredentials{"user", "pw"}, "Basic dXNlcjpwdw=="},
      {BasicAuthCredentials{"Aladdin", "open sesame"}, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const auto& c : cases) {
    auto [token, status, err] = sendTokenRequest(server.base() + "/token/echo", c.creds);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(token, c.want_auth);
  }
}

// A redirect that the credentials may not follow (another host, or down to
// plain HTTP) is named: what answers there says nothing about them.
TEST(SendTokenRequestTest, CredentialsWithheldOnARedirectAreNamed) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture other;
  HTTPSFixture server;
  const std::string other_base = "https://localhost:" + std::to_string(other.port());
  const std::string same_host_other_port = other.base();
  const BasicAuthCredentials creds{"user", "pw"};
  struct Case {
    std::string to;  // where /goto sends the request
    std::optional<BasicAuthCredentials> creds;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {other_base + "/token/token", creds, "",
       "the token service redirected the request to " + other_base +
           "/token/token and the credentials were not sent"},
      {"https://u:secret@localhost:" + std::to_string(other.port()) + "/token/401", creds, "",
       "the token service redirected the request to " + other_base +
           "/token/401 and the credentials were not sent"},
      // The same host on another port may be another service.
      {same_host_other_port + "/token/token", creds, "",
       "the token service redirected the request to " + same_host_other_port +
           "/token/token and the credentials were not sent"},
      {"https://u:secret@127.0.0.1:" + std::to_string(other.port()) + "/token/echo", creds, "",
       "the token service redirected the request to " + same_host_other_port +
           "/token/echo and the credentials were not sent"},
      // Nothing withheld: the same host keeps the credentials, and an
      // anonymous request has none to withhold.
      {server.base() + "/token/echo", creds, "Basic dXNlcjpwdw==", ""},
      {other_base + "/token/token", std::nullopt, "abc", ""},
  };
  for (const auto& c : cases) {
    auto [token, status, err] = sendTokenRequest(server.base() + "/goto?to=" + c.to, c.creds);
    EXPECT_EQ(token, c.token) << c.to;
    EXPECT_EQ(err.Message(), c.error) << c.to;
    EXPECT_FALSE(IsNetworkError(err)) << c.to;
  }
  // Every redirect to the other service reached it, and none with the credentials.
  EXPECT_EQ(other.RawHeads().size(), 5u);
  for (const auto& head : other.RawHeads()) EXPECT_THAT(head, Not(HasSubstr("Authorization"))) << head;
}

TEST(RequestTokenTest, SpinnerNamesTheRealmHostAndUserAgentFollowsTheHook) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  std::ostringstream out, err_out;
  core::ScopedStdio stdio(&out, &err_out);

  AuthChallenge request;
  request.Realm = server.base() + "/token/token";
  request.Service = "svc";
  const TokenAnswer answer = RequestToken(request, BasicAuthCredentials());
  EXPECT_FALSE(answer.Err) << answer.Err.Message();
  EXPECT_EQ(answer.Token, "abc");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_THAT(out.str(), StartsWith("Requesting token from " + server.host() + " "));
  EXPECT_THAT(out.str(), ::testing::EndsWith("\rRequesting token from " + server.host() + " Done!\n"));

  SetUserAgentFunc([] { return std::string("vantrel-test/1.0"); });
  request.Service.clear();
  RequestToken(request, BasicAuthCredentials());
  SetUserAgentFunc(nullptr);
  RequestToken(request, BasicAuthCredentials());

  auto log = server.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_THAT(log[0], HasSubstr(R"("path": "/token/token?service=svc")"));
  EXPECT_THAT(log[0], ::testing::Not(HasSubstr("user-agent")));
  EXPECT_THAT(log[1], HasSubstr(R"("user-agent": "vantrel-test/1.0")"));
  EXPECT_THAT(log[2], ::testing::Not(HasSubstr("user-agent")));
}

}  // namespace
}  // namespace vantrel::actions
