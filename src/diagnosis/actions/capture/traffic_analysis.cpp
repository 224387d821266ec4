/*
 * Turns each decoded packet into a CapturedPacket record plus running PacketStatistics, and tracks
 * TCP handshakes per flow in a HandshakeTable keyed by "src:port-dst:port". analyzePacket fills
 * the record and hands TCP segments to analyzeTCPFlags, which creates, advances or fails table
 * entries. It also labels payloads that begin like a TLS record. After the loop, analyzeTraffic
 * sums the table into handshake counts, the shortest SYN-to-ACK latency and reset or timeout
 * flags. generateDiagnosis then turns the statistics and the analysis into text.
 */
#include "diagnosis/actions/capture/traffic_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vantrel::actions {
namespace {

constexpr const char* kRSTReason = "RST received";

void appendPort(std::string& out, uint16_t port) {
  // A uint16_t has at most five digits, so eight bytes always hold it and to_chars cannot run out
  // of room.
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, port);
  out.append(buf, res.ptr);
}

// "src:port-dst:port", built by hand: it is made for every TCP segment.
std::string flowKey(const std::string& src_ip, uint16_t src_port, const std::string& dst_ip,
                    uint16_t dst_port) {
  std::string key;
  // Fourteen covers two ports of up to five digits each plus the three separators.
  key.reserve(src_ip.size() + dst_ip.size() + 14);
  key += src_ip;
  key += ':';
  appendPort(key, src_port);
  key += '-';
  key += dst_ip;
  key += ':';
  appendPort(key, dst_port);
  return key;
}

tcpHandshakeState* lookup(HandshakeTable& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : it->second.get();
}

void markReset(tcpHandshakeState* state) {
  if (!state) return;
  state->Failed = true;
  state->FailReason = kRSTReason;
}

const char* tlsRecordName(const uint8_t* payload, size_t length) {
  // Callers check isTLSRecord first, so payload holds at least the 5-byte record header; byte 0 is
  // the content type.
  switch (payload[0]) {
    case 20:
      return "ChangeCipherSpec";
    case 21:
      return "Alert";
    case 23:
      return "Application Data";
    case 22:
      if (length < 6) return "Handshake";
      // In a Handshake record, byte 5 is the type of the first handshake message, just past the
      // record header.
      switch (payload[5]) {
        case 1:
          return "ClientHello";
        case 2:
          return "ServerHello";
        case 11:
          return "Certificate";
        case 12:
          return "ServerKeyExchange";
        case 14:
          return "ServerHelloDone";
        case 16:
          return "ClientKeyExchange";
        case 20:
          return "Finished";
        default:
          return "Handshake";
      }
    default:
      return "Unknown";
  }
}

std::string tlsVersionName(uint16_t version) {
  switch (version) {
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
    default:
      // Other versions print in hex, so 0x0300 gives "0x0300".
      return fmt::format("0x{:04x}", version);
  }
}

}  // namespace

