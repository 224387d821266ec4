// Measures the capture analysis on a capture file, and the progress
// indicator's cost around an action.
//
//   vantrel_bench write FILE [PACKETS]     writes a capture file of PACKETS frames
//   vantrel_bench analyze FILE [ROUNDS] [LIMIT]
//                                          decoder, analyzePacket, analyzeTraffic and
//                                          FormatPcapResult over the file's first LIMIT
//                                          packets (default 100000), ROUNDS times
//   vantrel_bench spinner [ROUNDS]         time the indicator adds after an action
//
// Each measuring command prints "key value" lines that bench/run.sh reads.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diagnosis/actions/capture/capture_file.h"
#include "diagnosis/actions/capture/capture_report.h"
#include "diagnosis/actions/capture/packet_decoder.h"
#include "diagnosis/actions/capture/traffic_analysis.h"
#include "diagnosis/actions/spinner.h"
#include "diagnosis/core/stdio_testing.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

// Addresses of the lab: the client and the working registry.
constexpr uint8_t kClient4[4] = {198, 51, 100, 10};
constexpr uint8_t kRegistry4[4] = {198, 51, 100, 20};
constexpr uint8_t kDns4[4] = {198, 51, 100, 2};
// This text must name the same address as kRegistry4, because analyzeOnce passes it as the target
// IP that analyzePacket compares packets against.
const char* const kRegistryText = "198.51.100.20";

// Writes big-endian, as network headers need; there is no bounds check, so the caller must already
// have sized the vector to hold at+2 (or at+4 for put32) bytes.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Ethernet II + IPv4 header for `l4_len` bytes of transport header and payload.
std::vector<uint8_t> ipv4Frame(const uint8_t* src, const uint8_t* dst, uint8_t proto, size_t l4_len) {
  // The size is a 14-byte Ethernet header, a 20-byte IPv4 header with no options, then l4_len; for
  // a TCP frame with a 517-byte payload that is 14+20+20+517 = 571 bytes.
  std::vector<uint8_t> f(14 + 20 + l4_len, 0);
  const uint8_t mac_a[6] = {0x02, 0, 0, 0, 0, 0x10}, mac_b[6] = {0x02, 0, 0, 0, 0, 0x20};
  // The destination MAC comes first, then the source; both directions use the same pair, so only
  // the IP addresses tell the direction.
  std::memcpy(&f[0], mac_b, 6);
  std::memcpy(&f[6], mac_a, 6);
  put16(f, 12, 0x0800);
  // 0x45 means version 4 with a header of 5 32-bit words; the total length at offset 16 counts the
  // IP header plus l4_len but not Ethernet; TTL sits at 22, protocol at 23, and the checksum stays
  // zero.
  f[14] = 0x45;
  put16(f, 16, static_cast<uint16_t>(20 + l4_len));
  f[22] = 64;
  f[23] = proto;
  std::memcpy(&f[26], src, 4);
  std::memcpy(&f[30], dst, 4);
  return f;
}

// Bit values of the TCP flags byte, combined with | below.
enum Flags : uint8_t { kFIN = 1, kSYN = 2, kRST = 4, kPSH = 8, kACK = 16 };

std::vector<uint8_t> tcpFrame(bool outgoing, uint16_t client_port, uint8_t flags, uint32_t seq, uint32_t ack,
                              const std::vector<uint8_t>& payload) {
  // outgoing picks both the addresses and the ports; the registry side is always port 443.
  std::vector<uint8_t> f =
      ipv4Frame(outgoing ? kClient4 : kRegistry4, outgoing ? kRegistry4 : kClient4, 6, 20 + payload.size());
  // The TCP header starts right after Ethernet and IPv4: 14+20 = 34.
  const size_t t = 34;
  put16(f, t, outgoing ? client_port : 443);
  put16(f, t + 2, outgoing ? 443 : client_port);
  put32(f, t + 4, seq);
  put32(f, t + 8, ack);
  // A data offset of 5 words means a 20-byte header with no options, which is why the payload is
  // copied to t+20.
  f[t + 12] = 5 << 4;
  f[t + 13] = flags;
  put16(f, t + 14, 64240);
  std::copy(payload.begin(), payload.end(), f.begin() + t + 20);
  return f;
}

// A TLS record of the given content type and handshake type, padded to `size`.
std::vector<uint8_t> tlsRecord(uint8_t content, uint8_t handshake, size_t size) {
  // The body is filler bytes; size must be at least 6 when content is 22, since r[5] is written,
  // and the length field excludes the 5-byte record header (517 gives 512).
  std::vector<uint8_t> r(size, 0xab);
  r[0] = content;
  r[1] = 3;
  r[2] = content == 22 && handshake == 1 ? 1 : 3;
  put16(r, 3, static_cast<uint16_t>(size - 5));
  if (content == 22) r[5] = handshake;
  return r;
}

