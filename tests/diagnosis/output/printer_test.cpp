/*
 * Tests the console side of output: PrintReport for whole reports, printPluginResult for one step,
 * GetStatusText for status labels, and the map readers. capture runs PrintReport with standard
 * output and standard error routed into streams, expects standard error to stay empty, and returns
 * standard output. Larger reports are compared with golden files read through ReadGolden, smaller
 * ones with inline text. The tests fix the header box width, the lines a skipped or failed step
 * shows, and the empty answers the readers give for values of another kind.
 */
#include "diagnosis/output/printer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/output/readers.h"
#include "diagnosis/output/server_text_report.h"
#include "support/files.h"

namespace vantrel::output {
namespace {

// Every PrintReport call here goes through capture, so each test also fails if anything reaches
// standard error.
std::string capture(const core::DiagnosticReport* report, const std::string& domain) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  PrintReport(report, domain);
  EXPECT_EQ(err.str(), "");
  return out.str();
}

// Builds a bare result; Data and Error keep their defaults unless a test sets them.
core::PluginResult result(const std::string& name, bool success) {
  core::PluginResult r;
  r.PluginName = name;
  r.Success = success;
  return r;
}

// One report holding a skipped step, an unknown step whose map Data lists key b before a, a failed
// step with an error, a failed step without one, and an early termination with its reason. The
// whole console text must match the golden file.
TEST(PrintReport, HandBuiltReportMatchesGolden) {
  core::DiagnosticReport report;
  report.Mode = "full";

  core::PluginResult skipped = result("dns-resolver", false);
  skipped.MarkSkipped("Condition not met");
  report.Results.push_back(skipped);

  core::PluginResult custom = result("custom-step", true);
  custom.Data = core::Value(core::ValueMap{{"b", core::Value(2)}, {"a", core::Value("x")}});
  report.Results.push_back(custom);

  core::PluginResult failed = result("other-step", false);
  failed.Error = "Plugin 'other-step' not found";
  report.Results.push_back(failed);

  report.Results.push_back(result("third-step", false));
  report.EarlyTermination = true;
  report.TerminationReason = "Plugin other-step failed with stop policy";

  EXPECT_EQ(capture(&report, "registry.test"), vantrel::testing::ReadGolden("console_report.txt"));
}

// Line breaks and terminal controls that a server sent show escaped, each
// text on its own line of the report.
TEST(PrintReport, ServerTextStaysOnItsLines) {
  struct Case {
    core::DiagnosticReport report;
    std::string golden;
  };
  const Case cases[] = {
      {ServerTextReport(), "console_report_server_text.txt"},
      {UnparsableChallengeReport(), "console_report_unparsable_challenge.txt"},
  };
  for (const Case& c : cases) {
    const std::string out = capture(&c.report, "registry.test");
    EXPECT_EQ(out, vantrel::testing::ReadGolden(c.golden)) << c.golden;
    // Besides the golden match, the output must hold no escape, carriage return or bell byte;
    // int(ch) in the message names the byte that was found.
    for (char ch : {'\x1b', '\r', '\x07'}) EXPECT_EQ(out.find(ch), std::string::npos) << c.golden << int(ch);
  }
}

// A null report prints one error line and no header box.
TEST(PrintReport, AbsentReport) { EXPECT_EQ(capture(nullptr, "x"), "[ERROR] No report to display\n"); }

// The box is two wider than its longest line. "DIAGNOSING: r.test" has 18 characters, so the
// border has 20 and "MODE: network" is padded to 18. With no results, a rule and the complete line
// follow directly.
TEST(PrintReport, EmptySuccessfulReport) {
  core::DiagnosticReport report;
  report.Mode = "network";
  report.OverallSuccess = true;
  EXPECT_EQ(capture(&report, "r.test"),
            "\n╔════════════════════╗\n"
            "║ DIAGNOSING: r.test ║\n"
            "║ MODE: network      ║\n"
            "╚════════════════════╝\n"
            "\n────────────────────────────────────────\n"
            "[OK] DIAGNOSIS COMPLETE - All checks passed\n"
            "\n");
}

// Here the mode line sets the width: "MODE: a-longer-mode-name" has 24 characters, so the border
// has 26 and the domain line is padded to match. The search starts at 1 to pass the leading
// newline, and the substring ends before the blank line after the box.
TEST(PrintReport, BoxSizedToLongerModeText) {
  core::DiagnosticReport report;
  report.Mode = "a-longer-mode-name";
  report.OverallSuccess = true;
  const std::string out = capture(&report, "x");
  EXPECT_EQ(out.substr(0, out.find("\n\n", 1)),
            "\n╔══════════════════════════╗\n"
            "║ DIAGNOSING: x            ║\n"
            "║ MODE: a-longer-mode-name ║\n"
            "╚══════════════════════════╝");
}

TEST(PrintReport, BoxStaysClosedForMultiByteDomain) {
  core::DiagnosticReport report;
  report.Mode = "full";
  report.OverallSuccess = true;
  // "é" is two bytes: the width counts bytes, the field counts characters,
  // so both text lines gain one blank and the border one "═".
  const std::string out = capture(&report, "caf\xc3\xa9.test");
  // The field is padded to 22 characters. "DIAGNOSING: café.test" has 21, so one blank comes
  // before the closing blank, and "MODE: full" gets 12.
  EXPECT_NE(out.find("║ DIAGNOSING: caf\xc3\xa9.test  ║\n"), std::string::npos) << out;
  EXPECT_NE(out.find("║ MODE: full             ║\n"), std::string::npos) << out;
  EXPECT_NE(out.find("╔" + generateBorderLine(22) + "╗\n"), std::string::npos) << out;
}

// Each builtin step carries an error in its Data and is marked skipped. The expected text shows
// only the tag, the name and the Skipped line for each step, then the closing rule.
TEST(PrintReport, SkippedBuiltinStepNeverReachesItsFindings) {
  core::DiagnosticReport report;
  report.Mode = "full";
  for (const char* name : {"dns-resolver", "connectivity-test", "auth-flow", "packet-capture"}) {
    core::PluginResult r = result(name, false);
    r.Data = core::Value(core::ValueMap{{"error", core::Value("boom")}});
    r.MarkSkipped("Dependency not met");
    report.Results.push_back(r);
  }
  const std::string out = capture(&report, "d");
  EXPECT_NE(
      out.find("\n[DNS] DNS-RESOLVER\n├─ [INFO] Skipped: Dependency not met\n\n[CONN] CONNECTIVITY-TEST\n"
               "├─ [INFO] Skipped: Dependency not met\n\n[AUTH] AUTH-FLOW\n├─ [INFO] Skipped: Dependency not "
               "met\n\n[CAPTURE] PACKET-CAPTURE\n├─ [INFO] Skipped: Dependency not met\n\n───"),
      std::string::npos)
      << out;
  // Skipped steps are not failures.
  EXPECT_EQ(out.find("Failed plugins"), std::string::npos);
}

// rfind at position 0 tests for a prefix. The block must open with a blank line and the header,
// then the result's Error before anything else.
TEST(PrintReport, ErrorLineComesBeforeFindings) {
  std::ostringstream out;
  core::ScopedStdio stdio(&out, nullptr);
  core::PluginResult r = result("dns-resolver", false);
  r.Error = "DNS resolution failed";
  printPluginResult(r);
  EXPECT_EQ(out.str().rfind("\n[DNS] DNS-RESOLVER\n├─ [ERROR] DNS resolution failed\n", 0), 0u) << out.str();
}

// A name with no known tag gets [PLUGIN] and is printed in capitals; a success without Data prints
// only the OK line.
TEST(PrintReport, UnknownStepWithoutData) {
  std::ostringstream out;
  core::ScopedStdio stdio(&out, nullptr);
  printPluginResult(result("extra", true));
  EXPECT_EQ(out.str(), "\n[PLUGIN] EXTRA\n├─ [OK] Success\n");
}

// The cases fix the mapping. 0 is a failed connection, and 200, 401, 403 and 404 have labels of
// their own. Other codes from 400 to 499 are client errors, and 500 and above are server errors.
// Anything else, negatives included, is INFO with the bare number.
TEST(GetStatusText, Labels) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "[ERROR] Connection Failed"},
      {200, "[OK] 200 OK"},
      {401, "[WARN] 401 Unauthorized"},
      {403, "[ERROR] 403 Forbidden"},
      {404, "[ERROR] 404 Not Found"},
      {302, "[INFO] 302"},
      {-1, "[INFO] -1"},
      {201, "[INFO] 201"},
      {400, "[ERROR] 400 Client Error"},
      {418, "[ERROR] 418 Client Error"},
      {499, "[ERROR] 499 Client Error"},
      {500, "[ERROR] 500 Server Error"},
      {999, "[ERROR] 999 Server Error"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(GetStatusText(code), want) << code;
}

