#include "cmd/vantrel/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::cmd {
namespace {

FlagSet makeFlags() {
  FlagSet f;
  f.AddString("output", 'o', "", "out");
  f.AddString("mode", 'm', "full", "mode");
  f.AddBool("quiet", 'q', false, "quiet");
  f.AddBool("yes", 'y', false, "yes");
  f.AddBool("list-modes", 0, false, "list");
  return f;
}

TEST(FlagSet, ParsesForms) {
  struct Case {
    std::vector<std::string> args;
    std::string output, mode;
    bool quiet, yes;
    std::vector<std::string> positional;
  };
  const std::vector<Case> cases = {
      {{"a"}, "", "full", false, false, {"a"}},
      {{"--output=x", "a"}, "x", "full", false, false, {"a"}},
      {{"a", "--output", "x"}, "x", "full", false, false, {"a"}},
      {{"--output", "-q", "a"}, "-q", "full", false, false, {"a"}},  // a text flag takes the next word
      {{"--output=", "a"}, "", "full", false, false, {"a"}},
      {{"-ox", "a"}, "x", "full", false, false, {"a"}},
      {{"-o", "x", "a"}, "x", "full", false, false, {"a"}},
      {{"-o=x", "a"}, "x", "full", false, false, {"a"}},
      {{"-o=", "a"}, "=", "full", false, false, {"a"}},
      {{"-qy", "a"}, "", "full", true, true, {"a"}},
      {{"-qyox", "a"}, "x", "full", true, true, {"a"}},
      {{"-qo", "x", "a"}, "x", "full", true, false, {"a"}},
      {{"--quiet=false", "-q=0", "a"}, "", "full", false, false, {"a"}},
      {{"--quiet", "--quiet=False", "a"}, "", "full", false, false, {"a"}},
      {{"-q=T", "a", "b"}, "", "full", true, false, {"a", "b"}},
      {{"--", "-q", "--x"}, "", "full", false, false, {"-q", "--x"}},
      {{"-", "a"}, "", "full", false, false, {"-", "a"}},
      {{"-m", "network", "-m", "full", ""}, "", "full", false, false, {""}},
  };
  for (const auto& c : cases) {
    FlagSet f = makeFlags();
    const core::Error err = f.Parse(c.args);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(f.GetString("output"), c.output) << c.args[0];
    EXPECT_EQ(f.GetString("mode"), c.mode) << c.args[0];
    EXPECT_EQ(f.GetBool("quiet"), c.quiet) << c.args[0];
    EXPECT_EQ(f.GetBool("yes"), c.yes) << c.args[0];
    EXPECT_EQ(f.Args(), c.positional) << c.args[0];
  }
}

TEST(FlagSet, Errors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=1"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-qxy"}, "unknown shorthand flag: 'x' in -xy"},
      {{"--output"}, "flag needs an argument: --output"},
      {{"-o"}, "flag needs an argument: 'o' in -o"},
      {{"-yo"}, "flag needs an argument: 'o' in -o"},
      {{"--quiet=maybe"},
       "invalid argument \"maybe\" for \"-q, --quiet\" flag: strconv.ParseBool: parsing \"maybe\": invalid "
       "syntax"},
      {{"--list-modes=2"},
       "invalid argument \"2\" for \"--list-modes\" flag: strconv.ParseBool: parsing \"2\": invalid syntax"},
      {{"-q=yes"},
       "invalid argument \"yes\" for \"-q, --quiet\" flag: strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
      {{"---q"}, "bad flag syntax: ---q"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, want] : cases) {
    FlagSet f = makeFlags();
    EXPECT_EQ(f.Parse(args).Message(), want) << args[0];
  }
}

TEST(FlagSetDeathTest, ReadingAnUndefinedFlagStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FlagSet f = makeFlags();
  EXPECT_DEATH((void)f.GetBool("quite"), "internal error: read of undefined flag --quite");
  EXPECT_DEATH((void)f.GetString("outptu"), "internal error: read of undefined flag --outptu");
}

TEST(FlagSet, UsageColumns) {
  FlagSet f = makeFlags();
  EXPECT_EQ(f.FlagUsages(),
            "      --list-modes      list\n"
            "  -m, --mode string     mode (default \"full\")\n"
            "  -o, --output string   out\n"
            "  -q, --quiet           quiet\n"
            "  -y, --yes             yes\n");
  FlagSet g;
  g.AddBool("help", 'h', false, "help for two\nlines");
  EXPECT_EQ(g.FlagUsages(), "  -h, --help   help for two\n               lines\n");
}

}  // namespace
}  // namespace vantrel::cmd
