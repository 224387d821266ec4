#include "diagnosis/actions/capture/packet_loop.h"

#include <mutex>
#include <ostream>

#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

using Clock = std::chrono::steady_clock;

core::Error runPacketLoop(PacketSource& source, Clock::time_point deadline, int64_t max_packets,
                          PcapFileWriter* writer, PcapCaptureResult& result, HandshakeTable& table) {
  // The records of a full run fit without moving them along the way.
  if (max_packets > 0) result.Packets.reserve(static_cast<size_t>(max_packets));
  while (true) {
    DecodedPacket pkt;
    const PacketSource::Next next = source.NextPacket(deadline, pkt);
    if (next == PacketSource::Next::kClosed) return source.ReadError();
    if (next != PacketSource::Next::kPacket) break;
    if (max_packets > 0 && result.PacketStats.TotalPackets >= max_packets) break;
    // A writer that failed writes nothing more, and its warning is given
    // once: the run fails by that first error after the loop.
    if (writer != nullptr && !writer->Failed()) {
      if (core::Error err = writer->WritePacket(pkt)) {
        std::lock_guard<std::mutex> lock(core::OutMutex());
        // The error names the file, as the user gave its name.
        core::Err() << "Warning: failed to write packet to pcap file: " << core::OneLine(err.Message())
                    << "\n";
      }
    }
    result.Packets.push_back(analyzePacket(pkt, result.TargetIPs, result.PacketStats, table));
  }
  return {};
}

std::string cutShortDiagnosis(const std::string& diagnosis) {
  std::string text =
      "Capture ended early: reading packets failed; the figures cover the packets read before.";
  if (core::HasPrefix(diagnosis, "No packets captured.") ||
      core::HasPrefix(diagnosis, "Capture completed.")) {
    return text;
  }
  return text + " | " + diagnosis;
}

}  // namespace vantrel::actions
