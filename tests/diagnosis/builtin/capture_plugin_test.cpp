/*
 * Tests the packet-capture step: when it chooses to run, which hosts it captures and in what
 * order, how per-host failures fold into its outputs, and how it names pcap files under a save
 * path. Most cases build a CapturePlugin around FakeCapture, whose recorded (host, path) calls
 * show what the step asked for. Those cases seed an ExecutionContext with earlier steps' outputs
 * through resultWith. The file tests work in a fresh temporary directory holding a caps directory
 * and a link to it. The last test runs a real capture on the loopback device and is skipped unless
 * the process is allowed to.
 */
#include "diagnosis/builtin/capture_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/core/stdio_testing.h"
#include "support/files.h"

namespace vantrel::builtin {
namespace {

using core::TextList;
using core::Value;
using core::ValueList;
using core::ValueMap;

// A stand-in capture: records its calls; hosts in `failing` fail with
// "<host>: permission denied".
struct FakeCapture {
  // One (host, save path) pair per call, in the order the step made them.
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> failing;

  // The lambda holds this, so the FakeCapture must outlive every use of the plugin built from it.
  // On success PacketCount is the host name's length ("auth.test" gives 9) and PcapFile echoes the
  // path given. On failure Error keeps the "pcap " prefix, which the step's records drop, and
  // Captured is never set.
  CaptureFunc Func() {
    return [this](const std::string& host, const std::string& path) {
      calls.emplace_back(host, path);
      actions::CaptureResult r;
      r.Command = "Packet capture for " + host;
      r.Output = "report of " + host + "\n";
      if (std::find(failing.begin(), failing.end(), host) != failing.end()) {
        r.Error = "pcap capture failed: " + host + ": permission denied";
        return std::make_pair(r, core::Error::New(host + ": permission denied"));
      }
      r.PacketCount = static_cast<int64_t>(host.size());
      r.PcapFile = path;
      return std::make_pair(r, core::Error());
    };
  }
};

// The step name a result is found under comes from AddResult, not from the "x" given here.
std::shared_ptr<core::ExecutionResult> resultWith(ValueMap outputs) {
  auto r = core::NewExecutionResult("x");
  r->Outputs = std::move(outputs);
  return r;
}

TEST(CapturePluginTest, Declarations) {
  CapturePlugin p;
  EXPECT_EQ(p.Name(), "packet-capture");
  EXPECT_EQ(p.Category(), "capture");
  EXPECT_EQ(p.Priority(), 40);
  EXPECT_TRUE(p.RequiresConfirmation());
  core::PluginIO io = p.IO();
  // Input order is fixed: only the first is checked by name and marked required, and the second
  // and third default to 5 and 100.
  ASSERT_EQ(io.Inputs.size(), 3u);
  EXPECT_EQ(io.Inputs[0].Name, "target_domains");
  EXPECT_TRUE(io.Inputs[0].Required);
  EXPECT_EQ(core::ReadInt(io.Inputs[1].Default), 5);
  EXPECT_EQ(core::ReadInt(io.Inputs[2].Default), 100);
  EXPECT_EQ(io.GetOutputNames(),
            (std::vector<std::string>{"captured_packets", "output", "target_domains", "error"}));
}

TEST(CapturePluginTest, ShouldRun) {
  struct Case {
    const char* name;
    std::map<std::string, Value> options;
    std::map<std::string, ValueMap> results;
    bool want;
  };
  // Only a boolean true forces a run; the text "true" and the number 1 do not. Otherwise a
  // non-empty text failed_domain in any earlier step's outputs is enough, whatever that step's
  // name.
  const std::vector<Case> cases = {
      {"forced", {{"force_capture", Value(true)}}, {}, true},
      {"force false", {{"force_capture", Value(false)}}, {}, false},
      {"force as text", {{"force_capture", Value("true")}}, {}, false},
      {"force as number", {{"force_capture", Value(1)}}, {}, false},
      {"failed domain in an earlier step",
       {},
       {{"dns-resolver", {}}, {"auth-flow", {{"failed_domain", Value("a.test")}}}},
       true},
      {"empty failed domain", {}, {{"connectivity-test", {{"failed_domain", Value("")}}}}, false},
      {"failed domain of another kind",
       {},
       {{"connectivity-test", {{"failed_domain", Value(TextList{"a"})}}}},
       false},
      {"nothing", {}, {}, false},
  };
  CapturePlugin p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ExecutionContext ctx = core::NewExecutionContext();
    for (const auto& [k, v] : c.options) ctx.SetOption(k, v);
    // Each seeded result is stored under its step name; an earlier step with no outputs, like
    // dns-resolver in one case, changes nothing.
    for (const auto& [name, outputs] : c.results) ctx.AddResult(name, resultWith(outputs));
    EXPECT_EQ(p.ShouldRun(ctx), c.want);
  }
}

TEST(CapturePluginTest, Targets) {
  struct Case {
    const char* name;
    ValueMap inputs;
    std::map<std::string, ValueMap> results;
    Value global_domain;
    TextList want;
  };
  // A list value inside target_domains; the cases show it is passed over, not flattened into its
  // addresses.
  const Value nested = Value(ValueList{Value("198.51.100.20"), Value("198.51.100.21")});
  // Text items of target_domains are kept in first-seen order with empties and repeats dropped.
  // Only when none is usable do earlier results give hosts (connectivity-test before auth-flow's
  // realm_domain, non-text values ignored). The global domain is used only when both give nothing;
  // dns-resolver's domain never is.
  const std::vector<Case> cases = {
      {"mode full: token host, then registry",
       {{"target_domains", Value(ValueList{Value("auth.test"), Value("registry.test"), Value("auth.test"),
                                           Value("registry.test")})}},
       {},
       Value("registry.test"),
       {"auth.test", "registry.test"}},
      {"mode full: registry failed once",
       {{"target_domains", Value(ValueList{Value("registry.test"), Value("registry.test")})}},
       {},
       Value("registry.test"),
       {"registry.test"}},
      {"mode network: nested address list passed over",
       {{"target_domains", Value(ValueList{nested, Value("registry.test")})}},
       {},
       Value(),
       {"registry.test"}},
      {"text list with empties and repeats",
       {{"target_domains", Value(TextList{"", "a.test", "a.test", "b.test"})}},
       {},
       Value(),
       {"a.test", "b.test"}},
      {"single text", {{"target_domains", Value("a.test")}}, {}, Value(), {"a.test"}},
      {"nothing usable: earlier results",
       {{"target_domains", Value(ValueList{nested, Value("")})}},
       {{"connectivity-test", {{"failed_domain", Value("r.test")}, {"domain", Value("r.test")}}},
        {"auth-flow", {{"realm_domain", Value("auth.test")}}}},
       Value("g.test"),
       {"r.test", "auth.test"}},
      {"other kind: connectivity domain",
       {{"target_domains", Value(7)}},
       {{"connectivity-test", {{"domain", Value("r.test")}, {"failed_domain", Value(3)}}}},
       Value(),
       {"r.test"}},
      {"missing: global domain",
       {},
       {{"dns-resolver", {{"domain", Value("d.test")}}}},
       Value("g.test"),
       {"g.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCapture fake;
    CapturePlugin p(fake.Func());
    core::ExecutionContext ctx = core::NewExecutionContext();
    for (const auto& [name, outputs] : c.results) ctx.AddResult(name, resultWith(outputs));
    // An absent case value means no global domain is set at all, unlike the empty text set in
    // NoTargets.
    if (!c.global_domain.IsAbsent()) ctx.SetGlobalInput("domain", c.global_domain);
    auto [res, err] = p.Execute(c.inputs, ctx);
    ASSERT_FALSE(err);
    EXPECT_TRUE(res->Success);
    EXPECT_EQ(res->GetOutputStringSlice("target_domains"), c.want);
    TextList captured;
    // The hosts handed to the capture must equal the target_domains output: one call per host,
    // same order.
    for (const auto& call : fake.calls) captured.push_back(call.first);
    EXPECT_EQ(captured, c.want);
  }
}

TEST(CapturePluginTest, NoTargets) {
  FakeCapture fake;
  CapturePlugin p(fake.Func());
  core::ExecutionContext ctx = core::NewExecutionContext();
  ctx.SetGlobalInput("domain", Value(""));
  // Nothing usable anywhere: the list holds only a text list, the global domain is empty text and
  // there are no earlier results.
  auto [res, err] = p.Execute({{"target_domains", Value(ValueList{Value(TextList{"x"})})}}, ctx);
  ASSERT_FALSE(err);
  // The step fails through its result while err stays empty, so a caller must check Success as
  // well as err.
  EXPECT_FALSE(res->Success);
  EXPECT_EQ(res->Error, "no target domains specified for packet capture");
  ASSERT_TRUE(res->Outputs);
  // The outputs then hold only "error", whose wording differs from res->Error.
  EXPECT_EQ(res->Outputs->size(), 1u);
  EXPECT_EQ(res->GetOutputString("error"), "no target domains available for packet capture");
  EXPECT_TRUE(fake.calls.empty());
}

TEST(CapturePluginTest, OutputsWhenSomeOrAllHostsFail) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    int64_t packets;
    std::string output;
    std::string error;  // "" : no "error" output
  };
  // Packets sum only hosts that succeeded: 9 for "auth.test" plus 6 for "r.test" gives 15. Each
  // host gets a "=== host ===" block; a failed one gets "[FAILED]" and an Error line with the
  // "pcap " prefix gone, and no report since its capture claimed nothing.
  const std::vector<Case> cases = {
      {"all captured",
       {},
       9 + 6,
       "\n=== auth.test ===\nreport of auth.test\n\n\n=== r.test ===\nreport of r.test\n\n",
       ""},
      {"second failed",
       {"r.test"},
       9,
       "\n=== auth.test ===\nreport of auth.test\n\n\n=== r.test [FAILED] ===\nError: capture failed: "
       "r.test: "
       "permission denied\n",
       "failed to capture for domains: r.test"},
      {"all failed",
       {"auth.test", "r.test"},
       0,
       "\n=== auth.test [FAILED] ===\nError: capture failed: auth.test: permission denied\n"
       "\n=== r.test [FAILED] ===\nError: capture failed: r.test: permission denied\n",
       "failed to capture for domains: auth.test, r.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCapture fake;
    fake.failing = c.failing;
    CapturePlugin p(fake.Func());
    core::ExecutionContext ctx = core::NewExecutionContext();
    auto [res, err] = p.Execute({{"target_domains", Value(TextList{"auth.test", "r.test"})},
                                 {"duration", Value(1)},
                                 {"packet_count", Value(1)}},
                                ctx);
    ASSERT_FALSE(err);
    // Success stays true even when every host fails; failures show only in the error output, which
    // names them in target order joined by ", ".
    EXPECT_TRUE(res->Success);
    EXPECT_EQ(res->Error, "");
    EXPECT_EQ(res->GetOutputInt("packet_count"), c.packets);
    EXPECT_EQ(res->GetOutputString("output"), c.output);
    EXPECT_EQ(res->GetOutput("error").second, !c.error.empty());
    EXPECT_EQ(res->GetOutputString("error"), c.error);
    EXPECT_FALSE(res->GetOutput("captured_packets").second);
    const auto* records = res->GetOutput("domain_results").first.AsRecord<core::DomainCaptureResults>();
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->size(), 2u);
    // One record per target host, with the per-host text, error and count the combined output was
    // built from.
    for (const core::DomainCaptureResult& r : *records) {
      const bool failed = std::find(c.failing.begin(), c.failing.end(), r.Domain) != c.failing.end();
      EXPECT_EQ(r.Success, !failed);
      EXPECT_EQ(r.Output, failed ? "" : "report of " + r.Domain + "\n");
      EXPECT_EQ(r.Error, failed ? "capture failed: " + r.Domain + ": permission denied" : "");
      EXPECT_EQ(r.PacketCount, failed ? 0 : static_cast<int64_t>(r.Domain.size()));
      EXPECT_EQ(r.PcapFile, "");
    }
    // The durations and counts given as inputs change nothing.
    for (const auto& call : fake.calls) EXPECT_EQ(call.second, "");
  }
}

// A capture that failed after taking packets (a disk that filled, a device
// that went away) keeps their analysis in the host's record and in the
// combined text, claims no file and counts no packets in the step's total.
TEST(CapturePluginTest, FailureAfterCapturingKeepsTheAnalysis) {
  const std::string why = "failed to write pcap file: write /tmp/c_0.pcap: no space left on device";
  // The capture returns an error yet marks Captured with 17 packets, the case where analysis
  // exists despite the failure.
  CapturePlugin p([&why](const std::string& host, const std::string&) {
    actions::CaptureResult r;
    r.Command = "Packet capture for " + host;
    r.Output = "report of " + host + "\n";
    r.PacketCount = 17;
    r.Captured = true;
    r.Error = "pcap capture failed: " + why;
    return std::make_pair(r, core::Error::New(why));
  });
  core::ExecutionContext ctx = core::NewExecutionContext();
  // Set through the Options map directly rather than SetOption; with a save path present the
  // record still names no file.
  ctx.Options["save_pcap"] = Value("/tmp/c.pcap");
  auto [res, err] = p.Execute({{"target_domains", Value(TextList{"r.test"})}}, ctx);
  ASSERT_FALSE(err);
  const auto* records = res->GetOutput("domain_results").first.AsRecord<core::DomainCaptureResults>();
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->size(), 1u);
  const core::DomainCaptureResult& r = (*records)[0];
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Error, "capture failed: " + why);
  EXPECT_EQ(r.Output, "report of r.test\n");
  EXPECT_EQ(r.PacketCount, 17);
  EXPECT_EQ(r.PcapFile, "");
  // The 17 packets stay in the host's record but not in the total, which counts only hosts that
  // succeeded.
  EXPECT_EQ(res->GetOutputInt("packet_count"), 0);
  EXPECT_EQ(res->GetOutputString("output"),
            "\n=== r.test [FAILED] ===\nError: capture failed: " + why + "\nreport of r.test\n\n");
  EXPECT_EQ(res->GetOutputString("error"), "failed to capture for domains: r.test");
}

