/*
 * Checks that DecodePacket turns captured bytes of each supported link type into a DecodedPacket
 * with its network layer, text addresses, transport fields, ICMPv4 or DNS details and a payload
 * span. Frames are built with the testframes helpers and passed through the local decode helper.
 * Each table of cases runs under SCOPED_TRACE so a failure names its case. The tests also fix what
 * the decoder must refuse: frames with no IP, later fragments, link padding and bytes past the
 * snap length.
 */
#include "diagnosis/actions/capture/packet_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "diagnosis/actions/capture/frames.h"

namespace vantrel::actions {
namespace {

using testframes::Bytes;
using testframes::cat;

// The TLS record that every TCP and UDP payload check compares against, byte for byte.
const Bytes kTLSHello = testframes::TLSRecord(22, 0x0301, {1, 0, 0, 4, 3, 3, 0, 0});

// Decodes a whole frame: the wire length equals the captured length and the time is fixed at
// At(0). Only the truncation test has to call DecodePacket directly.
DecodedPacket decode(int link, const Bytes& b) {
  return DecodePacket(link, b.data(), b.size(), static_cast<uint32_t>(b.size()), testframes::At(0));
}

// Four-byte family words for the null and loop link headers, in either byte order; the cases use
// both to show that the decoder accepts either.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Linux cooked header: a fixed 14-byte prefix, then the two protocol bytes, so the IP packet
// starts 16 bytes in.
Bytes sll(uint16_t proto, const Bytes& payload) {
  Bytes b{0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  testframes::put16(b, proto);
  return cat(b, payload);
}

// Second cooked format, with the protocol first: two protocol bytes plus 18 more put the IP packet
// 20 bytes in.
Bytes sll2(uint16_t proto, const Bytes& payload) {
  Bytes b;
  testframes::put16(b, proto);
  Bytes rest{0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  return cat(cat(b, rest), payload);
}

// The same TCP segment (a ClientHello to port 443) over every link type
// the decoder knows, over IPv4 and IPv6.
TEST(PacketDecoderTest, EveryLinkTypeReachesTheSameTCPSegment) {
  const Bytes tcp = testframes::TCP(40000, 443, "PA", kTLSHello);
  const Bytes v4 = testframes::IPv4("192.0.2.1", "192.0.2.10", 6, tcp);
  const Bytes v6 = testframes::IPv6("2001:db8::1", "2001:db8::10", 6, tcp);
  struct Case {
    const char* name;
    int link;
    Bytes frame;
    bool ipv6;
  };
  // The 802.1Q and 802.1ad cases pass tag types as the last Ethernet argument, so the decoder must
  // step over one or two tags before it reads the real type.
  const std::vector<Case> cases = {
      {"ethernet v4", kLinkEthernet, testframes::EthIPv4(v4), false},
      {"ethernet v6", kLinkEthernet, testframes::EthIPv6(v6), true},
      {"802.1Q", kLinkEthernet, testframes::Ethernet(0x0800, v4, {0x8100}), false},
      {"802.1ad + 802.1Q", kLinkEthernet, testframes::Ethernet(0x86DD, v6, {0x88A8, 0x8100}), true},
      {"linux sll", kLinkLinuxSll, sll(0x0800, v4), false},
      {"linux sll v6", kLinkLinuxSll, sll(0x86DD, v6), true},
      {"linux sll2", kLinkLinuxSll2, sll2(0x86DD, v6), true},
      {"raw v4", kLinkRaw, v4, false},
      {"raw v6", kLinkRaw, v6, true},
      {"raw (file number)", kLinkRawFile, v6, true},
      {"ipv4", kLinkIPv4, v4, false},
      {"ipv6", kLinkIPv6, v6, true},
      {"null little-endian v4", kLinkNull, cat(le32(2), v4), false},
      {"null big-endian v4", kLinkNull, cat(be32(2), v4), false},
      {"null linux v6", kLinkNull, cat(le32(10), v6), true},
      {"null netbsd v6", kLinkNull, cat(le32(24), v6), true},
      {"null freebsd v6", kLinkNull, cat(be32(28), v6), true},
      {"null darwin v6", kLinkNull, cat(le32(30), v6), true},
      {"loop v4", kLinkLoop, cat(be32(2), v4), false},
      {"loop v6 swapped", kLinkLoop, cat(le32(30), v6), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPacket p = decode(c.link, c.frame);
    EXPECT_EQ(p.Network, c.ipv6 ? NetworkLayer::kIPv6 : NetworkLayer::kIPv4);
    EXPECT_EQ(p.SrcIP, c.ipv6 ? "2001:db8::1" : "192.0.2.1");
    EXPECT_EQ(p.DstIP, c.ipv6 ? "2001:db8::10" : "192.0.2.10");
    ASSERT_EQ(p.Transport, TransportLayer::kTCP);
    EXPECT_EQ(p.TCP.SrcPort, 40000);
    EXPECT_EQ(p.TCP.DstPort, 443);
    EXPECT_TRUE(p.TCP.PSH && p.TCP.ACK && !p.TCP.SYN);
    ASSERT_TRUE(p.HasPayload);
    // Copying the Payload() span compares exactly the ClientHello, so any header bytes left in the
    // payload or any cut-off bytes would show.
    EXPECT_EQ(Bytes(p.Payload(), p.Payload() + p.PayloadLength), kTLSHello);
  }
}

// Each case must come back with no network or transport layer, an empty source address and no
// payload, while CaptureLength still counts every byte given.
TEST(PacketDecoderTest, FramesWithoutIP) {
  struct Case {
    const char* name;
    int link;
    Bytes frame;
  };
  // Type 0x0030 is below the Ethernet type range and so is a length, not a protocol. 147 is a link
  // number the decoder does not know. The header starting 0x44 claims 4 words (16 bytes), under
  // the 20-byte IPv4 minimum. The IP version must also agree with the link's type.
  const std::vector<Case> cases = {
      {"arp", kLinkEthernet, testframes::Ethernet(0x0806, Bytes(28, 0))},
      {"802.3 length field", kLinkEthernet, testframes::Ethernet(0x0030, Bytes(48, 0xAA))},
      {"unknown link type", 147,
       testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.2", 6, testframes::TCP(1, 2, "S")))},
      {"null unknown family", kLinkNull, cat(le32(7), testframes::IPv4("192.0.2.1", "192.0.2.2", 17, {}))},
      {"ethertype ipv4, version 6", kLinkEthernet,
       testframes::EthIPv4(testframes::IPv6("::1", "::2", 59, {}))},
      {"ipv4 header length below 20", kLinkRaw,
       Bytes{0x44, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2, 0, 0, 0, 0}},
      {"empty", kLinkEthernet, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPacket p = decode(c.link, c.frame);
    EXPECT_EQ(p.Network, NetworkLayer::kNone);
    EXPECT_EQ(p.SrcIP, "");
    EXPECT_EQ(p.Transport, TransportLayer::kNone);
    EXPECT_FALSE(p.HasPayload);
    EXPECT_EQ(p.CaptureLength, c.frame.size());
  }
}

// Ethernet pads short frames to 60 bytes; the padding is not payload.
TEST(PacketDecoderTest, LinkPaddingIsNotPayload) {
  Bytes frame =
      testframes::EthIPv4(testframes::IPv4("192.0.2.10", "192.0.2.1", 6, testframes::TCP(443, 40000, "SA")));
  // 14 Ethernet + 20 IPv4 + 20 TCP bytes make 54, so padding to 60 leaves 6 trailing bytes.
  ASSERT_EQ(frame.size(), 60u);
  std::fill(frame.begin() + 54, frame.end(), 0x16);  // padding that looks like a TLS record
  DecodedPacket p = decode(kLinkEthernet, frame);
  ASSERT_EQ(p.Transport, TransportLayer::kTCP);
  // The IPv4 total length ends the packet at byte 54, so the payload must be bounded by it and not
  // by the frame end. Otherwise the six padding bytes would appear as payload.
  EXPECT_FALSE(p.HasPayload);
}

TEST(PacketDecoderTest, IPv4OptionsAndIPv6ExtensionHeaders) {
  // TCP options lengthen the TCP header, so the payload is found only if the data offset is
  // honoured.
  const Bytes tcp = testframes::TCP(40000, 443, "PA", kTLSHello, /*options=*/{1, 1, 1, 1, 2, 4, 5, 0xb4});
  Bytes hop_by_hop{43, 0, 1, 4, 0, 0, 0, 0};      // next: routing
  Bytes routing{44, 0, 0, 0, 0, 0, 0, 0};         // next: fragment
  Bytes fragment{51, 0, 0, 1, 0, 0, 0, 7};        // first fragment, more follow; next: AH
  Bytes ah{60, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};  // (1+2)*4 = 12 bytes; next: dest opts
  Bytes dest{6, 0, 1, 4, 0, 0, 0, 0};             // next: TCP
  // The IPv6 next header is 0 (hop-by-hop). The decoder must follow each next-header byte and each
  // header's length through all five headers to land on TCP.
  Bytes ext = cat(cat(cat(cat(hop_by_hop, routing), fragment), ah), dest);
  struct Case {
    const char* name;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {"ipv4 options", testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.10", 6, tcp,
                                                            {0x94, 0x04, 0, 0, 1, 1, 1, 0}))},
      {"ipv6 extension chain",
       testframes::EthIPv6(testframes::IPv6("2001:db8::1", "2001:db8::10", 0, tcp, ext))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPacket p = decode(kLinkEthernet, c.frame);
    ASSERT_EQ(p.Transport, TransportLayer::kTCP);
    EXPECT_EQ(p.TCP.DstPort, 443);
    ASSERT_TRUE(p.HasPayload);
    EXPECT_EQ(Bytes(p.Payload(), p.Payload() + p.PayloadLength), kTLSHello);
  }
}

// IPv4 addresses print in dotted decimal without leading zeros, for every
// width of an octet.
TEST(PacketDecoderTest, IPv4AddressText) {
  // The octets cover one-, two- and three-digit values and each point where the digit count
  // changes.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"0.0.0.0", "255.255.255.255"}, {"9.10.99.100", "199.200.249.250"}, {"1.20.103.7", "10.0.100.1"}};
  for (const auto& [src, dst] : pairs) {
    SCOPED_TRACE(src + " -> " + dst);
    DecodedPacket p =
        decode(kLinkEthernet, testframes::EthIPv4(testframes::IPv4(src, dst, 6, testframes::TCP(1, 2, "S"))));
    ASSERT_EQ(p.Network, NetworkLayer::kIPv4);
    EXPECT_EQ(p.SrcIP, src);
    EXPECT_EQ(p.DstIP, dst);
  }
}

TEST(PacketDecoderTest, LaterFragmentsAndUndecodedProtocolsCarryNoTransport) {
  const Bytes tcp = testframes::TCP(40000, 443, "S");
  struct Case {
    const char* name;
    Bytes frame;
  };
  // The IPv4 case's last argument sets a nonzero fragment offset. The IPv6 fragment header also
  // has a nonzero offset. Either way the TCP bytes are mid-datagram data that must not be read as
  // a header. ICMPv6, ESP and GRE keep their network layer but get no transport.
  const std::vector<Case> cases = {
      {"ipv4 later fragment",
       testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.10", 6, tcp, {}, 0x0010))},
      {"ipv6 later fragment", testframes::EthIPv6(testframes::IPv6("2001:db8::1", "2001:db8::10", 44, tcp,
                                                                   {6, 0, 0, 0x10, 0, 0, 0, 1}))},
      {"icmpv6",
       testframes::EthIPv6(testframes::IPv6("2001:db8::1", "2001:db8::10", 58, testframes::ICMP(128, 0)))},
      {"esp", testframes::EthIPv6(testframes::IPv6("2001:db8::1", "2001:db8::10", 50, Bytes(24, 0x16)))},
      {"gre", testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.10", 47, Bytes(24, 0x16)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPacket p = decode(kLinkEthernet, c.frame);
    EXPECT_NE(p.Network, NetworkLayer::kNone);
    EXPECT_EQ(p.Transport, TransportLayer::kNone);
    EXPECT_FALSE(p.HasICMPv4);
    EXPECT_FALSE(p.HasPayload);
  }
}

TEST(PacketDecoderTest, UDPAndDNS) {
  Bytes query{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  query = cat(query, Bytes{8, 'r', 'e', 'g', 'i', 's', 't', 'r', 'y', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
  Bytes response{0x12, 0x34, 0x81, 0x80, 0, 2, 0, 0, 0, 0, 0, 0};
  // Second question is a compression pointer to the first name.
  response = cat(response, Bytes{3, 'f', 'o', 'o', 0, 0, 1, 0, 1, 0xC0, 12, 0, 28, 0, 1});

  DecodedPacket q =
      decode(kLinkRaw, testframes::IPv4("192.0.2.1", "192.0.2.53", 17, testframes::UDP(53, 53, query)));
  ASSERT_EQ(q.Transport, TransportLayer::kUDP);
  ASSERT_TRUE(q.HasDNS);
  // A DNS message is reported through the DNS fields, so HasPayload stays false although the UDP
  // body is not empty.
  EXPECT_FALSE(q.HasPayload);
  EXPECT_EQ(q.DNS.ID, 0x1234);
  EXPECT_FALSE(q.DNS.QR);
  EXPECT_EQ(q.DNS.Questions, std::vector<std::string>{"registry.test"});

  DecodedPacket r =
      decode(kLinkRaw, testframes::IPv4("192.0.2.53", "192.0.2.1", 17, testframes::UDP(53, 5353, response)));
  ASSERT_TRUE(r.HasDNS);
  EXPECT_TRUE(r.DNS.QR);
  // Offset 12 is where the first name begins, right after the 12-byte header, so the pointer
  // yields foo again.
  EXPECT_EQ(r.DNS.Questions, (std::vector<std::string>{"foo", "foo"}));

  // A pointer loop, and a message too short for the DNS header: no payload
  // either way, and no hang.
  Bytes loop{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  DecodedPacket l =
      decode(kLinkRaw, testframes::IPv4("192.0.2.1", "192.0.2.53", 17, testframes::UDP(1000, 53, loop)));
  // This pointer at offset 12 points to itself. The message is still marked DNS, but the decoder
  // must give up on the name rather than loop.
  EXPECT_TRUE(l.HasDNS);
  EXPECT_TRUE(l.DNS.Questions.empty());
  DecodedPacket s =
      decode(kLinkRaw, testframes::IPv4("192.0.2.1", "192.0.2.53", 17, testframes::UDP(1000, 53, {1, 2})));
  // Two bytes are shorter than the 12-byte DNS header, so the message is not DNS, though it goes
  // to port 53.
  EXPECT_FALSE(s.HasDNS);
  EXPECT_FALSE(s.HasPayload);

  DecodedPacket other =
      decode(kLinkRaw, testframes::IPv4("192.0.2.1", "192.0.2.9", 17, testframes::UDP(4433, 443, kTLSHello)));
  // UDP between 4433 and 443 is not DNS, so its body is kept as ordinary payload.
  ASSERT_TRUE(other.HasPayload);
  EXPECT_EQ(other.PayloadLength, kTLSHello.size());
}

TEST(PacketDecoderTest, ICMPv4) {
  DecodedPacket p =
      decode(kLinkEthernet,
             testframes::EthIPv4(testframes::IPv4("192.0.2.1", "192.0.2.10", 1, testframes::ICMP(3, 13))));
  ASSERT_TRUE(p.HasICMPv4);
  EXPECT_EQ(p.ICMPv4.Type, 3);
  EXPECT_EQ(p.ICMPv4.Code, 13);
  EXPECT_FALSE(p.HasPayload);
}

// A frame cut by the snap length decodes as far as its bytes go, at every
// cut point, and never reads past the captured bytes (the sanitizer build
// would notice).
TEST(PacketDecoderTest, TruncatedFramesDecodeAsFarAsTheyGo) {
  const Bytes frame = testframes::EthIPv4(
      testframes::IPv4("192.0.2.1", "192.0.2.10", 6, testframes::TCP(40000, 443, "PA", kTLSHello)));
  for (size_t cut = 0; cut <= frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Copying exactly cut bytes into a fresh heap buffer means any read past heap.size() leaves
    // the allocation, where the address sanitizer reports it.
    std::vector<uint8_t> heap(frame.begin(), frame.begin() + static_cast<long>(cut));
    DecodedPacket p = DecodePacket(kLinkEthernet, heap.data(), heap.size(),
                                   static_cast<uint32_t>(frame.size()), testframes::At(0));
    EXPECT_EQ(p.CaptureLength, cut);
    EXPECT_EQ(p.WireLength, frame.size());
    // 34 bytes hold the Ethernet and IPv4 headers, 54 add the TCP header, and every byte past 54
    // is payload. For example, cut 57 gives a 3-byte payload.
    EXPECT_EQ(p.Network != NetworkLayer::kNone, cut >= 14 + 20);
    EXPECT_EQ(p.Transport == TransportLayer::kTCP, cut >= 14 + 20 + 20);
    EXPECT_EQ(p.HasPayload, cut > 14 + 20 + 20);
    if (p.HasPayload) {
      EXPECT_EQ(p.PayloadLength, cut - 54);
    }
  }
}

}  // namespace
}  // namespace vantrel::actions
