/*
 * Tests how UserAgent builds its value from the version given to SetVersion and two environment
 * variables, which ScopedEnv sets or unsets for each case. A non-empty user-agent variable is used
 * verbatim as the prefix. Otherwise the compat-mode value is reduced to a token, and it is left
 * out when nothing of it survives. CheckUserAgentEnv refuses line breaks in the user-agent
 * variable and nothing else.
 */
#include "diagnosis/useragent.h"

#include <gtest/gtest.h>
#include "support/scoped_env.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace vantrel::diagnosis {
namespace {

using vantrel::testing::ScopedEnv;

TEST(UserAgent, EnvironmentTable) {
  SetVersion("v1.0.0-9b51984c");
  const std::string base = "vantrel/v1.0.0-9b51984c";
  struct Case {
    std::optional<std::string> ua;
    std::optional<std::string> compat;
    std::string want;
  };
  // Traced cases: "ci/build:7" becomes "ci-build-7", " my tool " loses its outer blanks, and
  // "caf\xc3\xa9" loses its trailing non-ASCII bytes. An empty user-agent counts as unset, so
  // "x~y" is still used, and " spaced " keeps its blanks, giving two blanks before the base.
  const Case cases[] = {
      {std::nullopt, std::nullopt, base},
      {"", "", base},
      {std::nullopt, "Roze Veroruv", "Roze-Veroruv " + base},
      {std::nullopt, "ci/build:7", "ci-build-7 " + base},
      {std::nullopt, " my tool ", "my-tool " + base},
      {std::nullopt, "caf\xc3\xa9", "caf " + base},
      {std::nullopt, "(/)", base},
      {std::nullopt, "\xc3\xa9\xff", base},
      {std::nullopt, "vantrel", "vantrel " + base},
      {std::nullopt, "a\tb\nc", "a-b-c " + base},
      {"", "x~y", "x~y " + base},
      {"team-ci/2.0 (nightly)", "Roze Veroruv", "team-ci/2.0 (nightly) " + base},
      {" spaced ", std::nullopt, " spaced  " + base},
  };
  for (const auto& c : cases) {
    ScopedEnv ua(kUserAgentEnv, c.ua);
    ScopedEnv compat(kCompatModeEnv, c.compat);
    EXPECT_EQ(UserAgent(), c.want) << c.ua.value_or("<unset>") << " / " << c.compat.value_or("<unset>");
  }
}

// The variable is read again on every call, so a changed value shows at once.
TEST(UserAgent, ReadsEnvironmentOnEveryCall) {
  SetVersion("1.2.3");
  ScopedEnv compat(kCompatModeEnv, std::nullopt);
  {
    ScopedEnv ua(kUserAgentEnv, "first");
    EXPECT_EQ(UserAgent(), "first vantrel/1.2.3");
  }
  {
    ScopedEnv ua(kUserAgentEnv, "second");
    EXPECT_EQ(UserAgent(), "second vantrel/1.2.3");
  }
}

// A line break in the prefix would end the header and start another; every
// other value, controls and blanks included, is used verbatim.
TEST(UserAgent, StartUpCheckRefusesOnlyLineBreaks) {
  // The compat variable holds CR LF, yet an unset or empty user-agent passes, which shows that
  // only the user-agent variable is checked.
  SetVersion("1.2.3");
  ScopedEnv compat(kCompatModeEnv, "a\r\nb");
  const std::string refused =
      "invalid ZENTARA_CLOUD_VANTREL_USER_AGENT: the value holds a line break (CR or LF), which an HTTP "
      "header cannot carry";
  struct Case {
    std::optional<std::string> ua;
    bool refused;
  };
  // CR, LF or both, anywhere in the value, give the same refusal. Tabs, control bytes, DEL and
  // non-ASCII bytes pass and are used verbatim.
  const Case cases[] = {
      {"x\r\nX-Injected: ua", true},
      {"x\nX-Injected: ua", true},
      {"x\rX-Injected: ua", true},
      {"\n", true},
      {std::nullopt, false},
      {"", false},
      {"team-ci/2.0 (nightly)", false},
      {"tab\there\x01\x1b[1m\x7f caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    ScopedEnv ua(kUserAgentEnv, c.ua);
    const core::Error err = CheckUserAgentEnv();
    EXPECT_EQ(err.Message(), c.refused ? refused : "") << c.ua.value_or("<unset>");
    if (!c.refused && c.ua && !c.ua->empty()) {
      EXPECT_EQ(UserAgent(), *c.ua + " vantrel/1.2.3");
    }
  }
}

// Token characters are kept as they are, and a string made only of separators becomes empty.
TEST(SanitizeUAToken, TokenCharacters) {
  EXPECT_EQ(sanitizeUAToken("!#$%&'*+-.^_`|~aZ09"), "!#$%&'*+-.^_`|~aZ09");
  EXPECT_EQ(sanitizeUAToken("\"(),/:;<=>?@[\\]{}"), "");
  // The explicit length 5 keeps the NUL in the input; the NUL and DEL between letters each become
  // "-".
  EXPECT_EQ(sanitizeUAToken(std::string("a\0b\x7f"
                                        "c",
                                        5)),
            "a-b-c");
  EXPECT_EQ(sanitizeUAToken("--a--"), "--a--");
  EXPECT_EQ(sanitizeUAToken(""), "");
}

}  // namespace
}  // namespace vantrel::diagnosis