// Switches the process's working directory for its lifetime and restores the old one on
// destruction; std::filesystem throws if either change fails.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class CaptureFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so tmpl holds the
    // real name afterwards.
    char tmpl[] = "/tmp/vantrel-capture-plugin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/caps");
    // "link" points at caps, giving a save path that is a link to a directory.
    std::filesystem::create_directory_symlink(dir_ + "/caps", dir_ + "/link");
  }
  // remove_all deletes the link itself without following it, so caps is removed only once.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CaptureFilesTest, GenerateDomainPcapPath) {
  // Relative save paths in the cases below resolve against dir_.
  ScopedCwd cwd(dir_);
  struct Case {
    std::string save, host;
    int index;
    std::string want;
  };
  // An existing directory, or a link to one, gets "capture_<host>_<index>.pcap" inside it, with
  // the path normalized ("caps/../caps//." becomes "caps"). Any other path splits at its last
  // extension and inserts "_<host>_<index>", adding none if absent: "dump.tar.gz" gives
  // "dump.tar_registry.test_0.gz", ".hidden" counts as all extension, and ':' and '/' in the host
  // become '_'.
  const std::vector<Case> cases = {
      {"out.pcap", "registry.test:5000", 0, "out_registry.test_5000_0.pcap"},
      {dir_ + "/caps", "auth.registry.test", 1, dir_ + "/caps/capture_auth.registry.test_1.pcap"},
      {"./caps/", "registry.test", 0, "caps/capture_registry.test_0.pcap"},
      {"link", "registry.test", 3, "link/capture_registry.test_3.pcap"},
      {"caps/../caps//.", "a/b:1", 0, "caps/capture_a_b_1_0.pcap"},
      {"trace", "registry.test", 0, "trace_registry.test_0"},
      {"./run.d/trace", "registry.test", 2, "./run.d/trace_registry.test_2"},
      {"dump.tar.gz", "registry.test", 0, "dump.tar_registry.test_0.gz"},
      {".hidden", "r", 0, "_r_0.hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    EXPECT_EQ(generateDomainPcapPath(c.save, c.host, c.index), c.want);
  }
}

