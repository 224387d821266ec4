// Analysis of one capture run: a record per packet with a short description,
// packet counters, the TCP three-way handshake of every flow that begins with
// a SYN, TLS records in payloads, and a closing diagnosis text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/actions/capture/packet_decoder.h"
#include "diagnosis/core/value.h"

namespace vantrel::actions {

using CaptureTime = std::chrono::system_clock::time_point;

// One packet as the capture report describes it.
struct CapturedPacket {
  CaptureTime Timestamp{};
  std::string SrcIP;
  std::string DstIP;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string Protocol;  // "TCP", "UDP", "ICMP" or empty
  int64_t Length = 0;    // captured bytes
  std::string TCPFlags;
  std::string Info;
  bool IsIncoming = false;
  bool IsHandshake = false;
};

struct PacketStatistics {
  int64_t TotalPackets = 0;
  int64_t TCPPackets = 0;
  int64_t UDPPackets = 0;
  int64_t ICMPPackets = 0;
  int64_t TLSPackets = 0;
  int64_t DNSPackets = 0;
  int64_t SYNPackets = 0;
  int64_t SYNACKPackets = 0;
  int64_t RSTPackets = 0;
  int64_t FINPackets = 0;
  int64_t TotalBytes = 0;
};

struct TrafficAnalysis {
  int64_t TCPHandshakeAttempts = 0;
  int64_t TCPHandshakeSucceeded = 0;
  int64_t TCPHandshakeFailed = 0;
  bool TCPHandshakeTimeout = false;
  std::chrono::nanoseconds TCPHandshakeLatency{0};  // 0: none measured
  bool ConnectionReset = false;
  std::string Diagnosis;
};

// What is known of one TCP flow that began with a SYN.
struct tcpHandshakeState {
  std::optional<CaptureTime> SYNTime;
  std::optional<CaptureTime> SYNACKTime;
  std::optional<CaptureTime> ACKTime;
  bool Completed = false;
  bool Failed = false;
  std::string FailReason;
};

// Flow key ("src:port-dst:port") to that flow's state; one table per run.
using HandshakeTable = std::map<std::string, std::shared_ptr<tcpHandshakeState>>;

// The record of one capture run.
struct PcapCaptureResult {
  std::string Interface;
  core::TextList TargetDomains;
  core::TextList TargetIPs;
  std::chrono::nanoseconds Duration{0};
  PacketStatistics PacketStats;
  std::vector<CapturedPacket> Packets;
  TrafficAnalysis Analysis;
  std::string Error;
  bool Success = false;
};

// Describes one packet, updating the run's counters and handshake table.
// `target_ips` are the run's target addresses in the decoder's text form.
CapturedPacket analyzePacket(const DecodedPacket& packet, const core::TextList& target_ips,
                             PacketStatistics& stats, HandshakeTable& table);

// "SYN,ACK", "ACK,RST", ...: the set flags among SYN, ACK, FIN, RST, PSH,
// URG in that order.
std::string formatTCPFlags(const TCPLayer& tcp);

// Counts the segment's flags and follows its flow's handshake.
void analyzeTCPFlags(const TCPLayer& tcp, CapturedPacket& packet, PacketStatistics& stats,
                     HandshakeTable& table);

// At least five bytes, the first a TLS content type (20 to 23).
bool isTLSRecord(const uint8_t* payload, size_t length);

// "TLS <record> (<version>)" of the payload's first record; the payload must
// have passed isTLSRecord.
std::string analyzeTLSRecord(const uint8_t* payload, size_t length);

// Sums up the handshake table into the run's analysis and sets its diagnosis.
void analyzeTraffic(PcapCaptureResult& result, const HandshakeTable& table);

std::string generateDiagnosis(const PcapCaptureResult& result);

}  // namespace vantrel::actions
