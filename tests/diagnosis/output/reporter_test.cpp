/*
 * Tests the reporters. FileReporter, made by NewFileReporter, writes time-stamped Info lines and
 * report blocks to a log file and keeps the first write error for Close; ConsoleReporter prints
 * Info lines to standard output, and NopReporter discards everything. The FileReporterTest fixture
 * gives each test a fresh temporary directory and deletes it afterwards. maskTime turns local time
 * stamps into a marker so logs can be compared with golden text. The tests cover golden logs, the
 * auth-flow block for token, tokenless and Basic registries, skipped steps, file mode, truncation
 * and append, open failures, and write failures under a size limit or on a full device.
 */
#include "diagnosis/output/reporter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/output/server_text_report.h"
#include "support/files.h"

namespace vantrel::output {
namespace {

// Replaces every local time stamp with a fixed marker.
std::string maskTime(const std::string& s) {
  // Compiled once. It matches the YYYY-MM-DD HH:MM:SS form, which covers both the header TIME line
  // and the bracket that opens each Info line.
  static const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  return std::regex_replace(s, stamp, "<TIME>");
}

class FileReporterTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl in place and creates the directory, so dir_ takes the new
  // name. A fatal failure here keeps the test body from running.
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-reporter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the directory and whatever the test wrote into it, including files left behind when an
  // assertion ended the test early.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

// Builds a result whose Data is the given map; Error stays empty unless the test sets it.
core::PluginResult result(const std::string& name, bool success, core::ValueMap data) {
  core::PluginResult r;
  r.PluginName = name;
  r.Success = success;
  r.Data = core::Value(std::move(data));
  return r;
}

// One report that exercises most log blocks. It holds DNS lists, a failed connectivity probe with
// status 0, an address and a mismatch but no v2_status, and an auth-flow failure with an empty
// map. It also holds a successful capture with both a result Error and a map error, and a skipped
// step renamed to extra-step after it was built, so its DNS-style data belongs to an unknown step.
// Last come a dns-resolver result with no Data at all and an early termination. Two Info lines
// precede the report.
TEST_F(FileReporterTest, LogFileReportMatchesGolden) {
  const std::string path = dir_ + "/run.log";
  auto [reporter, err] = NewFileReporter(path);
  ASSERT_FALSE(err) << err.Message();
  reporter->Info("Capture mode: pcap (libpcap)");
  reporter->Info("Diagnosis mode: full");

  core::DiagnosticReport report;
  report.Mode = "full";
  report.Results.push_back(result("dns-resolver", true,
                                  {{"ipv4_addresses", core::Value(core::TextList{"10.0.0.1", "10.0.0.2"})},
                                   {"ipv6_addresses", core::Value(core::TextList{})}}));
  // No response to the probe: no "v2_status", but an address was found.
  core::PluginResult conn = result("connectivity-test", false,
                                   {{"https_status", core::Value(0)},
                                    {"actual_ip", core::Value("10.0.0.1")},
                                    {"actual_ip_type", core::Value("IPv4")},
                                    {"dns_mismatch", core::Value("10.0.0.1 not in DNS answer")}});
  conn.Error = "HTTPS connection failed";
  report.Results.push_back(conn);
  report.Results.push_back(result("auth-flow", false, {}));
  core::PluginResult capture = result("packet-capture", true, {{"error", core::Value("no packets")}});
  capture.Error = "partial";
  report.Results.push_back(capture);
  core::PluginResult skipped = result("dns-resolver", false, {{"ipv4_addresses", core::Value("1.2.3.4")}});
  skipped.PluginName = "extra-step";
  skipped.MarkSkipped("Condition not met");
  report.Results.push_back(skipped);
  core::PluginResult nodata;
  nodata.PluginName = "dns-resolver";
  nodata.Success = true;
  report.Results.push_back(nodata);
  report.EarlyTermination = true;
  report.TerminationReason = "stopped";

  reporter->Report(report, "registry.test");
  EXPECT_FALSE(reporter->Close());
  EXPECT_FALSE(reporter->Close());  // closing twice is harmless
  reporter->Info("after close");    // writes nothing

  // Read in binary mode so line endings compare as written. Only the log side is masked, so the
  // golden file holds the <TIME> markers itself.
  std::ifstream golden(std::string(VANTREL_TEST_DATA_DIR) + "/logfile_report.txt", std::ios::binary);
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(maskTime(vantrel::testing::ReadFile(path)), want.str());
}

// Line breaks and terminal controls that a server sent show escaped, each
// text on its own line of the log file.
TEST_F(FileReporterTest, ServerTextStaysOnItsLines) {
  struct Case {
    core::DiagnosticReport report;
    std::string golden;
  };
  const Case cases[] = {
      {ServerTextReport(), "logfile_report_server_text.txt"},
      {UnparsableChallengeReport(), "logfile_report_unparsable_challenge.txt"},
  };
  // Each case writes a file named after its golden inside dir_, so the two cases never share a
  // file. The control-byte check runs on the unmasked text.
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.golden;
    auto [reporter, err] = NewFileReporter(path);
    ASSERT_FALSE(err) << err.Message();
    reporter->Report(c.report, "registry.test");
    EXPECT_FALSE(reporter->Close());
    const std::string got = vantrel::testing::ReadFile(path);
    EXPECT_EQ(maskTime(got), vantrel::testing::ReadFile(std::string(VANTREL_TEST_DATA_DIR) + "/" + c.golden))
        << c.golden;
    for (char ch : {'\x1b', '\r', '\x07'}) EXPECT_EQ(got.find(ch), std::string::npos) << c.golden << int(ch);
  }
}

// Traced from the expectation: a blank line, a rule of 60 '=' around the domain, mode and time
// lines, then three newlines, a rule of 40 '-' and the complete line. An empty result list adds
// nothing.
TEST_F(FileReporterTest, EmptySuccessfulReport) {
  const std::string path = dir_ + "/empty.log";
  auto [reporter, err] = NewFileReporter(path);
  ASSERT_FALSE(err);
  core::DiagnosticReport report;
  report.Mode = "network";
  report.OverallSuccess = true;
  reporter->Report(report, "r.test");
  EXPECT_EQ(maskTime(vantrel::testing::ReadFile(path)),
            "\n" + std::string(60, '=') + "\nDIAGNOSIS REPORT: r.test\nMODE: network\nTIME: <TIME>\n" +
                std::string(60, '=') + "\n\n\n" + std::string(40, '-') +
                "\n[OK] DIAGNOSIS COMPLETE - All checks passed\n\n");
}

// A registry that asks for no token: the log says so instead of showing an
// empty token service and a token request that was never made.
TEST_F(FileReporterTest, RegistryThatAsksForNoToken) {
  const std::string path = dir_ + "/open.log";
  auto [reporter, err] = NewFileReporter(path);
  ASSERT_FALSE(err);
  core::DiagnosticReport report;
  report.Mode = "full";
  report.OverallSuccess = true;
  // token_not_required is set with an empty realm_domain. The expected block puts the Token line
  // after Success and joins the manifest status and URL on one line, followed by the manifest
  // message. The two find checks confirm that Realm Domain and Token Request Status are left out
  // even though realm_domain is present.
  report.Results.push_back(result("auth-flow", true,
                                  {{"token_not_required", true},
                                   {"realm_domain", ""},
                                   {"manifest_check_url", "https://r.test/v2/team/app/manifests/1.0"},
                                   {"manifest_check_status", 200},
                                   {"manifest_check_success", true},
                                   {"manifest_check_message", "Manifest is accessible without a token"}}));
  reporter->Report(report, "r.test");
  const std::string got = vantrel::testing::ReadFile(path);
  EXPECT_NE(got.find("[AUTH-FLOW]\n  [OK] Success\n  Token: not required (no WWW-Authenticate challenge)\n"
                     "  Manifest Without Token: 200 https://r.test/v2/team/app/manifests/1.0\n"
                     "  Manifest Check: Manifest is accessible without a token\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("Realm Domain"), std::string::npos) << got;
  EXPECT_EQ(got.find("Token Request Status"), std::string::npos) << got;
}

// A registry whose login is HTTP Basic: the log says that it has no token
// service as information, and shows the requests to the registry in place of
// a token service and a token request that were never there.
TEST_F(FileReporterTest, BasicRegistry) {
  const std::string path = dir_ + "/basic.log";
  auto [reporter, err] = NewFileReporter(path);
  ASSERT_FALSE(err);
  core::DiagnosticReport report;
  report.Mode = "full";
  // The result's Error and the map's error hold the same text. The expected block shows that text
  // as the ERROR line, followed directly by the INFO line. Then come the URL from basic_check_url
  // and the two validation messages as the Without and With Credentials lines.
  core::PluginResult r =
      result("auth-flow", false,
             {{"basic_auth", true},
              {"realm_domain", ""},
              {"basic_check_url", "https://r.test/v2/team/app/manifests/1.0"},
              {"anonymous_token_validation_success", false},
              {"anonymous_token_validation_message", "Access without credentials refused with status 401"},
              {"anonymous_token_access_denied", true},
              {"token_validation_success", false},
              {"token_validation_message", "Access with the credentials refused with status 401"},
              {"token_access_denied", true},
              {"auth_failed", true},
              {"error",
               "the registry refused the credentials sent with HTTP Basic authentication with status 401"}});
  r.Error = "the registry refused the credentials sent with HTTP Basic authentication with status 401";
  report.Results.push_back(r);
  reporter->Report(report, "r.test");
  ASSERT_FALSE(reporter->Close());
  const std::string got = vantrel::testing::ReadFile(path);
  EXPECT_NE(
      got.find("[AUTH-FLOW]\n"
               "  [ERROR] the registry refused the credentials sent with HTTP Basic authentication with "
               "status 401\n"
               "  [INFO] The registry uses HTTP Basic authentication and has no token service\n"
               "  Access Check: https://r.test/v2/team/app/manifests/1.0\n"
               "  Without Credentials: Access without credentials refused with status 401\n"
               "  With Credentials: Access with the credentials refused with status 401\n"),
      std::string::npos)
      << got;
  EXPECT_EQ(got.find("Realm Domain"), std::string::npos) << got;
  EXPECT_EQ(got.find("Token Request Status"), std::string::npos) << got;
}

// What the token findings name beside the token service and the request,
// each on a line of its own: a challenge that only the manifest sent, a
// refused push, and token checks answered after a redirect.
TEST_F(FileReporterTest, TokenFlowNotes) {
  const std::string path = dir_ + "/notes.log";
  auto [reporter, err] = NewFileReporter(path);
  ASSERT_FALSE(err);
  core::DiagnosticReport report;
  report.Mode = "full";
  report.OverallSuccess = true;
  // manifest_challenge ends in a carriage return, which the log shows as the two characters
  // backslash and r. With manifest_check_status 401, the Token line names the manifest as the one
  // that asked. The push refusal becomes a WARN line, and the two redirect notes become the
  // Anonymous Token Check and Token Check lines, in that order after Token Request Status.
  report.Results.push_back(result(
      "auth-flow", true,
      {{"manifest_challenge", core::Value("Bearer realm=\"https://auth.test/token\"\r")},
       {"manifest_check_status", core::Value(401)},
       {"realm_domain", core::Value("auth.test")},
       {"token_request_status", core::Value(200)},
       {"token_request_push_refused",
        core::Value("the token service refused the scope \"repository:a:pull,push\" with status 401 and "
                    "granted \"repository:a:pull\"")},
       {"anonymous_token_validation_redirect",
        core::Value("The registry redirected the request to https://cdn.test/a, which answered 404 without "
                    "the token")},
       {"token_validation_redirect",
        core::Value("The registry redirected the request to https://cdn.test/a, which served the manifest "
                    "without the token")}}));
  reporter->Report(report, "r.test");
  ASSERT_FALSE(reporter->Close());
  const std::string got = vantrel::testing::ReadFile(path);
  EXPECT_NE(
      got.find("[AUTH-FLOW]\n  [OK] Success\n"
               "  Token: asked for by the manifest, not by /v2/ (401 with the challenge Bearer "
               "realm=\"https://auth.test/token\"\\r)\n"
               "  Realm Domain: auth.test\n"
               "  Token Request Status: 200\n"
               "  [WARN] Push refused: the token service refused the scope \"repository:a:pull,push\" "
               "with status 401 and granted \"repository:a:pull\"\n"
               "  Anonymous Token Check: The registry redirected the request to https://cdn.test/a, which "
               "answered 404 without the token\n"
               "  Token Check: The registry redirected the request to https://cdn.test/a, which served "
               "the manifest without the token\n"),
      std::string::npos)
      << got;
}

// A failed token step always names its cause in the log, even when its
// verdict is only in its outputs (a token check that failed).
TEST_F(FileReporterTest, FailedTokenStepSaysWhy) {
  const std::string refused =
      "Token validation failed: ORVEK permission denied. Please check if the user has sufficient "
      "permissions for this repository";
  const std::string redirected =
      "Token validation failed: the registry redirected the request to https://other.test/v2/ and the "
      "token was not sent";
  struct Case {
    const char* name;
    core::ValueMap data;
    std::string error;
    std::string want_lines;  // between the block's head and its detail lines
  };
  // Without a result Error, the cause line is the failed check's message, prefixed by "token
  // obtained with credentials: " or "anonymous token: ", whether access_denied is true or false.
  // When the result has an Error, that text alone is the cause line, as the last case shows.
  const Case cases[] = {
      {"credential token check failed",
       {{"token_validation_success", false},
        {"token_validation_message", redirected},
        {"token_access_denied", false}},
       "",
       "  [ERROR] token obtained with credentials: " + redirected + "\n"},
      {"credential token refused",
       {{"token_validation_success", false},
        {"token_validation_message", refused},
        {"token_access_denied", true}},
       "",
       "  [ERROR] token obtained with credentials: " + refused + "\n"},
      {"anonymous token check that is not a refusal",
       {{"anonymous_token_validation_success", false},
        {"anonymous_token_validation_message", "Token validation failed with unexpected status 503"},
        {"anonymous_token_access_denied", false}},
       "",
       "  [ERROR] anonymous token: Token validation failed with unexpected status 503\n"},
      {"an error text of its own is the cause",
       {{"token_validation_success", false}, {"token_validation_message", refused}},
       "token request with credentials failed: x",
       "  [ERROR] token request with credentials failed: x\n"},
  };
  // Every case reuses one path. NewFileReporter truncates an existing file, as
  // TruncatesExistingFileWithMode0644 shows, so each read sees only its own case. realm_domain and
  // token_request_status are added to every map so that the detail lines after want_lines are
  // there to anchor the match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/auth.log";
    auto [reporter, err] = NewFileReporter(path);
    ASSERT_FALSE(err);
    core::DiagnosticReport report;
    report.Mode = "full";
    core::ValueMap data = c.data;
    data["realm_domain"] = core::Value("auth.test");
    data["token_request_status"] = core::Value(200);
    core::PluginResult r = result("auth-flow", false, data);
    r.Error = c.error;
    report.Results.push_back(r);
    reporter->Report(report, "r.test");
    ASSERT_FALSE(reporter->Close());
    const std::string got = vantrel::testing::ReadFile(path);
    EXPECT_NE(got.find("\n[AUTH-FLOW]\n" + c.want_lines +
                       "  Realm Domain: auth.test\n  Token Request Status: 200\n"),
              std::string::npos)
        << got;
  }
}

// A step that marked itself skipped keeps its outputs, yet its block shows
// only the head and the reason, whichever step it is.
TEST_F(FileReporterTest, SkippedKnownStepsShowNoDetailLines) {
  // The map holds keys that each of the four steps reads, an error among them, so any detail line
  // that leaked into a skipped block would break the match below.
  const core::ValueMap data = {
      {"ipv4_addresses", core::Value(core::TextList{"10.0.0.1"})},
      {"https_status", core::Value(200)},
      {"realm_domain", core::Value("auth.test")},
      {"error", core::Value("boom")},
  };
  const std::string path = dir_ + "/skipped.log";
  auto [reporter, err] = NewFileReporter(path);
  ASSERT_FALSE(err);
  core::DiagnosticReport report;
  report.Mode = "full";
  report.OverallSuccess = true;
  for (const char* name : {"dns-resolver", "connectivity-test", "auth-flow", "packet-capture"}) {
    core::PluginResult r = result(name, true, data);
    r.MarkSkipped("Not applicable");
    report.Results.push_back(r);
  }
  reporter->Report(report, "r.test");
  const std::string got = maskTime(vantrel::testing::ReadFile(path));
  // The match runs from the end of the header's '=' rule to the closing rule, so nothing can sit
  // between the four head-and-Skipped pairs.
  EXPECT_NE(
      got.find("=\n\n\n[DNS-RESOLVER]\n  Skipped: Not applicable\n\n[CONNECTIVITY-TEST]\n  Skipped: Not "
               "applicable\n\n[AUTH-FLOW]\n  Skipped: Not applicable\n\n[PACKET-CAPTURE]\n  Skipped: Not "
               "applicable\n\n---"),
      std::string::npos)
      << got;
}

TEST_F(FileReporterTest, TruncatesExistingFileWithMode0644) {
  const std::string path = dir_ + "/old.log";
  { std::ofstream(path) << "old content\n"; }
  ::chmod(path.c_str(), 0600);
  const std::string fresh = dir_ + "/new.log";
  // umask 022 clears the group and other write bits of a new file's mode. It is restored right
  // after the two opens, before any ASSERT can end the test early and leave it changed.
  const mode_t old_mask = ::umask(022);
  auto [reporter, err] = NewFileReporter(path);
  auto [reporter2, err2] = NewFileReporter(fresh);
  ::umask(old_mask);
  ASSERT_FALSE(err);
  ASSERT_FALSE(err2);
  // The old file's content is gone; its 0600 mode is not checked.
  EXPECT_EQ(vantrel::testing::ReadFile(path), "");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A fresh file comes out as 0644 under umask 022.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Filename gives back the path as it was passed.
  EXPECT_EQ(reporter2->Filename(), fresh);
}

TEST_F(FileReporterTest, AppendOption) {
  const std::string path = dir_ + "/append.log";
  { std::ofstream(path) << "kept\n"; }
  // Options are callables run on the FileReporter. The earlier line survives, so SetAppend takes
  // effect on how the file is opened. Info lines read "[time] [INFO] text".
  auto [reporter, err] = NewFileReporter(path, {[](FileReporter& r) { r.SetAppend(true); }});
  ASSERT_FALSE(err);
  reporter->Info("x");
  EXPECT_EQ(maskTime(vantrel::testing::ReadFile(path)), "kept\n[<TIME>] [INFO] x\n");
}

TEST_F(FileReporterTest, OpenFailure) {
  // The parent directory does not exist, so opening fails.
  const std::string path = dir_ + "/missing/run.log";
  auto [reporter, err] = NewFileReporter(path);
  EXPECT_EQ(reporter, nullptr);
  // The error wraps its cause: the outer message puts "failed to open file" and the path in front
  // of the cause's own text, which Cause returns on its own.
  EXPECT_EQ(err.Message(), "failed to open file " + path + ": open " + path + ": no such file or directory");
  EXPECT_EQ(err.Cause().Message(), "open " + path + ": no such file or directory");
}

// A full device, or a file that cannot grow past a limit in the middle of
// the report: Close names the file and the first failed write, and the file
// holds a beginning of the report and nothing after the failure.
TEST_F(FileReporterTest, FailedWritesAreReportedByClose) {
  // One small report, written after an Info line by writeAll. The same text is first written to a
  // file with no limit to serve as the reference.
  core::DiagnosticReport report;
  report.Mode = "full";
  report.Results.push_back(
      result("dns-resolver", true, {{"ipv4_addresses", core::Value(core::TextList{"10.0.0.1"})}}));
  const auto writeAll = [&](FileReporter& r) {
    r.Info("Diagnosis mode: full");
    r.Report(report, "registry.test");
  };
  // The whole text, for comparison.
  const std::string whole_path = dir_ + "/whole.log";
  {
    auto [whole, err] = NewFileReporter(whole_path);
    ASSERT_FALSE(err);
    writeAll(*whole);
    ASSERT_FALSE(whole->Close());
  }
  const std::string whole = vantrel::testing::ReadFile(whole_path);

  struct Case {
    std::string path;
    rlim_t size_limit;  // RLIM_INFINITY: none
    std::string reason;
  };
  // The limited case caps the file size at 100 bytes, so the writes fail partway with EFBIG.
  // /dev/full is added only where it exists and is writable; there every write fails with ENOSPC.
  std::vector<Case> cases = {{dir_ + "/limited.log", 100, "file too large"}};
  if (::access("/dev/full", W_OK) == 0)
    cases.push_back({"/dev/full", RLIM_INFINITY, "no space left on device"});
  for (const auto& c : cases) {
    auto [reporter, err] = NewFileReporter(c.path);
    ASSERT_FALSE(err) << err.Message();
    {
      // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
      struct rlimit old {};
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
      auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limited = old;
      // Only the soft limit changes, so restoring old afterwards needs no privilege.
      limited.rlim_cur = c.size_limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
      writeAll(*reporter);
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, old_handler);
    }
    // Writing would work again now; the file still ends where it failed.
    reporter->Info("after the failure");
    // Close reports the first failed write, wrapped the same way as open errors: the outer text
    // names the file, and the cause holds the write and the reason.
    const core::Error closed = reporter->Close();
    EXPECT_EQ(closed.Message(), "failed to write file " + c.path + ": write " + c.path + ": " + c.reason);
    EXPECT_EQ(closed.Cause().Message(), "write " + c.path + ": " + c.reason);
    EXPECT_FALSE(reporter->Close()) << "a second close has nothing to report";
    if (c.size_limit != RLIM_INFINITY) {
      // Both sides are masked because the two runs may stamp different seconds. The limited file
      // must equal the reference's first 100 bytes.
      EXPECT_EQ(maskTime(vantrel::testing::ReadFile(c.path)), maskTime(whole.substr(0, c.size_limit)));
    }
  }
}

// ConsoleReporter writes Info with an [INFO] prefix and no time stamp; NopReporter's Info and
// Report add nothing to standard output.
TEST(ConsoleReporter, InfoLine) {
  std::ostringstream out;
  core::ScopedStdio stdio(&out, nullptr);
  ConsoleReporter r;
  r.Info("Diagnosis mode: full");
  NopReporter nop;
  nop.Info("hidden");
  nop.Report(core::DiagnosticReport{}, "x");
  EXPECT_EQ(out.str(), "[INFO] Diagnosis mode: full\n");
}

}  // namespace
}  // namespace vantrel::output