std::vector<uint8_t> dnsFrame(bool query, uint16_t id, uint16_t client_port) {
  static const uint8_t kName[] = {8,   'r', 'e', 'g', 'i', 's', 't', 'r', 'y', 7,   'v', 'a',
                                  'n', 't', 'r', 'e', 'l', 4,   't', 'e', 's', 't', 0};
  // A 12-byte DNS header with one question; the flag bytes differ between query and answer, and no
  // answer record follows.
  std::vector<uint8_t> msg(12, 0);
  put16(msg, 0, id);
  msg[2] = query ? 0x01 : 0x81;
  msg[3] = query ? 0x00 : 0x80;
  put16(msg, 4, 1);
  msg.insert(msg.end(), std::begin(kName), std::end(kName));
  msg.insert(msg.end(), {0, 1, 0, 1});
  // The UDP header is 8 bytes, so the message lands at 34+8 = 42; the UDP checksum stays zero.
  std::vector<uint8_t> f = ipv4Frame(query ? kClient4 : kDns4, query ? kDns4 : kClient4, 17, 8 + msg.size());
  put16(f, 34, query ? client_port : 53);
  put16(f, 36, query ? 53 : client_port);
  put16(f, 38, static_cast<uint16_t>(8 + msg.size()));
  std::copy(msg.begin(), msg.end(), f.begin() + 42);
  return f;
}

int writeCapture(const char* path, long count) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  actions::PcapFileWriter writer(fd, path);
  if (auto err = writer.WriteFileHeader(65535, actions::kLinkEthernet); err) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  // A fixed start time and a 97 µs step make each run write the same timestamps.
  auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  long written = 0;
  auto emit = [&](const std::vector<uint8_t>& frame) {
    // Frames past count are dropped, so the last flow may be cut short; a count of 0 or less
    // writes nothing, because the loop below never runs.
    if (written >= count) return;
    ts += std::chrono::microseconds(97);
    auto err = writer.WritePacket(ts, frame.data(), static_cast<uint32_t>(frame.size()),
                                  static_cast<uint32_t>(frame.size()));
    if (err) {
      std::cerr << err.Message() << "\n";
      std::exit(1);
    }
    ++written;
  };
  const std::vector<uint8_t> none;
  // A refused flow (every tenth) writes 4 frames and any other flow writes 13, so each ten flows
  // make 9*13+4 = 121 packets.
  for (uint32_t flow = 0; written < count; ++flow) {
    // Client ports cycle through 32768..60767, so flows 28000 apart reuse a port; the DNS id wraps
    // every 65536 flows.
    const uint16_t port = static_cast<uint16_t>(32768 + flow % 28000);
    emit(dnsFrame(true, static_cast<uint16_t>(flow), port));
    emit(dnsFrame(false, static_cast<uint16_t>(flow), port));
    if (flow % 10 == 9) {  // a refused connection
      emit(tcpFrame(true, port, kSYN, 1000, 0, none));
      emit(tcpFrame(false, port, kRST | kACK, 0, 1001, none));
      continue;
    }
    emit(tcpFrame(true, port, kSYN, 1000, 0, none));
    emit(tcpFrame(false, port, kSYN | kACK, 5000, 1001, none));
    emit(tcpFrame(true, port, kACK, 1001, 5001, none));
    // Each sequence number advances by the payload just sent: 1001+517 = 1518, 5001+1200 = 6201,
    // 1518+300 = 1818, 6201+900 = 7101; each FIN then takes one more.
    emit(tcpFrame(true, port, kPSH | kACK, 1001, 5001, tlsRecord(22, 1, 517)));
    emit(tcpFrame(false, port, kPSH | kACK, 5001, 1518, tlsRecord(22, 2, 1200)));
    emit(tcpFrame(true, port, kPSH | kACK, 1518, 6201, tlsRecord(23, 0, 300)));
    emit(tcpFrame(false, port, kPSH | kACK, 6201, 1818, tlsRecord(23, 0, 900)));
    emit(tcpFrame(true, port, kACK, 1818, 7101, none));
    emit(tcpFrame(true, port, kFIN | kACK, 1818, 7101, none));
    emit(tcpFrame(false, port, kFIN | kACK, 7101, 1819, none));
    emit(tcpFrame(true, port, kACK, 1819, 7102, none));
  }
  ::close(fd);
  std::cout << "packets " << written << "\n";
  return 0;
}

struct Timing {
  double seconds = 0;
  long packets = 0;
  size_t report_bytes = 0;
};

