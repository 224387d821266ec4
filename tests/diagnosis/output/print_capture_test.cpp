/*
 * Checks printCaptureResult against exact expected text, one case for each shape of packet-capture
 * outputs. render sets a case's Value as a result's Data, routes standard output into a string
 * while the printer runs, and returns what it wrote. The helpers ok and failed build per-domain
 * records, and records wraps a list of them as a record Value. In these cases the top-level error
 * shows only where no record list of the right kind is present, and the top-level packet_count and
 * output never show.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/core/interface.h"
#include "diagnosis/core/records.h"
#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/output/findings.h"

namespace vantrel::output {
namespace {

using core::Value;
using core::ValueMap;

std::string render(const Value& data) {
  std::ostringstream out;
  // Standard output is routed into out while io is in scope, so the returned string holds only
  // what this one printer call wrote.
  core::ScopedStdio io(&out, nullptr);
  core::PluginResult result;
  result.PluginName = "packet-capture";
  result.Data = data;
  printCaptureResult(result);
  return out.str();
}

// Builds a record marked as a success; Error keeps its default, so these records get no Error
// line.
core::DomainCaptureResult ok(std::string domain, int64_t packets, std::string file, std::string output) {
  core::DomainCaptureResult r;
  r.Domain = std::move(domain);
  r.PacketCount = packets;
  r.PcapFile = std::move(file);
  r.Output = std::move(output);
  r.Success = true;
  return r;
}

// Leaves Success unset; the expected [FAIL] lines show that a default record counts as failed.
// Packets, file and output stay empty unless a case fills them in afterwards.
core::DomainCaptureResult failed(std::string domain, std::string error) {
  core::DomainCaptureResult r;
  r.Domain = std::move(domain);
  r.Error = std::move(error);
  return r;
}

// The typed list must go through FromRecord: the case with a plain ValueList under domain_results
// shows that any other kind reads as no records at all.
Value records(core::DomainCaptureResults rs) { return Value::FromRecord(std::move(rs)); }

TEST(PrintCaptureResult, Cases) {
  // A capture output with border rows, padded text, a blank line made of a tab and a carriage
  // return, and trailing non-ASCII spaces. The expected lines show every line trimmed, blank ones
  // dropped, and each remaining line indented under the record's tree.
  const std::string report =
      "═══\n                     PACKET CAPTURE REPORT                      \n═══\n\n[Capture Info]\n"
      "  Interface: eth0\n\t\r\n[Diagnosis]\u00a0\n  Connection appears normal.\u3000\n";
  struct Case {
    const char* name;
    Value data;
    std::string want;
  };
  // The expected text fixes these rules. A target_domains list of Values keeps only its texts, so
  // the 3 is dropped and the names are joined with a comma. Consecutive records are split by a
  // lone tree line. A record with 0 packets still shows its count but leaves out its empty PCAP
  // and Output lines.
  const std::vector<Case> cases = {
      {"no outputs map", Value("packet-capture"), ""},
      {"absent", Value(), ""},
      {"empty map", Value(ValueMap{}), ""},
      {"no target host", Value(ValueMap{{"error", Value("no target domains available for packet capture")}}),
       "├─ [ERROR] no target domains available for packet capture\n"},
      {"one host with report and file",
       Value(ValueMap{{"target_domains", Value(core::TextList{"registry.test"})},
                      {"domain_results", records({ok("registry.test", 42, "/tmp/c_0.pcap", report)})},
                      {"packet_count", Value(42)},
                      {"output", Value("not shown")}}),
       "├─ Target Domains: registry.test\n"
       "├─ [INFO] Captured 1 domain(s) separately:\n"
       "│  ┌─ [OK] registry.test\n"
       "│  ├─ Packets: 42\n"
       "│  ├─ PCAP: /tmp/c_0.pcap\n"
       "│  └─ Output:\n"
       "│      ═══\n"
       "│      PACKET CAPTURE REPORT\n"
       "│      ═══\n"
       "│      [Capture Info]\n"
       "│      Interface: eth0\n"
       "│      [Diagnosis]\n"
       "│      Connection appears normal.\n"},
      {"first captured, second failed",
       Value(ValueMap{
           {"target_domains", Value(core::ValueList{Value("auth.test"), Value(3), Value("r.test")})},
           {"domain_results",
            records({ok("auth.test", 0, "", ""), failed("r.test", "capture failed: lo: permission denied")})},
           {"error", Value("failed to capture for domains: r.test")}}),
       "├─ Target Domains: auth.test, r.test\n"
       "├─ [INFO] Captured 2 domain(s) separately:\n"
       "│  ┌─ [OK] auth.test\n"
       "│  ├─ Packets: 0\n"
       "│\n"
       "│  ┌─ [FAIL] r.test\n"
       "│  └─ Error: capture failed: lo: permission denied\n"},
      {"failed after capturing: the analysis, no file",
       Value(ValueMap{{"domain_results", records({[] {
                         // A failed record that still carries a packet count, a file and an
                         // analysis. The expected block puts the Error first, then Packets and
                         // Output.
                         core::DomainCaptureResult r =
                             failed("r.test", "capture failed: no space left on device");
                         r.PacketCount = 17;
                         r.PcapFile = "/tmp/c_0.pcap";  // never claimed by a failed host
                         r.Output = "[Diagnosis]\n  Connection appears normal.\n";
                         return r;
                       }()})}}),
       "├─ [INFO] Captured 1 domain(s) separately:\n"
       "│  ┌─ [FAIL] r.test\n"
       "│  ├─ Error: capture failed: no space left on device\n"
       "│  ├─ Packets: 17\n"
       "│  └─ Output:\n"
       "│      [Diagnosis]\n"
       "│      Connection appears normal.\n"},
      {"failed host without error text", Value(ValueMap{{"domain_results", records({failed("r.test", "")})}}),
       "├─ [INFO] Captured 1 domain(s) separately:\n"
       "│  ┌─ [FAIL] r.test\n"},
      {"records of another kind count as none",
       Value(ValueMap{{"target_domains", Value("r.test")},
                      {"domain_results", Value(core::ValueList{Value("r.test")})},
                      {"error", Value("failed to capture for domains: r.test")}}),
       "├─ [ERROR] failed to capture for domains: r.test\n"},
      {"empty record list",
       Value(ValueMap{{"target_domains", Value(core::TextList{"r.test"})}, {"domain_results", records({})}}),
       "├─ Target Domains: r.test\n"},
  };
  // All cases share one test, so SCOPED_TRACE attaches the case name to any failed comparison in
  // the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.data), c.want);
  }
}

}  // namespace
}  // namespace vantrel::output
