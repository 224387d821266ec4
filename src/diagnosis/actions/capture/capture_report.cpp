/*
 * Renders one capture result as the plain-text report: a ruled title, capture settings, packet
 * counts, TCP handshake figures, up to twenty key packets, the diagnosis and any error. Helpers in
 * the unnamed namespace round the duration, format packet times and pick key packets. Fields are
 * read only, so the function works for a run that failed early, whose empty lists just print blank
 * values.
 */
#include "diagnosis/actions/capture/capture_report.h"

#include <fmt/format.h>

#include <ctime>

#include "diagnosis/core/format.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {
namespace {

// Cap on key-packet lines; on reaching it a trailing "more packets" line is added even if no
// further key packet exists.
constexpr int kMaxKeyPackets = 20;

std::string rule() {
  std::string out;
  for (int i = 0; i < 63; ++i) out += "\u2550";
  return out;
}

// To the nearest millisecond; a half millisecond rounds away from zero.
std::chrono::nanoseconds roundToMillisecond(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  const std::chrono::nanoseconds unit = milliseconds(1);
  // The remainder takes the sign of d, so negatives are handled by mirroring: d = -2.5 ms gives r
  // = 0.5 ms and returns -3 ms, while -2.4 ms returns -2 ms.
  auto r = d % unit;
  if (d < std::chrono::nanoseconds::zero()) {
    r = -r;
    return r + r < unit ? d + r : d + r - unit;
  }
  // A tie rounds up: 2.5 ms gives r = 0.5 ms, r + r equals unit, so the result is 3 ms.
  return r + r < unit ? d - r : d + (unit - r);
}

// HH:MM:SS.mmm in the local time zone, the milliseconds cut.
std::string clockTime(CaptureTime t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  if (secs > since) secs -= seconds(1);  // floor for times before the epoch
  // After flooring the seconds, this is always 0 to 999, so the three-digit field never shows a
  // sign.
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

bool isKeyPacket(const CapturedPacket& p) {
  // TCPFlags must equal "RST" exactly; "TLS" anywhere in Info counts.
  return p.IsHandshake || p.TCPFlags == "RST" || p.Info.find("TLS") != std::string::npos;
}

}  // namespace

std::string FormatPcapResult(const PcapCaptureResult& result) {
  const PacketStatistics& s = result.PacketStats;
  const TrafficAnalysis& a = result.Analysis;
  std::string out;
  auto line = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };

  line(rule());
  line(std::string(21, ' ') + "PACKET CAPTURE REPORT" + std::string(22, ' '));
  line(rule());
  line("");
  line("[Capture Info]");
  line("  Interface: " + result.Interface);
  line("  Duration: " + core::FormatDuration(roundToMillisecond(result.Duration)));
  line("  Target Domains: " + core::Join(result.TargetDomains, ", "));
  line("  Target IPs: " + core::Join(result.TargetIPs, ", "));
  line("");
  line("[Packet Statistics]");
  line(fmt::format("  Total Packets: {}", s.TotalPackets));
  line(fmt::format("  Total Bytes: {}", s.TotalBytes));
  line(fmt::format("  TCP Packets: {}", s.TCPPackets));
  line(fmt::format("  UDP Packets: {}", s.UDPPackets));
  line(fmt::format("  DNS Packets: {}", s.DNSPackets));
  line(fmt::format("  TLS Packets: {}", s.TLSPackets));
  line("");
  line("[TCP Handshake]");
  line(fmt::format("  SYN: {}, SYN-ACK: {}, RST: {}, FIN: {}", s.SYNPackets, s.SYNACKPackets, s.RSTPackets,
                   s.FINPackets));
  line(fmt::format("  Attempts: {}, Succeeded: {}, Failed: {}", a.TCPHandshakeAttempts,
                   a.TCPHandshakeSucceeded, a.TCPHandshakeFailed));
  // Zero latency means none was measured, so the line is left out.
  if (a.TCPHandshakeLatency.count() > 0) line("  Latency: " + core::FormatDuration(a.TCPHandshakeLatency));

  if (!result.Packets.empty()) {
    line("");
    line("[Key Packets]");
    int shown = 0;
    for (const CapturedPacket& p : result.Packets) {
      if (!isKeyPacket(p)) continue;
      line(fmt::format("  {} {}:{} -> {}:{} [{}] {}", clockTime(p.Timestamp), p.SrcIP, p.SrcPort, p.DstIP,
                       p.DstPort, p.TCPFlags, p.Info));
      if (++shown == kMaxKeyPackets) {
        line("  ... (more packets captured)");
        break;
      }
    }
  }

  line("");
  line("[Diagnosis]");
  // The heading is written even when the diagnosis is empty.
  if (!a.Diagnosis.empty()) line("  " + a.Diagnosis);
  if (!result.Error.empty()) {
    line("");
    line("[Error]");
    line("  " + result.Error);
  }
  return out;
}

}  // namespace vantrel::actions