CapturedPacket analyzePacket(const DecodedPacket& packet, const core::TextList& target_ips,
                             PacketStatistics& stats, HandshakeTable& table) {
  stats.TotalPackets++;
  // Only captured bytes are counted here, not the wire length.
  stats.TotalBytes += static_cast<int64_t>(packet.CaptureLength);

  CapturedPacket rec;
  rec.Timestamp = packet.Timestamp;
  rec.Length = static_cast<int64_t>(packet.CaptureLength);

  if (packet.Network != NetworkLayer::kNone) {
    rec.SrcIP = packet.SrcIP;
    rec.DstIP = packet.DstIP;
  }
  // A packet is incoming when its source is one of the targets. The network-layer check keeps a
  // packet without addresses, whose SrcIP is empty, from matching an empty target entry.
  rec.IsIncoming = std::find(target_ips.begin(), target_ips.end(), rec.SrcIP) != target_ips.end() &&
                   packet.Network != NetworkLayer::kNone;

  switch (packet.Transport) {
    case TransportLayer::kTCP:
      stats.TCPPackets++;
      rec.Protocol = "TCP";
      rec.SrcPort = packet.TCP.SrcPort;
      rec.DstPort = packet.TCP.DstPort;
      rec.TCPFlags = formatTCPFlags(packet.TCP);
      analyzeTCPFlags(packet.TCP, rec, stats, table);
      break;
    case TransportLayer::kUDP:
      stats.UDPPackets++;
      rec.Protocol = "UDP";
      rec.SrcPort = packet.UDP.SrcPort;
      rec.DstPort = packet.UDP.DstPort;
      // Port 53 on either side counts as DNS, whether or not a DNS layer was decoded.
      if (rec.DstPort == 53 || rec.SrcPort == 53) {
        stats.DNSPackets++;
        rec.Info = "DNS Query/Response";
      }
      break;
    case TransportLayer::kNone:
      break;
  }

  // ICMP is checked after the transport, so it overrides both Protocol and Info.
  if (packet.HasICMPv4) {
    stats.ICMPPackets++;
    rec.Protocol = "ICMP";
    rec.Info = fmt::format("Type: {}, Code: {}", static_cast<int>(packet.ICMPv4.Type),
                           static_cast<int>(packet.ICMPv4.Code));
  }

  // Any TCP or UDP payload of at least 5 bytes whose first byte is 20 to 23 counts as TLS. Its
  // label replaces any Info set earlier, including a handshake label.
  if (packet.HasPayload && isTLSRecord(packet.Payload(), packet.PayloadLength)) {
    stats.TLSPackets++;
    rec.Info = analyzeTLSRecord(packet.Payload(), packet.PayloadLength);
  }
  return rec;
}

std::string formatTCPFlags(const TCPLayer& tcp) {
  std::string out;
  auto add = [&out](bool set, const char* name) {
    if (!set) return;
    if (!out.empty()) out += ',';
    out += name;
  };
  // The order is fixed, so SYN plus ACK gives "SYN,ACK"; ECE, CWR and NS are never listed.
  add(tcp.SYN, "SYN");
  add(tcp.ACK, "ACK");
  add(tcp.FIN, "FIN");
  add(tcp.RST, "RST");
  add(tcp.PSH, "PSH");
  add(tcp.URG, "URG");
  return out;
}

void analyzeTCPFlags(const TCPLayer& tcp, CapturedPacket& packet, PacketStatistics& stats,
                     HandshakeTable& table) {
  // The keys read SrcIP, DstIP and the ports from packet, so analyzePacket must fill them first. A
  // reply's reverse key equals the forward key of the packet that opened the flow.
  auto forward = [&] { return flowKey(packet.SrcIP, packet.SrcPort, packet.DstIP, packet.DstPort); };
  auto reverse = [&] { return flowKey(packet.DstIP, packet.DstPort, packet.SrcIP, packet.SrcPort); };

  // The chain takes the first match, so SYN outranks RST and FIN, and a FIN+ACK never completes a
  // handshake.
  if (tcp.SYN && !tcp.ACK) {
    stats.SYNPackets++;
    packet.IsHandshake = true;
    packet.Info = "TCP Handshake: SYN";
    auto state = std::make_shared<tcpHandshakeState>();
    state->SYNTime = packet.Timestamp;
    // A repeated SYN on the same flow replaces the entry, which restarts its timing and clears any
    // earlier failure.
    table[forward()] = std::move(state);
  } else if (tcp.SYN && tcp.ACK) {
    stats.SYNACKPackets++;
    packet.IsHandshake = true;
    packet.Info = "TCP Handshake: SYN-ACK";
    // Example: a SYN from A:40000 to B:443 stores the key "A:40000-B:443", and the server's
    // SYN-ACK, reversed, builds that same key.
    if (auto* state = lookup(table, reverse())) state->SYNACKTime = packet.Timestamp;
  } else if (tcp.RST) {
    stats.RSTPackets++;
    packet.Info = "Connection Reset";
    // A RST from either side fails the flow, whichever end opened it.
    markReset(lookup(table, forward()));
    markReset(lookup(table, reverse()));
  } else if (tcp.FIN) {
    stats.FINPackets++;
    packet.Info = "Connection Closing";
  } else if (tcp.ACK) {
    auto* state = lookup(table, forward());
    // Only the first ACK after a SYN-ACK completes the handshake; later ACKs on the flow leave the
    // entry unchanged.
    if (state && state->SYNACKTime && !state->ACKTime) {
      state->ACKTime = packet.Timestamp;
      state->Completed = true;
      packet.IsHandshake = true;
      packet.Info = "TCP Handshake: ACK (Complete)";
    }
  }
}