TEST_F(CaptureFilesTest, SaveDirectoryGivesOneFilePerHost) {
  FakeCapture fake;
  CapturePlugin p(fake.Func());
  core::ExecutionContext ctx = core::NewExecutionContext();
  ctx.SetOption("save_pcap", Value(dir_ + "/caps"));
  auto [res, err] = p.Execute({{"target_domains", Value(TextList{"auth.test", "registry.test:5000"})}}, ctx);
  ASSERT_FALSE(err);
  ASSERT_EQ(fake.calls.size(), 2u);
  // The index is the host's position in the target list, so the second host gets _1.
  EXPECT_EQ(fake.calls[0].second, dir_ + "/caps/capture_auth.test_0.pcap");
  EXPECT_EQ(fake.calls[1].second, dir_ + "/caps/capture_registry.test_5000_1.pcap");
  const auto* records = res->GetOutput("domain_results").first.AsRecord<core::DomainCaptureResults>();
  ASSERT_NE(records, nullptr);
  // The record's PcapFile comes from the capture's result, which the fake fills with the path it
  // was given.
  EXPECT_EQ((*records)[1].PcapFile, dir_ + "/caps/capture_registry.test_5000_1.pcap");

  // A save path that is not a text means no files.
  FakeCapture none;
  CapturePlugin q(none.Func());
  // ctx is reused; a boolean save_pcap must still produce an empty path for the single call.
  ctx.SetOption("save_pcap", Value(true));
  q.Execute({{"target_domains", Value("a.test")}}, ctx);
  ASSERT_EQ(none.calls.size(), 1u);
  EXPECT_EQ(none.calls[0].second, "");
}

