#include "diagnosis/actions/packet_decoder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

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

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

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

// Walks the frame; every offset is checked against `end`, which is the
// number of bytes that may be read (captured bytes, cut further to the IP
// packet's own length once that is known).
class Decoder {
 public:
  explicit Decoder(DecodedPacket& pkt) : pkt_(pkt), d_(pkt.Data.data()), end_(pkt.Data.size()) {}

  void Link(int link_type) {
    switch (link_type) {
      case kLinkEthernet:
        Ethernet(0);
        break;
      case kLinkLinuxSll:
        if (end_ >= 16) EtherType(be16(d_ + 14), 16);
        break;
      case kLinkLinuxSll2:
        if (end_ >= 20) EtherType(be16(d_ + 0), 20);
        break;
      case kLinkRaw:
      case kLinkRawBsdOs:
      case kLinkRawFile:
        RawIP(0);
        break;
      case kLinkIPv4:
        IPv4(0);
        break;
      case kLinkIPv6:
        IPv6(0);
        break;
      case kLinkNull:
      case kLinkLoop:
        Loopback();
        break;
      default:
        break;
    }
  }

 private:
  void Ethernet(size_t off) {
    if (end_ < off + 14) return;
    EtherType(be16(d_ + off + 12), off + 14);
  }

  void EtherType(uint16_t type, size_t off) {
    for (int tags = 0; tags < kMaxVLANTags; ++tags) {
      if (type != kEtherTypeVLAN && type != kEtherTypeQinQ && type != kEtherTypeQinQOld) break;
      // Tag control information (2 bytes), then the inner type.
      if (end_ < off + 4) return;
      type = be16(d_ + off + 2);
      off += 4;
    }
    if (type == kEtherTypeIPv4) {
      IPv4(off);
    } else if (type == kEtherTypeIPv6) {
      IPv6(off);
    }
  }

  // The address family word of NULL and LOOP framing. Its byte order is the
  // capturing machine's for NULL and network order for LOOP, but files from
  // other machines get both wrong often enough that both orders are tried.
  void Loopback() {
    if (end_ < 4) return;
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
    int version = family(le32(d_));
    if (version == 0) version = family(be32(d_));
    if (version == 4) {
      IPv4(4);
    } else if (version == 6) {
      IPv6(4);
    }
  }

  void RawIP(size_t off) {
    if (end_ <= off) return;
    switch (d_[off] >> 4) {
      case 4:
        IPv4(off);
        break;
      case 6:
        IPv6(off);
        break;
      default:
        break;
    }
  }

  void IPv4(size_t off) {
    if (end_ < off + 20) return;
    const uint8_t* h = d_ + off;
    if ((h[0] >> 4) != 4) return;
    size_t header_len = static_cast<size_t>(h[0] & 0x0F) * 4;
    size_t total_len = be16(h + 2);
    if (header_len < 20) return;
    // A total length of zero comes from segmentation offload: the packet
    // runs to the end of the frame.
    if (total_len == 0) total_len = end_ - off;
    if (total_len < header_len) return;
    pkt_.Network = NetworkLayer::kIPv4;
    pkt_.SrcIP = addressText(AF_INET, h + 12);
    pkt_.DstIP = addressText(AF_INET, h + 16);
    end_ = std::min(end_, off + total_len);  // drop link-layer padding
    if (end_ < off + header_len) return;     // options cut off
    uint16_t fragment_offset = be16(h + 6) & 0x1FFF;
    if (fragment_offset != 0) return;  // only the first fragment has the transport header
    Transport(h[9], off + header_len, /*icmpv4_allowed=*/true);
  }

  void IPv6(size_t off) {
    if (end_ < off + 40) return;
    const uint8_t* h = d_ + off;
    if ((h[0] >> 4) != 6) return;
    size_t payload_len = be16(h + 4);
    pkt_.Network = NetworkLayer::kIPv6;
    pkt_.SrcIP = addressText(AF_INET6, h + 8);
    pkt_.DstIP = addressText(AF_INET6, h + 24);
    // Zero means a jumbogram or segmentation offload: up to the frame's end.
    if (payload_len != 0) end_ = std::min(end_, off + 40 + payload_len);
    uint8_t next = h[6];
    size_t pos = off + 40;
    for (int i = 0; i < kMaxIPv6ExtensionHeaders; ++i) {
      switch (next) {
        case 0:      // hop-by-hop options
        case 43:     // routing
        case 60:     // destination options
        case 135:    // mobility
        case 139:    // host identity protocol
        case 140: {  // shim6
          if (end_ < pos + 2) return;
          size_t len = (static_cast<size_t>(d_[pos + 1]) + 1) * 8;
          next = d_[pos];
          pos += len;
          continue;
        }
        case 44: {  // fragment
          if (end_ < pos + 8) return;
          uint16_t fragment_offset = be16(d_ + pos + 2) >> 3;
          if (fragment_offset != 0) return;
          next = d_[pos];
          pos += 8;
          continue;
        }
        case 51: {  // authentication header
          if (end_ < pos + 2) return;
          size_t len = (static_cast<size_t>(d_[pos + 1]) + 2) * 4;
          next = d_[pos];
          pos += len;
          continue;
        }
        default:
          // ICMPv6 is not decoded: the analysis looks for ICMPv4 only.
          Transport(next, pos, /*icmpv4_allowed=*/false);
          return;
      }
    }
  }

