// The packet loop of a run and its deadline: packets from the reader
// thread, each written to the capture file and analysed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "diagnosis/actions/capture/capture_file.h"
#include "diagnosis/actions/capture/packet_source.h"
#include "diagnosis/actions/capture/traffic_analysis.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

// Takes packets until the deadline, the end of the stream or the packet
// limit (the packet over the limit is dropped), writes each to `writer` when
// given and analyses it into `result`. After a failed write nothing more is
// written; its warning goes to standard error once. Returns the source's
// read error when a read failed before the loop's end.
core::Error runPacketLoop(PacketSource& source, std::chrono::steady_clock::time_point deadline,
                          int64_t max_packets, PcapFileWriter* writer, PcapCaptureResult& result,
                          HandshakeTable& table);

// The diagnosis of a capture that a read error cut short: what was read may
// lack the answers that came after, so a capture that merely "completed" or
// saw nothing says so no longer.
std::string cutShortDiagnosis(const std::string& diagnosis);

}  // namespace vantrel::actions
