// Golden tests of the analysis and the capture report: each case writes a
// small capture file, runs it through the packet source, the packet loop and
// the closing analysis, and compares the report with testdata/<case>.txt.
// VANTREL_UPDATE_GOLDEN=1 rewrites the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/actions/capture/capture_report.h"
#include "diagnosis/actions/capture/frames.h"
#include "diagnosis/actions/capture/traffic_analysis.h"
#include "support/files.h"

namespace vantrel::actions {
namespace {

using testframes::At;
using testframes::Bytes;
using testframes::Frame;

// Addresses from the documentation ranges. Every case's frames go between the client and the
// server, and the server is the default capture target.
const std::string kClient = "192.0.2.1";
const std::string kServer = "192.0.2.10";
const std::string kClient6 = "2001:db8::1";
const std::string kServer6 = "2001:db8::10";

// A client-to-server TCP frame sent to port 443 at `us` microseconds. The source port is a
// parameter, so one case can build many flows.
Frame out(int64_t us, const std::string& flags, const Bytes& payload = {}, uint16_t sport = 40000) {
  return {At(us), testframes::EthIPv4(
                      testframes::IPv4(kClient, kServer, 6, testframes::TCP(sport, 443, flags, payload)))};
}
// The mirror of out(): a server-to-client frame from port 443 back to `dport`.
Frame in(int64_t us, const std::string& flags, const Bytes& payload = {}, uint16_t dport = 40000) {
  return {At(us), testframes::EthIPv4(
                      testframes::IPv4(kServer, kClient, 6, testframes::TCP(443, dport, flags, payload)))};
}

// TLS records shared by several cases, each built by TLSRecord from a content type, a record
// version and a payload.
const Bytes kClientHello10 = testframes::TLSRecord(22, 0x0301, {1, 0, 0, 2, 3, 3});
const Bytes kServerHello12 = testframes::TLSRecord(22, 0x0303, {2, 0, 0, 2, 3, 3});
const Bytes kAppData13 = testframes::TLSRecord(23, 0x0303, {9, 9, 9, 9});

struct GoldenCase {
  std::string name;
  std::vector<Frame> frames;
  // Each case captures for kServer only unless it lists its own targets; the IPv6 cases pass the
  // v6 server.
  core::TextList targets = {kServer};
};

std::vector<GoldenCase> goldenCases() {
  std::vector<GoldenCase> cases;
  // Times are in microseconds: SYN at 0, SYN-ACK at 1.5 ms, then TLS records both ways, and a FIN
  // exchange from each side.
  cases.push_back({"handshake_completed",
                   {out(0, "S"), in(1500, "SA"), out(2750, "A"), out(3000, "PA", kClientHello10),
                    in(9000, "PA", kServerHello12), out(12000, "PA", kAppData13), out(20000, "FA"),
                    in(21000, "FA"), out(21500, "A")}});
  // The SYN-ACK of the first attempt is forgotten by the retransmission;
  // the latency runs from the second SYN.
  cases.push_back({"syn_retransmitted",
                   {out(0, "S"), in(800, "SA"), out(1000000, "S"), in(1004000, "SA"), out(1004500, "A")}});
  // The connection is refused: the reset comes back 400 µs after the SYN.
  cases.push_back({"syn_answered_by_reset", {out(0, "S"), in(400, "RA")}});
  // The handshake completes, then the server resets the connection half a second later.
  cases.push_back({"completed_then_reset", {out(0, "S"), in(2000, "SA"), out(3000, "A"), in(500000, "R")}});
  // Three SYNs at 0 s, 1 s and 3 s, none of them answered.
  cases.push_back({"syn_unanswered", {out(0, "S"), out(1000000, "S"), out(3000000, "S")}});
  // Record version 0x0301, a bare 5-byte handshake header, an SSL 3.0
  // record, and a UDP datagram whose payload looks like a TLS record.
  cases.push_back({"tls_records",
                   {out(0, "PA", kClientHello10),
                    out(1000, "PA", testframes::TLSRecord(22, 0x0303, {})),
                    in(2000, "PA", testframes::TLSRecord(21, 0x0300, {2, 40})),
                    {At(3000), testframes::EthIPv4(testframes::IPv4(
                                   kClient, kServer, 17, testframes::UDP(50000, 443, kAppData13)))}}});
  // Carries ICMP echo over IPv4 both ways, ICMPv6 protocol 58 to the v6 server, and an ARP frame
  // (EtherType 0x0806) with no IP header at all.
  cases.push_back(
      {"icmp",
       {{At(0), testframes::EthIPv4(testframes::IPv4(kClient, kServer, 1, testframes::ICMP(8, 0)))},
        {At(1000), testframes::EthIPv4(testframes::IPv4(kServer, kClient, 1, testframes::ICMP(0, 0)))},
        {At(2000), testframes::EthIPv6(testframes::IPv6(kClient6, kServer6, 58, testframes::ICMP(128, 0)))},
        {At(3000), testframes::Ethernet(0x0806, Bytes(28, 0))}},
       {kServer, kServer6}});
  // Two UDP datagrams on port 53, each with a 12-byte all-zero payload.
  cases.push_back({"dns",
                   {{At(0), testframes::EthIPv4(testframes::IPv4(kClient, kServer, 17,
                                                                 testframes::UDP(53, 53, Bytes(12, 0))))},
                    {At(1000), testframes::EthIPv4(testframes::IPv4(
                                   kServer, kClient, 17, testframes::UDP(53, 33000, Bytes(12, 0))))}}});
  cases.push_back(
      {"ipv6_handshake",
       {{At(0),
         testframes::EthIPv6(testframes::IPv6(kClient6, kServer6, 6, testframes::TCP(40000, 443, "S")))},
        {At(700),
         testframes::EthIPv6(testframes::IPv6(kServer6, kClient6, 6, testframes::TCP(443, 40000, "SA")))},
        {At(900), testframes::EthIPv6(testframes::IPv6(kClient6, kServer6, 6,
                                                       testframes::TCP(40000, 443, "A", kClientHello10)))}},
       {kServer6}});
  // Key packets: each SYN is one; a flow per source port.
  for (int n : {20, 25}) {
    // For n = 20 the ports run from 40000 to 40019, one SYN each, 1 ms apart.
    GoldenCase c{"key_packets_" + std::to_string(n), {}};
    for (int i = 0; i < n; ++i) c.frames.push_back(out(i * 1000, "S", {}, static_cast<uint16_t>(40000 + i)));
    cases.push_back(c);
  }
  // Only data and ACK segments, with no SYN, FIN or reset.
  cases.push_back({"no_key_packets", {out(0, "PA", {1, 2, 3}), in(1000, "A")}});
  return cases;
}

class CaptureGoldenTest : public ::testing::Test {
 protected:
  // The zone is pinned to UTC so report timestamps do not depend on the machine's time zone.
  testframes::ScopedTZ tz_{"UTC"};
  testframes::TempDir dir_;
};

TEST_F(CaptureGoldenTest, Reports) {
  const bool update = std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    const std::string pcap = dir_.file(c.name + ".pcap");
    // WriteCaptureFile returns "" on success; any text is the error.
    ASSERT_EQ(testframes::WriteCaptureFile(pcap, c.frames), "");
    PcapCaptureResult run = testframes::AnalyzeCaptureFile(pcap, c.targets);
    ASSERT_EQ(run.Error, "");
    // Every frame must reach the packet list, including the ARP frame and the UDP frames.
    ASSERT_EQ(run.Packets.size(), c.frames.size());
    // The same fixed values for every case, so that each report differs from the others only by
    // its frames.
    run.Interface = "eth0";
    run.TargetDomains = {"registry.test"};
    run.Duration = std::chrono::milliseconds(10000);
    const std::string report = FormatPcapResult(run);
    // For example, the "dns" case compares against capture_dns.txt in the test data directory.
    const std::string golden = std::string(VANTREL_TEST_DATA_DIR) + "/capture_" + c.name + ".txt";
    if (update) {
      // In update mode the report is written as it is, in binary, and the comparison is skipped.
      std::ofstream(golden, std::ios::binary) << report;
      continue;
    }
    EXPECT_EQ(report, vantrel::testing::ReadFile(golden));
  }
}

// A run that failed before its loop keeps its empty sections and ends with
// the error.
TEST_F(CaptureGoldenTest, RunThatFailedEarly) {
  // A default result with only the targets and an error set, as a run has when it stops before
  // capturing anything.
  PcapCaptureResult run;
  run.TargetDomains = {"registry.test", "auth.registry.test"};
  run.TargetIPs = {kServer, kServer6};
  run.Error = "failed to select network interface: no suitable network interface found";
  const std::string golden = std::string(VANTREL_TEST_DATA_DIR) + "/capture_failed_early.txt";
  // The same environment switch as in Reports rewrites this golden file instead of comparing
  // against it.
  if (std::getenv("VANTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << FormatPcapResult(run);
    return;
  }
  EXPECT_EQ(FormatPcapResult(run), vantrel::testing::ReadFile(golden));
}

}  // namespace
}  // namespace vantrel::actions
