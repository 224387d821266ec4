#include "diagnosis/core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diagnosis/core/format.h"
#include "diagnosis/core/interface.h"

namespace vantrel::core {
namespace {

TEST(ValueReaders, IntegerReaderAcceptsWholeAndTruncatedFloatsOnly) {
  struct Case {
    Value value;
    int64_t want;
  } cases[] = {
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(42), 42},
      {Value("42"), 0},
      {Value(true), 0},
      {Value(), 0},
      {Value(std::nan("")), 0},
      {Value(1e300), std::numeric_limits<int64_t>::max()},
      {Value(-1e300), std::numeric_limits<int64_t>::min()},
      {Value(9223372036854775807.0), std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadInt(c.value), c.want) << Plain(c.value);
}

TEST(ValueReaders, StringSliceKeepsTextItemsOfMixedLists) {
  EXPECT_EQ(ReadStringSlice(Value(ValueList{"a", 1, "b"})), (TextList{"a", "b"}));
  EXPECT_EQ(ReadStringSlice(Value(TextList{"x"})), (TextList{"x"}));
  EXPECT_TRUE(ReadStringSlice(Value("a")).empty());
  EXPECT_EQ(ReadString(Value(5)), "");
  EXPECT_FALSE(ReadBool(Value("true")));
}

TEST(ExecutionResultReaders, MissingKeyAbsentOutputsAndPresentAbsentValueDiffer) {
  auto r = NewExecutionResult("p");
  r->SetOutput("nil", Value());
  EXPECT_TRUE(r->GetOutput("nil").second);
  EXPECT_FALSE(r->GetOutput("missing").second);
  r->Outputs.reset();
  EXPECT_FALSE(r->GetOutput("nil").second);
  EXPECT_EQ(r->GetOutputInt("nil"), 0);
  r->SetOutput("n", Value(7));  // recreates the outputs map
  EXPECT_EQ(r->GetOutputInt("n"), 7);

  r->Success = true;
  r->MarkSkipped("why");
  EXPECT_TRUE(r->Success);
  r->SetError("boom");
  EXPECT_FALSE(r->Success);
}

TEST(DiagnosticReport, FailedPluginsLeaveOutSkippedEntries) {
  DiagnosticReport report;
  EXPECT_TRUE(report.GetFailedPlugins().empty());
  PluginResult ok{"a", true};
  PluginResult failed{"b", false};
  PluginResult skipped{"c", false};
  skipped.Skipped = true;
  report.Results = {ok, failed, skipped};
  EXPECT_EQ(report.GetFailedPlugins(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(report.GetSkippedPlugins(), (std::vector<std::string>{"c"}));
  ASSERT_NE(report.GetResultByPlugin("b"), nullptr);
  EXPECT_EQ(report.GetResultByPlugin("zz"), nullptr);
}

struct Point {
  int x = 1;
  std::string PlainString() const { return "{" + std::to_string(x) + "}"; }
};

TEST(PlainForm, PrintsEachKindLikeTheToolShowsIt) {
  struct Case {
    Value value;
    const char* want;
  } cases[] = {
      {Value(), "<nil>"},
      {Value("text"), "text"},
      {Value(-12), "-12"},
      {Value(true), "true"},
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value(1e6), "1e+06"},
      {Value(123456.0), "123456"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(TextList{"192.0.2.1", "192.0.2.2"}), "[192.0.2.1 192.0.2.2]"},
      {Value(TextList{}), "[]"},
      {Value(ValueList{"a", 1, Value(), ValueList{"b"}}), "[a 1 <nil> [b]]"},
      {Value(ValueMap{{"z", 1}, {"a", "x"}, {"m", ValueMap{{"k", false}}}}), "map[a:x m:map[k:false] z:1]"},
      {Value::FromRecord(Point{}), "{1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(c.value), c.want);
  EXPECT_EQ(Value::FromRecord(Point{4}).AsRecord<Point>()->x, 4);
  EXPECT_EQ(Value::FromRecord(Point{}).AsRecord<int>(), nullptr);
}

TEST(PlainForm, DurationsInUnits) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(850), "850ns"},
      {microseconds(850), "850µs"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(10001), "10.001s"},
      {seconds(90), "1m30s"},
      {hours(2), "2h0m0s"},
      {nanoseconds(10000500000), "10.0005s"},
      {nanoseconds(-1500000), "-1.5ms"},
      {nanoseconds(1), "1ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(PlainForm, QuotedTextsEscapeLikeTheToolShowsThem) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("line\nbreak\t\x1b"), "\"line\\nbreak\\t\\x1b\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("a\xe2\x80\xae"
                  "b\xe2\x81\xa6"
                  "c\xef\xbb\xbf"),
            "\"a\\u202eb\\u2066c\\ufeff\"");
  EXPECT_EQ(Quote("a\xc2\xad"
                  "b\xe1\xa0\x8e"
                  "c\xe2\x81\xac"
                  "d\xef\xbf\xba"
                  "e\xf3\xa0\x80\xa0"),
            "\"a\\u00adb\\u180ec\\u206cd\\ufffae\\U000e0020\"");
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
}

// Server text on one line: controls and broken UTF-8 escaped as the quoted
// form escapes them, everything printable kept byte for byte.
TEST(OneLineForm, EscapesControlsAndInvalidBytesOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Bearer realm=\"https://a.test/t\",service=\"s\"", "Bearer realm=\"https://a.test/t\",service=\"s\""},
      {"a\\nb\\x1b", "a\\nb\\x1b"},  // backslashes the server sent stay as they are
      {"line\r\nInjected: yes", "line\\r\\nInjected: yes"},
      {"\x1b[2J\x1b]0;title\a", "\\x1b[2J\\x1b]0;title\\a"},
      {"a\bb\tc\vd\fe", "a\\bb\\tc\\vd\\fe"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"C1: \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "C1: \\u0080 \\u0085 \\u009b \\u009f"},
      {"separators \xe2\x80\xa8 \xe2\x80\xa9", "separators \\u2028 \\u2029"},
      // Invisible characters that change how a line reads: a URL that ends
      // in an override shows reversed ("https://a.test/gpj.exe" as "exe.jpg").
      {"https://a.test/\xe2\x80\xaegpj.exe", "https://a.test/\\u202egpj.exe"},
      {"\xd8\x9c \xe2\x80\x8b \xe2\x80\x8c \xe2\x80\x8d \xe2\x80\x8e \xe2\x80\x8f",
       "\\u061c \\u200b \\u200c \\u200d \\u200e \\u200f"},
      {"\xe2\x80\xaa \xe2\x80\xab \xe2\x80\xac \xe2\x80\xad \xe2\x80\xae",
       "\\u202a \\u202b \\u202c \\u202d \\u202e"},
      {"\xe2\x81\xa0 \xe2\x81\xa4 \xe2\x81\xa6 \xe2\x81\xa9 \xef\xbb\xbf",
       "\\u2060 \\u2064 \\u2066 \\u2069 \\ufeff"},
      // The soft hyphen, the Mongolian vowel separator, the deprecated
      // format controls, the interlinear annotation controls and the tag
      // characters, which can spell hidden text after a visible one.
      {"soft\xc2\xadhyphen \xe1\xa0\x8e \xe2\x81\xaa \xe2\x81\xaf \xef\xbf\xb9 \xef\xbf\xbb",
       "soft\\u00adhyphen \\u180e \\u206a \\u206f \\ufff9 \\ufffb"},
      {"ok\xf3\xa0\x80\x81\xf3\xa0\x81\x81\xf3\xa0\x81\xbf", "ok\\U000e0001\\U000e0041\\U000e007f"},
      // Their neighbours are drawn and stay: hair space, hyphen, the
      // narrow no-break space, an unassigned U+2065, the Arabic comma, the
      // Mongolian digit zero beside U+180E, U+FFFC (the object replacement
      // character) and the variation selector after the tag characters.
      {"\xe2\x80\x8a \xe2\x80\x90 \xe2\x80\xaf \xe2\x81\xa5 \xd8\x8c \xe1\xa0\x90 \xef\xbf\xbc "
       "\xf3\xa0\x84\x80",
       "\xe2\x80\x8a \xe2\x80\x90 \xe2\x80\xaf \xe2\x81\xa5 \xd8\x8c \xe1\xa0\x90 \xef\xbf\xbc "
       "\xf3\xa0\x84\x80"},
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x94\x9c\xe2\x94\x80 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x94\x9c\xe2\x94\x80 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"\xff", "\\xff"},
      {"cut \xc3", "cut \\xc3"},                     // sequence cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong form
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xe2\x28\xa1", "\\xe2(\\xa1"},               // bad continuation
  };
  for (const Case& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << Quote(c.in);
}

// The one UTF-8 decoder: the length of a valid sequence and its value, 0 for
// every form that is not well-formed UTF-8.
TEST(DecodeRune, ValidSequencesOnly) {
  struct Case {
    std::string in;
    size_t len;
    uint32_t rune;  // read only when len > 0
  } cases[] = {
      {"A", 1, 'A'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc3", 0, 0},              // cut short
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe2\x28\xa1", 0, 0},      // bad continuation
      {"\x80", 0, 0},              // continuation byte alone
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t r = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, r), c.len) << Quote(c.in);
    if (c.len > 0) {
      EXPECT_EQ(r, c.rune) << Quote(c.in);
    }
  }
  uint32_t r = 0;
  EXPECT_EQ(DecodeRune("ab\xc3\xa9", 2, r), 2u);
  EXPECT_EQ(r, 0xE9u);
}

}  // namespace
}  // namespace vantrel::core
