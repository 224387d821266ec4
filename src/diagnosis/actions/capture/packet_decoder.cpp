#include "diagnosis/actions/capture/packet_decoder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "diagnosis/actions/capture/byte_cursor.h"

namespace vantrel::actions {
namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVLAN = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeQinQOld = 0x9100;
constexpr int kMaxVLANTags = 8;
constexpr int kMaxIPv6ExtensionHeaders = 16;
constexpr size_t kMaxDNSQuestions = 16;
constexpr int kMaxDNSPointerHops = 16;
constexpr size_t kMaxDNSNameLength = 255;

// Dotted decimal, written by hand: inet_ntop formats IPv4 through sprintf,
// which costs more than the rest of the decoding of a packet.
std::string ipv4Text(const uint8_t* bytes) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    unsigned v = bytes[i];
    if (i > 0) *p++ = '.';
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

std::string addressText(int family, const uint8_t* bytes) {
  if (family == AF_INET) return ipv4Text(bytes);
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// Walks the frame. Every read goes through a ByteCursor, whose end is the
// captured bytes, cut further to the IP packet's own length (and the UDP
// datagram's) once that is known. Each layer reads its fixed header in full
// and writes nothing into the packet unless the whole header could be read.
class Decoder {
 public:
  explicit Decoder(DecodedPacket& pkt) : pkt_(pkt) {}

  void Link(int link_type) {
    ByteCursor c(pkt_.Data.data(), pkt_.Data.size());
    switch (link_type) {
      case kLinkEthernet:
        Ethernet(c);
        break;
      case kLinkLinuxSll: {
        c.Skip(14);  // packet type, address type and length, address
        uint16_t type = c.Be16();
        if (c.Ok()) EtherType(type, c);
        break;
      }
      case kLinkLinuxSll2: {
        uint16_t type = c.Be16();
        c.Skip(18);  // reserved, interface, address type and length, address
        if (c.Ok()) EtherType(type, c);
        break;
      }
      case kLinkRaw:
      case kLinkRawBsdOs:
      case kLinkRawFile:
        RawIP(c);
        break;
      case kLinkIPv4:
        IPv4(c);
        break;
      case kLinkIPv6:
        IPv6(c);
        break;
      case kLinkNull:
      case kLinkLoop:
        Loopback(c);
        break;
      default:
        break;
    }
  }

 private:
  void Ethernet(ByteCursor c) {
    c.Skip(12);  // destination and source addresses
    uint16_t type = c.Be16();
    if (c.Ok()) EtherType(type, c);
  }

  void EtherType(uint16_t type, ByteCursor c) {
    for (int tags = 0; tags < kMaxVLANTags; ++tags) {
      if (type != kEtherTypeVLAN && type != kEtherTypeQinQ && type != kEtherTypeQinQOld) break;
      // Tag control information (2 bytes), then the inner type.
      c.Skip(2);
      type = c.Be16();
      if (!c.Ok()) return;
    }
    if (type == kEtherTypeIPv4) {
      IPv4(c);
    } else if (type == kEtherTypeIPv6) {
      IPv6(c);
    }
  }

  // The address family word of NULL and LOOP framing. Its byte order is the
  // capturing machine's for NULL and network order for LOOP, but files from
  // other machines get both wrong often enough that both orders are tried.
  void Loopback(ByteCursor c) {
    ByteCursor word = c;
    uint32_t little = word.Le32();
    uint32_t big = c.Be32();
    if (!c.Ok()) return;
    auto family = [](uint32_t v) {
      switch (v) {
        case 2:
          return 4;
        case 10:  // Linux
        case 24:  // NetBSD, OpenBSD
        case 28:  // FreeBSD, DragonFly
        case 30:  // Darwin
          return 6;
        default:
          return 0;
      }
    };
    int version = family(little);
    if (version == 0) version = family(big);
    if (version == 4) {
      IPv4(c);
    } else if (version == 6) {
      IPv6(c);
    }
  }

  void RawIP(ByteCursor c) {
    ByteCursor peek = c;
    uint8_t first = peek.U8();
    if (!peek.Ok()) return;
    switch (first >> 4) {
      case 4:
        IPv4(c);
        break;
      case 6:
        IPv6(c);
        break;
      default:
        break;
    }
  }

  void IPv4(ByteCursor c) {
    const size_t off = c.Pos();
    uint8_t version_ihl = c.U8();
    c.Skip(1);  // type of service
    size_t total_len = c.Be16();
    c.Skip(2);  // identification
    uint16_t fragment_offset = c.Be16() & 0x1FFF;
    c.Skip(1);  // time to live
    uint8_t protocol = c.U8();
    c.Skip(2);  // header checksum
    auto src = c.Bytes<4>();
    auto dst = c.Bytes<4>();
    if (!c.Ok()) return;
    if ((version_ihl >> 4) != 4) return;
    size_t header_len = static_cast<size_t>(version_ihl & 0x0F) * 4;
    if (header_len < 20) return;
    // A total length of zero comes from segmentation offload: the packet
    // runs to the end of the frame.
    if (total_len == 0) total_len = c.End() - off;
    if (total_len < header_len) return;
    pkt_.Network = NetworkLayer::kIPv4;
    pkt_.SrcIP = addressText(AF_INET, src.data());
    pkt_.DstIP = addressText(AF_INET, dst.data());
    c.Limit(off + total_len);          // drop link-layer padding
    c.Skip(header_len - 20);           // options
    if (!c.Ok()) return;               // options cut off
    if (fragment_offset != 0) return;  // only the first fragment has the transport header
    Transport(protocol, c, /*icmpv4_allowed=*/true);
  }

  void IPv6(ByteCursor c) {
    uint8_t version = c.U8() >> 4;
    c.Skip(3);  // traffic class and flow label
    size_t payload_len = c.Be16();
    uint8_t next = c.U8();
    c.Skip(1);  // hop limit
    auto src = c.Bytes<16>();
    auto dst = c.Bytes<16>();
    if (!c.Ok()) return;
    if (version != 6) return;
    pkt_.Network = NetworkLayer::kIPv6;
    pkt_.SrcIP = addressText(AF_INET6, src.data());
    pkt_.DstIP = addressText(AF_INET6, dst.data());
    // Zero means a jumbogram or segmentation offload: up to the frame's end.
    if (payload_len != 0) c.Limit(c.Pos() + payload_len);
    for (int i = 0; i < kMaxIPv6ExtensionHeaders; ++i) {
      switch (next) {
        case 0:      // hop-by-hop options
        case 43:     // routing
        case 60:     // destination options
        case 135:    // mobility
        case 139:    // host identity protocol
        case 140: {  // shim6
          ByteCursor h = c;
          uint8_t following = h.U8();
          size_t len = (static_cast<size_t>(h.U8()) + 1) * 8;
          if (!h.Ok()) return;
          next = following;
          c.Skip(len);
          continue;
        }
        case 44: {  // fragment
          uint8_t following = c.U8();
          c.Skip(1);  // reserved
          uint16_t fragment_offset = c.Be16() >> 3;
          c.Skip(4);  // identification
          if (!c.Ok()) return;
          if (fragment_offset != 0) return;
          next = following;
          continue;
        }
        case 51: {  // authentication header
          ByteCursor h = c;
          uint8_t following = h.U8();
          size_t len = (static_cast<size_t>(h.U8()) + 2) * 4;
          if (!h.Ok()) return;
          next = following;
          c.Skip(len);
          continue;
        }
        default:
          // ICMPv6 is not decoded: the analysis looks for ICMPv4 only.
          Transport(next, c, /*icmpv4_allowed=*/false);
          return;
      }
    }
  }

  void Transport(uint8_t protocol, ByteCursor c, bool icmpv4_allowed) {
    if (!c.Ok()) return;  // an extension header ran past the end
    switch (protocol) {
      case 6:
        TCP(c);
        break;
      case 17:
        UDP(c);
        break;
      case 1: {
        if (!icmpv4_allowed) break;
        uint8_t type = c.U8();
        uint8_t code = c.U8();
        c.Skip(2);  // checksum
        if (!c.Ok()) break;
        pkt_.HasICMPv4 = true;
        pkt_.ICMPv4.Type = type;
        pkt_.ICMPv4.Code = code;
        break;
      }
      default:
        break;
    }
  }

  void TCP(ByteCursor c) {
    TCPLayer t;
    t.SrcPort = c.Be16();
    t.DstPort = c.Be16();
    t.Seq = c.Be32();
    t.Ack = c.Be32();
    uint8_t data_offset = c.U8();
    uint8_t f = c.U8();
    c.Skip(6);  // window, checksum, urgent pointer
    if (!c.Ok()) return;
    size_t header_len = static_cast<size_t>(data_offset >> 4) * 4;
    if (header_len < 20) return;
    t.NS = (data_offset & 0x01) != 0;
    t.FIN = (f & 0x01) != 0;
    t.SYN = (f & 0x02) != 0;
    t.RST = (f & 0x04) != 0;
    t.PSH = (f & 0x08) != 0;
    t.ACK = (f & 0x10) != 0;
    t.URG = (f & 0x20) != 0;
    t.ECE = (f & 0x40) != 0;
    t.CWR = (f & 0x80) != 0;
    pkt_.TCP = t;
    pkt_.Transport = TransportLayer::kTCP;
    c.Skip(header_len - 20);  // options
    SetPayload(c);
  }

  void UDP(ByteCursor c) {
    const size_t off = c.Pos();
    uint16_t src = c.Be16();
    uint16_t dst = c.Be16();
    size_t len = c.Be16();
    c.Skip(2);  // checksum
    if (!c.Ok()) return;
    pkt_.UDP.SrcPort = src;
    pkt_.UDP.DstPort = dst;
    pkt_.Transport = TransportLayer::kUDP;
    if (len >= 8) c.Limit(off + len);
    if (src == 53 || dst == 53) {
      DNS(c);  // a DNS message is never taken for payload
      return;
    }
    SetPayload(c);
  }

  // The rest of the cursor's bytes, when there are any.
  void SetPayload(const ByteCursor& c) {
    if (c.Remaining() == 0) return;
    pkt_.HasPayload = true;
    pkt_.PayloadOffset = c.Pos();
    pkt_.PayloadLength = c.Remaining();
  }

  void DNS(ByteCursor c) {
    const size_t msg = c.Pos();
    DNSLayer dns;
    dns.ID = c.Be16();
    uint8_t flags = c.U8();
    uint8_t rcode = c.U8();
    dns.QR = (flags & 0x80) != 0;
    dns.OpCode = (flags >> 3) & 0x0F;
    dns.ResponseCode = rcode & 0x0F;
    dns.QDCount = c.Be16();
    dns.ANCount = c.Be16();
    dns.NSCount = c.Be16();
    dns.ARCount = c.Be16();
    if (!c.Ok()) return;
    pkt_.DNS = dns;
    pkt_.HasDNS = true;
    size_t count = std::min<size_t>(dns.QDCount, kMaxDNSQuestions);
    for (size_t i = 0; i < count; ++i) {
      std::string name;
      if (!DNSName(msg, c, name)) return;
      c.Skip(4);  // type and class
      if (!c.Ok()) return;
      pkt_.DNS.Questions.push_back(std::move(name));
    }
  }

  // Reads a possibly compressed name at the cursor (message at `msg`); on
  // success the cursor is moved past the name's own bytes.
  bool DNSName(size_t msg, ByteCursor& c, std::string& name) {
    ByteCursor cur = c;  // follows the pointers
    bool jumped = false;
    int hops = 0;
    while (true) {
      uint8_t len = cur.U8();
      if (!cur.Ok()) return false;
      if ((len & 0xC0) == 0xC0) {
        uint8_t low = cur.U8();
        if (!cur.Ok() || ++hops > kMaxDNSPointerHops) return false;
        if (!jumped) c = cur;
        jumped = true;
        cur = cur.At(msg + (static_cast<size_t>(len & 0x3F) << 8 | low));
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // reserved label types
      if (len == 0) {
        if (!jumped) c = cur;
        if (name.empty()) name = ".";
        return true;
      }
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) {
        uint8_t ch = cur.U8();
        if (ch > 0x20 && ch < 0x7F && ch != '.' && ch != '\\') {
          name += static_cast<char>(ch);
        } else {
          char esc[5];
          std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(ch));
          name += esc;
        }
      }
      if (!cur.Ok() || name.size() > kMaxDNSNameLength * 4) return false;
    }
  }

  DecodedPacket& pkt_;
};

}  // namespace

DecodedPacket DecodePacket(int link_type, const uint8_t* data, size_t caplen, uint32_t wire_length,
                           std::chrono::system_clock::time_point timestamp) {
  DecodedPacket pkt;
  pkt.Timestamp = timestamp;
  if (data != nullptr && caplen > 0) pkt.Data.assign(data, data + caplen);
  pkt.CaptureLength = static_cast<uint32_t>(pkt.Data.size());
  pkt.WireLength = std::max(wire_length, pkt.CaptureLength);
  Decoder(pkt).Link(link_type);
  return pkt;
}

}  // namespace vantrel::actions