// Whether this process may capture on the loopback device: a run of no
// time there, with no file and no traffic of its own.
bool canCaptureOnLoopback() {
  // Capture needs root here, so a non-root process returns at once without trying.
  if (::geteuid() != 0) return false;
  actions::PcapCaptureConfig cfg = actions::DefaultPcapConfig();
  cfg.Domains = {"127.0.0.1"};
  cfg.Interface = "lo";
  cfg.Duration = std::chrono::nanoseconds(0);
  cfg.TriggerHTTPS = false;
  // An empty save path means no file is written; capture counts as possible when the returned
  // error is empty.
  return !actions::RunPcapCaptureWithSave(cfg, "").second;
}

// A link planted at the name the step builds, in each form of the name,
// fails that host's capture with the file error and leaves the link's
// target as it was. The save path itself is taken as given: a link to a
// directory there is followed, and the file is made inside its target.
TEST_F(CaptureFilesTest, PlantedLinkFailsTheCaptureAndSparesTheTarget) {
  if (!canCaptureOnLoopback()) GTEST_SKIP() << "needs root and capture permission on lo";
  struct Case {
    std::string save, host, built;
  };
  const std::vector<Case> cases = {
      {dir_ + "/caps", "127.0.0.1", dir_ + "/caps/capture_127.0.0.1_0.pcap"},
      {dir_ + "/link", "127.0.0.1", dir_ + "/link/capture_127.0.0.1_0.pcap"},
      {dir_ + "/out.pcap", "127.0.0.1:1", dir_ + "/out_127.0.0.1_1_0.pcap"},
      {dir_ + "/trace", "127.0.0.1", dir_ + "/trace_127.0.0.1_0"},
  };
  const std::string target = dir_ + "/target";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    // Guards that the link is planted at exactly the name the step will build.
    ASSERT_EQ(generateDomainPcapPath(c.save, c.host, 0), c.built);
    // Each case rewrites the target and removes any leftover at the built name before planting the
    // link there.
    std::ofstream(target) << "keep\n";
    std::filesystem::remove(c.built);
    std::filesystem::create_symlink(target, c.built);

    CapturePlugin p;
    core::ExecutionContext ctx = core::NewExecutionContext();
    ctx.SetOption("save_pcap", Value(c.save));
    std::ostringstream out, err_text;
    std::shared_ptr<core::ExecutionResult> res;
    {
      core::ScopedStdio stdio(&out, &err_text);
      core::Error err;
      std::tie(res, err) = p.Execute({{"target_domains", Value(c.host)}}, ctx);
      ASSERT_FALSE(err);
    }
    const auto* records = res->GetOutput("domain_results").first.AsRecord<core::DomainCaptureResults>();
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_FALSE((*records)[0].Success);
    // This is the ELOOP text an open gives when it refuses to follow a link at the final path
    // component.
    EXPECT_EQ((*records)[0].Error, "capture failed: open " + c.built + ": too many levels of symbolic links");
    EXPECT_EQ((*records)[0].PcapFile, "");
    EXPECT_TRUE(std::filesystem::is_symlink(c.built));
    const std::string now = vantrel::testing::ReadFile(target);
    // On failure only the size is printed, not the contents.
    EXPECT_TRUE(now == "keep\n") << "the target now holds " << now.size() << " bytes";
    // Removing the link keeps later cases, which share the caps directory through the link, from
    // finding it.
    std::filesystem::remove(c.built);
  }
}

}  // namespace
}  // namespace vantrel::builtin
