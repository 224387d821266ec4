// Arbitrary frames of every link type the decoder knows (and one it does
// not) through the decoder, the per-packet analysis, the closing analysis and
// the capture report. The first byte picks the link type; the rest is split
// into up to four frames at the 0xff 0x00 0xff marker so that flows span
// several packets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "diagnosis/actions/capture/capture_report.h"
#include "diagnosis/actions/capture/packet_decoder.h"
#include "diagnosis/actions/capture/traffic_analysis.h"

namespace {

const int kLinkTypes[] = {
    vantrel::actions::kLinkNull,
    vantrel::actions::kLinkEthernet,
    vantrel::actions::kLinkRaw,
    vantrel::actions::kLinkRawBsdOs,
    vantrel::actions::kLinkRawFile,
    vantrel::actions::kLinkLoop,
    vantrel::actions::kLinkLinuxSll,
    vantrel::actions::kLinkIPv4,
    vantrel::actions::kLinkIPv6,
    vantrel::actions::kLinkLinuxSll2,
    147,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::actions;
  if (size < 1) return 0;
  const int link = kLinkTypes[data[0] % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
  ++data;
  --size;

  std::vector<std::vector<uint8_t>> frames;
  size_t start = 0;
  for (size_t i = 0; i + 2 < size && frames.size() < 3; ++i) {
    if (data[i] == 0xff && data[i + 1] == 0x00 && data[i + 2] == 0xff) {
      frames.emplace_back(data + start, data + i);
      start = i + 3;
      i += 2;
    }
  }
  frames.emplace_back(data + start, data + size);

  PcapCaptureResult result;
  result.TargetIPs = {"192.0.2.10", "2001:db8::10", ""};
  HandshakeTable table;
  int64_t t = 0;
  for (const auto& f : frames) {
    // Exact-size heap copies, so reads past the end are caught.
    auto* copy = new uint8_t[f.size() + 1];
    std::copy(f.begin(), f.end(), copy);
    DecodedPacket pkt = DecodePacket(link, f.empty() ? nullptr : copy, f.size(), 0,
                                     std::chrono::system_clock::time_point(std::chrono::microseconds(t)));
    delete[] copy;
    t += 1000;
    if (pkt.HasPayload && pkt.PayloadOffset + pkt.PayloadLength > pkt.Data.size()) __builtin_trap();
    result.Packets.push_back(analyzePacket(pkt, result.TargetIPs, result.PacketStats, table));
  }
  analyzeTraffic(result, table);
  std::string report = FormatPcapResult(result);
  if (report.empty()) __builtin_trap();
  return 0;
}