bool isTLSRecord(const uint8_t* payload, size_t length) {
  // Only content types 20 through 23 are accepted, and nothing shorter than a record header.
  if (payload == nullptr || length < 5) return false;
  return payload[0] >= 20 && payload[0] <= 23;
}

std::string analyzeTLSRecord(const uint8_t* payload, size_t length) {
  if (!isTLSRecord(payload, length)) return {};
  // A 5-byte Handshake record has no message-type byte, so it keeps the generic name.
  const char* name = length == 5 && payload[0] == 22 ? "Handshake" : tlsRecordName(payload, length);
  // Bytes 1 and 2 hold the record version, big-endian.
  uint16_t version = static_cast<uint16_t>((payload[1] << 8) | payload[2]);
  const std::string version_name = tlsVersionName(version);
  std::string info;
  info.reserve(8 + std::strlen(name) + version_name.size());
  info += "TLS ";
  info += name;
  info += " (";
  info += version_name;
  info += ')';
  return info;
}

void analyzeTraffic(PcapCaptureResult& result, const HandshakeTable& table) {
  TrafficAnalysis& a = result.Analysis;
  for (const auto& entry : table) {
    const tcpHandshakeState& s = *entry.second;
    // Each table entry is one attempt. Completed wins over Failed, and an entry with neither
    // counts as a timeout.
    a.TCPHandshakeAttempts++;
    if (s.Completed) {
      a.TCPHandshakeSucceeded++;
      if (s.SYNTime && s.ACKTime) {
        auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(*s.ACKTime - *s.SYNTime);
        // A zero count means no latency has been set yet, so the smallest SYN-to-ACK time over
        // completed flows is kept.
        if (a.TCPHandshakeLatency.count() == 0 || latency < a.TCPHandshakeLatency) {
          a.TCPHandshakeLatency = latency;
        }
      }
    } else if (s.Failed) {
      a.TCPHandshakeFailed++;
      if (s.FailReason == kRSTReason) a.ConnectionReset = true;
    } else {
      a.TCPHandshakeTimeout = true;
    }
  }
  a.Diagnosis = generateDiagnosis(result);
}

std::string generateDiagnosis(const PcapCaptureResult& result) {
  const PacketStatistics& s = result.PacketStats;
  const TrafficAnalysis& a = result.Analysis;
  // cutShortDiagnosis looks for this opening sentence and for "Capture completed." and replaces
  // them.
  if (s.TotalPackets == 0) {
    return "No packets captured. Possible causes: wrong interface, firewall blocking, or no traffic to "
           "target.";
  }
  std::vector<std::string> sentences;
  if (s.SYNPackets > 0 && s.SYNACKPackets == 0) {
    sentences.emplace_back(
        "SYN packets sent but no SYN-ACK received. Target may be unreachable or firewalled.");
  }
  if (a.ConnectionReset) {
    sentences.emplace_back("Connection reset (RST) detected. Server may be rejecting connections.");
  }
  if (a.TCPHandshakeAttempts > 0 && a.TCPHandshakeSucceeded == 0) {
    sentences.emplace_back("TCP handshake failed. Check network connectivity and firewall rules.");
  }
  if (!sentences.empty()) {
    std::string out = sentences[0];
    // Sentences are joined with " | ". For example, SYNs with no SYN-ACK and no completed
    // handshake give two sentences.
    for (size_t i = 1; i < sentences.size(); ++i) out += " | " + sentences[i];
    return out;
  }
  // With no problem found but no completed handshake either, nothing shows that the connection
  // worked.
  if (a.TCPHandshakeSucceeded == 0) return "Capture completed. Review packet details for more information.";
  return "Connection appears normal. TCP handshake completed successfully.";
}

}  // namespace vantrel::actions
