/*
 * Exercises the capture analysis path. Each decoded packet goes through analyzePacket, which
 * returns a CapturedPacket and updates a PacketStatistics and a HandshakeTable shared by all
 * packets of one capture. analyzeTraffic then reads the table and records once to fill
 * TrafficAnalysis and its diagnosis text. TLS record naming and the FormatPcapResult report are
 * checked on their own.
 */
#include "diagnosis/actions/capture/traffic_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnosis/actions/capture/capture_report.h"
#include "diagnosis/actions/capture/frames.h"

namespace vantrel::actions {
namespace {

using testframes::At;
using testframes::Bytes;

// A packet whose source is one of these addresses is marked incoming, as the syn-ack and icmpv6
// cases show.
const core::TextList kTargets = {"192.0.2.10", "2001:db8::10"};

// Decodes a whole Ethernet frame stamped At(us), so handshake scripts can place segments at chosen
// times.
DecodedPacket decodeAt(int64_t us, const Bytes& frame) {
  return DecodePacket(kLinkEthernet, frame.data(), frame.size(), static_cast<uint32_t>(frame.size()), At(us));
}

Bytes tcp4(const std::string& src, const std::string& dst, uint16_t sp, uint16_t dp, const std::string& flags,
           const Bytes& payload = {}) {
  return testframes::EthIPv4(testframes::IPv4(src, dst, 6, testframes::TCP(sp, dp, flags, payload)));
}

// What analyzePacket makes of single packets of every kind.
TEST(TrafficAnalysisTest, PacketRecords) {
  struct Case {
    const char* name;
    Bytes frame;
    std::string src, protocol, flags, info;
    uint16_t sport, dport;
    bool incoming, handshake;
    int64_t icmp_count, dns_count, tls_count;
  };
  const Bytes hello = testframes::TLSRecord(22, 0x0301, {1, 0, 0, 0});
  // Flag text always lists set flags in the order SYN, ACK, FIN, RST, PSH, URG, and the E and C
  // flags never appear. SYN or SYN-ACK names the handshake even with RST or FIN set. Otherwise a
  // reset gives Connection Reset and FIN gives Connection Closing. A UDP packet both to and from
  // port 53 adds one DNS count. ICMPv6 gets no protocol name or ICMP count.
  const std::vector<Case> cases = {
      {"arp", testframes::Ethernet(0x0806, Bytes(28, 0)), "", "", "", "", 0, 0, false, false, 0, 0, 0},
      {"syn out", tcp4("192.0.2.1", "192.0.2.10", 40000, 443, "S"), "192.0.2.1", "TCP", "SYN",
       "TCP Handshake: SYN", 40000, 443, false, true, 0, 0, 0},
      {"syn-ack in", tcp4("192.0.2.10", "192.0.2.1", 443, 40000, "SA"), "192.0.2.10", "TCP", "SYN,ACK",
       "TCP Handshake: SYN-ACK", 443, 40000, true, true, 0, 0, 0},
      {"no flags", tcp4("192.0.2.10", "192.0.2.1", 443, 40000, ""), "192.0.2.10", "TCP", "", "", 443, 40000,
       true, false, 0, 0, 0},
      {"reset with ack", tcp4("192.0.2.10", "192.0.2.1", 443, 40000, "RA"), "192.0.2.10", "TCP", "ACK,RST",
       "Connection Reset", 443, 40000, true, false, 0, 0, 0},
      {"fin", tcp4("192.0.2.1", "192.0.2.10", 40000, 443, "FA"), "192.0.2.1", "TCP", "ACK,FIN",
       "Connection Closing", 40000, 443, false, false, 0, 0, 0},
      {"all six flags and the unshown ones", tcp4("192.0.2.1", "192.0.2.10", 1, 2, "SAFRPUEC"), "192.0.2.1",
       "TCP", "SYN,ACK,FIN,RST,PSH,URG", "TCP Handshake: SYN-ACK", 1, 2, false, true, 0, 0, 0},
      {"tls", tcp4("192.0.2.1", "192.0.2.10", 40000, 443, "PA", hello), "192.0.2.1", "TCP", "ACK,PSH",
       "TLS ClientHello (TLS 1.0)", 40000, 443, false, false, 0, 0, 1},
      {"dns to 53",
       testframes::EthIPv4(
           testframes::IPv4("192.0.2.1", "192.0.2.10", 17, testframes::UDP(33000, 53, Bytes(12, 0)))),
       "192.0.2.1", "UDP", "", "DNS Query/Response", 33000, 53, false, false, 0, 1, 0},
      {"dns from 53 to 53 counts once",
       testframes::EthIPv4(
           testframes::IPv4("192.0.2.10", "192.0.2.1", 17, testframes::UDP(53, 53, Bytes(12, 0)))),
       "192.0.2.10", "UDP", "", "DNS Query/Response", 53, 53, true, false, 0, 1, 0},
      {"icmp echo",
       testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.10", 1, testframes::ICMP(8, 0))),
       "192.0.2.1", "ICMP", "", "Type: 8, Code: 0", 0, 0, false, false, 1, 0, 0},
      {"icmpv6 echo reply",
       testframes::EthIPv6(testframes::IPv6("2001:db8::10", "2001:db8::1", 58, testframes::ICMP(129, 0))),
       "2001:db8::10", "", "", "", 0, 0, true, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketStatistics stats;
    HandshakeTable table;
    CapturedPacket p = analyzePacket(decodeAt(0, c.frame), kTargets, stats, table);
    EXPECT_EQ(p.SrcIP, c.src);
    EXPECT_EQ(p.Protocol, c.protocol);
    EXPECT_EQ(p.TCPFlags, c.flags);
    EXPECT_EQ(p.Info, c.info);
    EXPECT_EQ(p.SrcPort, c.sport);
    EXPECT_EQ(p.DstPort, c.dport);
    EXPECT_EQ(p.IsIncoming, c.incoming);
    EXPECT_EQ(p.IsHandshake, c.handshake);
    EXPECT_EQ(p.Length, static_cast<int64_t>(c.frame.size()));
    EXPECT_EQ(stats.ICMPPackets, c.icmp_count);
    EXPECT_EQ(stats.DNSPackets, c.dns_count);
    EXPECT_EQ(stats.TLSPackets, c.tls_count);
    // Every frame, even ARP with no IP, adds one packet and its full length to the totals.
    EXPECT_EQ(stats.TotalPackets, 1);
    EXPECT_EQ(stats.TotalBytes, static_cast<int64_t>(c.frame.size()));
  }
}

// Byte 0 is the record type, bytes 1-2 the version and byte 5 the handshake type. Types 20 to 23
// pass. Versions 0x0301 to 0x0304 print as TLS 1.0 to 1.3, and others print in hex. An unknown or
// absent handshake type gives Handshake, and four bytes are too few for a record.
TEST(TrafficAnalysisTest, TLSRecordNames) {
  struct Case {
    Bytes payload;
    std::string text;  // empty: not a TLS record
  };
  const std::vector<Case> cases = {
      {{22, 3, 1, 0, 4, 1}, "TLS ClientHello (TLS 1.0)"},
      {{22, 3, 3, 0, 4, 2}, "TLS ServerHello (TLS 1.2)"},
      {{22, 3, 3, 0, 9, 11}, "TLS Certificate (TLS 1.2)"},
      {{22, 3, 3, 0, 9, 12}, "TLS ServerKeyExchange (TLS 1.2)"},
      {{22, 3, 3, 0, 9, 14}, "TLS ServerHelloDone (TLS 1.2)"},
      {{22, 3, 3, 0, 9, 16}, "TLS ClientKeyExchange (TLS 1.2)"},
      {{22, 3, 3, 0, 9, 20}, "TLS Finished (TLS 1.2)"},
      {{22, 3, 3, 0, 9, 99}, "TLS Handshake (TLS 1.2)"},
      {{22, 3, 2, 0, 0}, "TLS Handshake (TLS 1.1)"},
      {{20, 3, 3, 0, 1, 1}, "TLS ChangeCipherSpec (TLS 1.2)"},
      {{21, 3, 0, 0, 2, 2, 40}, "TLS Alert (0x0300)"},
      {{23, 3, 4, 0, 1, 0}, "TLS Application Data (TLS 1.3)"},
      {{23, 0xfe, 0xfd, 0, 1}, "TLS Application Data (0xfefd)"},
      {{22, 3, 3, 0}, ""},
      {{24, 3, 3, 0, 1}, ""},
      {{19, 3, 3, 0, 1}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isTLSRecord(c.payload.data(), c.payload.size()), !c.text.empty());
    EXPECT_EQ(analyzeTLSRecord(c.payload.data(), c.payload.size()), c.text);
  }
}

struct Seg {
  int64_t us;
  bool out;  // client to server
  uint16_t client_port;
  std::string flags;
};

// The TrafficAnalysis fields a script is judged by, with the latency in microseconds.
struct Outcome {
  int64_t attempts, succeeded, failed;
  bool timeout, reset;
  int64_t latency_us;
};

// Runs the segments through analyzePacket in order with one shared table and statistics, then
// calls analyzeTraffic once. When keep is given it receives a full copy of the result.
Outcome run(const std::vector<Seg>& segs, PcapCaptureResult* keep = nullptr) {
  PcapCaptureResult result;
  HandshakeTable table;
  for (const Seg& s : segs) {
    Bytes f = s.out ? tcp4("192.0.2.1", "192.0.2.10", s.client_port, 443, s.flags)
                    : tcp4("192.0.2.10", "192.0.2.1", 443, s.client_port, s.flags);
    result.Packets.push_back(analyzePacket(decodeAt(s.us, f), kTargets, result.PacketStats, table));
  }
  analyzeTraffic(result, table);
  if (keep) *keep = result;
  const TrafficAnalysis& a = result.Analysis;
  return {a.TCPHandshakeAttempts,
          a.TCPHandshakeSucceeded,
          a.TCPHandshakeFailed,
          a.TCPHandshakeTimeout,
          a.ConnectionReset,
          std::chrono::duration_cast<std::chrono::microseconds>(a.TCPHandshakeLatency).count()};
}

// The life of a flow's handshake state.
TEST(TrafficAnalysisTest, HandshakeStates) {
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    Outcome want;
  };
  // Latency runs from the client SYN to its final ACK: 250 - 0 = 250 in the first case. With two
  // flows, 400 - 0 = 400 and 130 - 10 = 120, and the smaller, 120, is kept. A second SYN restarts
  // a flow without adding an attempt, so the later ACK finds no SYN-ACK and the flow times out. A
  // reset from either side fails an unfinished handshake but changes nothing after success.
  // FIN-ACK never completes a handshake, and flows with no SYN are not counted.
  const std::vector<Case> cases = {
      {"completed",
       {{0, true, 1, "S"}, {100, false, 1, "SA"}, {250, true, 1, "A"}},
       {1, 1, 0, false, false, 250}},
      {"two flows keep the smaller latency",
       {{0, true, 1, "S"},
        {10, true, 2, "S"},
        {300, false, 1, "SA"},
        {400, true, 1, "A"},
        {50, false, 2, "SA"},
        {130, true, 2, "A"}},
       {2, 2, 0, false, false, 120}},
      {"retransmitted syn forgets the earlier syn-ack",
       {{0, true, 1, "S"}, {100, false, 1, "SA"}, {1000000, true, 1, "S"}, {1000100, true, 1, "A"}},
       {1, 0, 0, true, false, 0}},
      {"syn answered by reset with ack",
       {{0, true, 1, "S"}, {100, false, 1, "RA"}},
       {1, 0, 1, false, true, 0}},
      {"reset from the client side", {{0, true, 1, "S"}, {100, true, 1, "R"}}, {1, 0, 1, false, true, 0}},
      {"completed, then reset",
       {{0, true, 1, "S"}, {100, false, 1, "SA"}, {200, true, 1, "A"}, {900, false, 1, "R"}},
       {1, 1, 0, false, false, 200}},
      {"fin with ack never completes",
       {{0, true, 1, "S"}, {100, false, 1, "SA"}, {200, true, 1, "FA"}},
       {1, 0, 0, true, false, 0}},
      {"later acks change nothing",
       {{0, true, 1, "S"},
        {100, false, 1, "SA"},
        {200, true, 1, "A"},
        {300, false, 1, "SA"},
        {900, true, 1, "A"}},
       {1, 1, 0, false, false, 200}},
      {"no syn: nothing followed",
       {{0, false, 1, "SA"}, {10, true, 1, "A"}, {20, false, 1, "R"}},
       {0, 0, 0, false, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = run(c.segs);
    EXPECT_EQ(got.attempts, c.want.attempts);
    EXPECT_EQ(got.succeeded, c.want.succeeded);
    EXPECT_EQ(got.failed, c.want.failed);
    EXPECT_EQ(got.timeout, c.want.timeout);
    EXPECT_EQ(got.reset, c.want.reset);
    EXPECT_EQ(got.latency_us, c.want.latency_us);
  }
}

// An empty result is analysed with an empty table. The reused r is overwritten whole by each run.
// A capture with no SYN gets the generic text, a timeout gets the failure text, and one reset flow
// gets the reset text although another flow succeeded.
TEST(TrafficAnalysisTest, Diagnosis) {
  PcapCaptureResult empty;
  analyzeTraffic(empty, {});
  EXPECT_EQ(
      empty.Analysis.Diagnosis,
      "No packets captured. Possible causes: wrong interface, firewall blocking, or no traffic to target.");

  PcapCaptureResult r;
  run({{0, false, 1, "SA"}, {10, true, 1, "A"}}, &r);
  EXPECT_EQ(r.Analysis.Diagnosis, "Capture completed. Review packet details for more information.");
  run({{0, true, 1, "S"}, {100, false, 1, "SA"}, {1000000, true, 1, "S"}}, &r);
  EXPECT_EQ(r.Analysis.Diagnosis, "TCP handshake failed. Check network connectivity and firewall rules.");
  run({{0, true, 1, "S"},
       {100, false, 1, "RA"},
       {200, true, 2, "S"},
       {300, false, 2, "SA"},
       {400, true, 2, "A"}},
      &r);
  EXPECT_EQ(r.Analysis.Diagnosis, "Connection reset (RST) detected. Server may be rejecting connections.");
}

// Durations are rounded to the millisecond, half away from zero; the
// latency is shown unrounded and only when above zero.
TEST(CaptureReportTest, DurationAndLatencyLines) {
  struct Case {
    std::chrono::nanoseconds duration, latency;
    std::string duration_line, latency_line;
  };
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  // 10000500 µs is 10.0005 s and rounds up to 10.001s. 10000400 µs rounds down to 10s. 499999 ns
  // and 500000 ns sit either side of half a millisecond. 90 s prints as 1m30s.
  const std::vector<Case> cases = {
      {microseconds(10000500), nanoseconds(0), "  Duration: 10.001s\n", ""},
      {microseconds(10000400), microseconds(1500), "  Duration: 10s\n", "  Latency: 1.5ms\n"},
      {nanoseconds(499999), nanoseconds(1), "  Duration: 0s\n", "  Latency: 1ns\n"},
      {nanoseconds(500000), microseconds(-3), "  Duration: 1ms\n", ""},
      {std::chrono::seconds(90), microseconds(250), "  Duration: 1m30s\n", "  Latency: 250µs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration_line);
    PcapCaptureResult r;
    r.Duration = c.duration;
    r.Analysis.TCPHandshakeLatency = c.latency;
    const std::string text = FormatPcapResult(r);
    EXPECT_NE(text.find(c.duration_line), std::string::npos) << text;
    if (c.latency_line.empty()) {
      EXPECT_EQ(text.find("Latency:"), std::string::npos);
    } else {
      EXPECT_NE(text.find(c.latency_line), std::string::npos) << text;
    }
  }
}

// Key packets: handshakes, bare resets and TLS texts; a reset that also
// acknowledges is not one. Times are local, the milliseconds cut.
TEST(CaptureReportTest, KeyPacketLines) {
  // Pins the local time zone so the clock text in the expected lines does not depend on the
  // machine.
  testframes::ScopedTZ tz("EST5");
  PcapCaptureResult r;
  auto add = [&r](int64_t us, std::string flags, std::string info, bool handshake,
                  std::string proto = "TCP") {
    CapturedPacket p;
    p.Timestamp = At(us);
    p.SrcIP = "2001:db8::1";
    p.DstIP = "192.0.2.10";
    p.SrcPort = 5;
    p.DstPort = 443;
    p.Protocol = proto;
    p.TCPFlags = std::move(flags);
    p.Info = std::move(info);
    p.IsHandshake = handshake;
    r.Packets.push_back(p);
  };
  // The ACK,RST packet is left out, and so is the ACK with empty info. The 1999 µs time shows .001
  // because milliseconds are cut. The UDP packet is listed for its TLS text, with [] for its empty
  // flags.
  add(999, "ACK,RST", "Connection Reset", false);
  add(1999, "RST", "Connection Reset", false);
  add(2000, "ACK", "TLS ClientHello (TLS 1.0)", true);
  add(3000, "", "TLS Application Data (TLS 1.2)", false, "UDP");
  add(4000, "ACK", "", false);
  const std::string text = FormatPcapResult(r);
  // Matching the block up to the Diagnosis header proves that no other packet, such as the one at
  // 4000, is listed.
  EXPECT_NE(text.find("[Key Packets]\n"
                      "  22:04:05.001 2001:db8::1:5 -> 192.0.2.10:443 [RST] Connection Reset\n"
                      "  22:04:05.002 2001:db8::1:5 -> 192.0.2.10:443 [ACK] TLS ClientHello (TLS 1.0)\n"
                      "  22:04:05.003 2001:db8::1:5 -> 192.0.2.10:443 [] TLS Application Data (TLS 1.2)\n"
                      "\n[Diagnosis]\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vantrel::actions