// One pass over the file, from opening it to the finished report.
Timing analyzeOnce(const char* path, long max_packets) {
  // The clock covers opening the file, reading, decoding, both analyses and formatting, so every
  // step's cost is in seconds.
  Timing t;
  auto start = Clock::now();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path, errbuf);
  if (handle == nullptr) {
    std::cerr << errbuf << "\n";
    std::exit(1);
  }
  // The 1 MiB buffer is static so every round reuses it; it makes the FILE that libpcap reads from
  // fully buffered.
  static std::vector<char> io_buffer(1 << 20);
  std::setvbuf(pcap_file(handle), io_buffer.data(), _IOFBF, io_buffer.size());
  const int link_type = pcap_datalink(handle);
  actions::PcapCaptureResult result;
  result.Interface = "bench";
  result.TargetDomains = {"registry.vantrel.test"};
  result.TargetIPs = {kRegistryText};
  actions::HandshakeTable table;
  // As the capture loop does for its packet limit (here, the file's size).
  result.Packets.reserve(static_cast<size_t>(max_packets));
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  // Reading stops at the packet limit, or when pcap_next_ex returns anything but 1 (end of file or
  // an error), without telling the two apart.
  while (result.PacketStats.TotalPackets < max_packets && pcap_next_ex(handle, &hdr, &data) == 1) {
    auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(hdr->ts.tv_sec) +
                                                    std::chrono::microseconds(hdr->ts.tv_usec));
    actions::DecodedPacket pkt = actions::DecodePacket(link_type, data, hdr->caplen, hdr->len, ts);
    // The handshake table fills packet by packet and must be complete before analyzeTraffic reads
    // it, so the call order here matters.
    result.Packets.push_back(actions::analyzePacket(pkt, result.TargetIPs, result.PacketStats, table));
  }
  pcap_close(handle);
  actions::analyzeTraffic(result, table);
  std::string report = actions::FormatPcapResult(result);
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.packets = result.PacketStats.TotalPackets;
  t.report_bytes = report.size();
  return t;
}

// v is taken by copy so sorting leaves the caller's samples alone; with an even count it averages
// the middle two, so {1,2,3,4} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int analyze(const char* path, int rounds, long max_packets) {
  std::vector<double> secs;
  Timing last;
  for (int i = 0; i < rounds; ++i) {
    last = analyzeOnce(path, max_packets);
    secs.push_back(last.seconds);
  }
  // With rounds of 0 or less, last keeps packets 0, so the command returns here before min_element
  // is used on an empty secs.
  if (last.packets == 0) {
    std::cerr << "no packets in " << path << "\n";
    return 1;
  }
  std::cout << "packets " << last.packets << "\n";
  std::cout << "report_bytes " << last.report_bytes << "\n";
  std::cout << "min_s " << *std::min_element(secs.begin(), secs.end()) << "\n";
  std::cout << "median_s " << median(secs) << "\n";
  // Per-packet figures divide by the packet count of the final round; every round reads the same
  // file and limit.
  std::cout << "min_us_per_packet " << *std::min_element(secs.begin(), secs.end()) * 1e6 / last.packets
            << "\n";
  std::cout << "median_us_per_packet " << median(secs) * 1e6 / last.packets << "\n";
  return 0;
}

// Time from the end of the action to the return of RunWithProgress.
int spinner(int rounds) {
  std::ostringstream sink;
  // Both streams go into sink, so whatever the indicator draws stays out of the "key value" lines
  // below.
  core::ScopedStdio quiet(&sink, &sink);
  std::vector<double> after;
  for (int i = 0; i < rounds; ++i) {
    Clock::time_point action_end;
    // Sleeps spread from 5 to 64 ms (round 0 gives 5, round 1 gives 42, round 2 gives 19), so the
    // action ends at varied points of the indicator's cycle.
    auto sleep_for = std::chrono::milliseconds(5 + (i * 37) % 60);  // lands anywhere in a frame period
    actions::RunWithProgress("bench", [&] {
      std::this_thread::sleep_for(sleep_for);
      // The end is stamped inside the action, so the measured wait is only what RunWithProgress
      // adds after the action returns.
      action_end = Clock::now();
    });
    after.push_back(std::chrono::duration<double>(Clock::now() - action_end).count());
  }
  std::cout << "rounds " << rounds << "\n";
  std::cout << "min_wait_us " << *std::min_element(after.begin(), after.end()) * 1e6 << "\n";
  std::cout << "median_wait_us " << median(after) * 1e6 << "\n";
  std::cout << "max_wait_us " << *std::max_element(after.begin(), after.end()) * 1e6 << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  // A PACKETS argument that is not a number makes atol give 0, and then no frames are written.
  if (cmd == "write" && argc >= 3) return writeCapture(argv[2], argc > 3 ? std::atol(argv[3]) : 100000);
  if (cmd == "analyze" && argc >= 3)
    return analyze(argv[2], argc > 3 ? std::atoi(argv[3]) : 10, argc > 4 ? std::atol(argv[4]) : 100000);
  if (cmd == "spinner") return spinner(argc > 2 ? std::atoi(argv[2]) : 20);
  std::cerr
      << "usage: vantrel_bench write FILE [PACKETS] | analyze FILE [ROUNDS] [LIMIT] | spinner [ROUNDS]\n";
  return 2;
}