// Each reader answers only for its own kinds. getMapString gives texts only. getMapInt takes
// integers and floats (199.9 reads as 199, -0.5 as 0) but not digit texts, bools or lists.
// getMapBool is true only for a true bool. getMapStringSlice keeps the texts of a text list or a
// list of Values, while a single text or an absent value gives an empty list.
TEST(Readers, EmptyAnswerForOtherKinds) {
  const core::ValueMap m = {
      {"text", core::Value("abc")},
      {"digits", core::Value("42")},
      {"int", core::Value(7)},
      {"float", core::Value(199.9)},
      {"negfloat", core::Value(-0.5)},
      {"bool", core::Value(true)},
      {"absent", core::Value()},
      {"texts", core::Value(core::TextList{"a", "b"})},
      {"mixed", core::Value(core::ValueList{core::Value("a"), core::Value(1), core::Value("b")})},
  };
  EXPECT_EQ(getMapString(m, "text"), "abc");
  EXPECT_EQ(getMapString(m, "int"), "");
  EXPECT_EQ(getMapString(m, "absent"), "");
  EXPECT_EQ(getMapString(m, "missing"), "");
  EXPECT_EQ(getMapInt(m, "int"), 7);
  EXPECT_EQ(getMapInt(m, "float"), 199);
  EXPECT_EQ(getMapInt(m, "negfloat"), 0);
  EXPECT_EQ(getMapInt(m, "digits"), 0);
  EXPECT_EQ(getMapInt(m, "bool"), 0);
  EXPECT_EQ(getMapInt(m, "texts"), 0);
  EXPECT_TRUE(getMapBool(m, "bool"));
  EXPECT_FALSE(getMapBool(m, "text"));
  EXPECT_FALSE(getMapBool(m, "missing"));
  EXPECT_EQ(getMapStringSlice(m, "texts"), (core::TextList{"a", "b"}));
  EXPECT_EQ(getMapStringSlice(m, "mixed"), (core::TextList{"a", "b"}));
  EXPECT_TRUE(getMapStringSlice(m, "text").empty());
  EXPECT_TRUE(getMapStringSlice(m, "absent").empty());
}

}  // namespace
}  // namespace vantrel::output
