// Decodes one captured frame, from the capture device's data-link type, into
// the layers the traffic analysis reads: IPv4 or IPv6, TCP, UDP, ICMPv4, DNS
// on UDP port 53, and the application payload. A frame cut short by the snap
// length decodes as far as its bytes go; malformed bytes never crash it, they
// just leave the layers that could not be read absent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::actions {

// Data-link types the decoder understands (libpcap's DLT_ values as seen on
// Linux, plus the link-type numbers that stand for the same framing in
// capture files).
enum LinkType : int {
  kLinkNull = 0,      // 4-byte address family, host byte order of the capturer
  kLinkEthernet = 1,  // Ethernet II, with 802.1Q / 802.1ad tags
  kLinkRaw = 12,      // raw IP (Linux value)
  kLinkRawBsdOs = 14,
  kLinkRawFile = 101,  // raw IP as written in capture files
  kLinkLoop = 108,     // 4-byte address family in network byte order
  kLinkLinuxSll = 113,
  kLinkIPv4 = 228,
  kLinkIPv6 = 229,
  kLinkLinuxSll2 = 276,
};

enum class NetworkLayer { kNone, kIPv4, kIPv6 };
enum class TransportLayer { kNone, kTCP, kUDP };

struct TCPLayer {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  uint32_t Seq = 0;
  uint32_t Ack = 0;
  bool FIN = false;
  bool SYN = false;
  bool RST = false;
  bool PSH = false;
  bool ACK = false;
  bool URG = false;
  bool ECE = false;
  bool CWR = false;
  bool NS = false;
};

struct UDPLayer {
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
};

struct ICMPv4Layer {
  uint8_t Type = 0;
  uint8_t Code = 0;
};

// The fixed header of a DNS message and the names of its questions, as far
// as they could be read.
struct DNSLayer {
  uint16_t ID = 0;
  bool QR = false;
  uint8_t OpCode = 0;
  uint8_t ResponseCode = 0;
  uint16_t QDCount = 0;
  uint16_t ANCount = 0;
  uint16_t NSCount = 0;
  uint16_t ARCount = 0;
  std::vector<std::string> Questions;
};

struct DecodedPacket {
  // Capture information.
  std::chrono::system_clock::time_point Timestamp{};
  uint32_t CaptureLength = 0;  // bytes captured (the size of Data)
  uint32_t WireLength = 0;     // length of the frame on the wire
  std::vector<uint8_t> Data;   // the captured bytes, copied

  NetworkLayer Network = NetworkLayer::kNone;
  std::string SrcIP;  // text form: dotted decimal, or compressed IPv6
  std::string DstIP;

  TransportLayer Transport = TransportLayer::kNone;
  TCPLayer TCP;
  UDPLayer UDP;

  bool HasICMPv4 = false;
  ICMPv4Layer ICMPv4;

  bool HasDNS = false;
  DNSLayer DNS;

  // Payload of TCP or UDP (DNS messages excepted: a decoded DNS layer leaves
  // no payload). Cut to what was captured and to the IP packet's own length,
  // so link-layer padding never shows up here.
  bool HasPayload = false;
  size_t PayloadOffset = 0;
  size_t PayloadLength = 0;

  const uint8_t* Payload() const { return HasPayload ? Data.data() + PayloadOffset : nullptr; }
};

// Decodes a frame of the given data-link type. `wire_length` below the
// captured length is raised to it. Unknown link types give a packet with
// only its capture information.
DecodedPacket DecodePacket(int link_type, const uint8_t* data, size_t caplen, uint32_t wire_length,
                           std::chrono::system_clock::time_point timestamp);

}  // namespace vantrel::actions