  void Transport(uint8_t protocol, size_t off, bool icmpv4_allowed) {
    if (off > end_) return;
    switch (protocol) {
      case 6:
        TCP(off);
        break;
      case 17:
        UDP(off);
        break;
      case 1:
        if (icmpv4_allowed && end_ >= off + 4) {
          pkt_.HasICMPv4 = true;
          pkt_.ICMPv4.Type = d_[off];
          pkt_.ICMPv4.Code = d_[off + 1];
        }
        break;
      default:
        break;
    }
  }

  void TCP(size_t off) {
    if (end_ < off + 20) return;
    const uint8_t* h = d_ + off;
    size_t header_len = static_cast<size_t>(h[12] >> 4) * 4;
    if (header_len < 20) return;
    TCPLayer& t = pkt_.TCP;
    t.SrcPort = be16(h);
    t.DstPort = be16(h + 2);
    t.Seq = be32(h + 4);
    t.Ack = be32(h + 8);
    t.NS = (h[12] & 0x01) != 0;
    uint8_t f = h[13];
    t.FIN = (f & 0x01) != 0;
    t.SYN = (f & 0x02) != 0;
    t.RST = (f & 0x04) != 0;
    t.PSH = (f & 0x08) != 0;
    t.ACK = (f & 0x10) != 0;
    t.URG = (f & 0x20) != 0;
    t.ECE = (f & 0x40) != 0;
    t.CWR = (f & 0x80) != 0;
    pkt_.Transport = TransportLayer::kTCP;
    SetPayload(off + header_len);
  }

  void UDP(size_t off) {
    if (end_ < off + 8) return;
    const uint8_t* h = d_ + off;
    pkt_.UDP.SrcPort = be16(h);
    pkt_.UDP.DstPort = be16(h + 2);
    pkt_.Transport = TransportLayer::kUDP;
    size_t len = be16(h + 4);
    if (len >= 8) end_ = std::min(end_, off + len);
    if (pkt_.UDP.SrcPort == 53 || pkt_.UDP.DstPort == 53) {
      DNS(off + 8);  // a DNS message is never taken for payload
      return;
    }
    SetPayload(off + 8);
  }

  void SetPayload(size_t off) {
    if (off >= end_) return;
    pkt_.HasPayload = true;
    pkt_.PayloadOffset = off;
    pkt_.PayloadLength = end_ - off;
  }

  void DNS(size_t off) {
    if (end_ < off + 12) return;
    const uint8_t* h = d_ + off;
    DNSLayer& dns = pkt_.DNS;
    dns.ID = be16(h);
    dns.QR = (h[2] & 0x80) != 0;
    dns.OpCode = (h[2] >> 3) & 0x0F;
    dns.ResponseCode = h[3] & 0x0F;
    dns.QDCount = be16(h + 4);
    dns.ANCount = be16(h + 6);
    dns.NSCount = be16(h + 8);
    dns.ARCount = be16(h + 10);
    pkt_.HasDNS = true;
    size_t pos = off + 12;
    size_t count = std::min<size_t>(dns.QDCount, kMaxDNSQuestions);
    for (size_t i = 0; i < count; ++i) {
      std::string name;
      if (!DNSName(off, pos, name)) return;
      if (end_ < pos + 4) return;  // type and class
      pos += 4;
      dns.Questions.push_back(std::move(name));
    }
  }

  // Reads a possibly compressed name starting at `pos` (message at `msg`);
  // on success `pos` is moved past the name's bytes in place.
  bool DNSName(size_t msg, size_t& pos, std::string& name) {
    size_t cur = pos;
    bool jumped = false;
    int hops = 0;
    while (true) {
      if (cur >= end_) return false;
      uint8_t len = d_[cur];
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= end_ || ++hops > kMaxDNSPointerHops) return false;
        size_t target = msg + (static_cast<size_t>(len & 0x3F) << 8 | d_[cur + 1]);
        if (!jumped) pos = cur + 2;
        jumped = true;
        cur = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // reserved label types
      if (len == 0) {
        if (!jumped) pos = cur + 1;
        if (name.empty()) name = ".";
        return true;
      }
      if (cur + 1 + len > end_) return false;
      if (!name.empty()) name += '.';
      for (size_t i = 0; i < len; ++i) {
        uint8_t c = d_[cur + 1 + i];
        if (c > 0x20 && c < 0x7F && c != '.' && c != '\\') {
          name += static_cast<char>(c);
        } else {
          char esc[5];
          std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(c));
          name += esc;
        }
      }
      if (name.size() > kMaxDNSNameLength * 4) return false;
      cur += 1 + len;
    }
  }

  DecodedPacket& pkt_;
  const uint8_t* d_;
  size_t end_;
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
