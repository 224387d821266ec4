// The capture engine: records, through libpcap, the traffic between this
// machine and one target host for a bounded time while a background sender
// produces HTTPS traffic to that host, optionally saves it as a classic
// capture file, analyses it and renders the capture report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// The engine's parts, each in a file of its own.
#include "diagnosis/actions/capture/background_sender.h"
#include "diagnosis/actions/capture/capture_device.h"
#include "diagnosis/actions/capture/capture_file.h"
#include "diagnosis/actions/capture/packet_loop.h"
#include "diagnosis/actions/capture/packet_source.h"
#include "diagnosis/actions/capture/traffic_analysis.h"
#include "diagnosis/core/error.h"
#include "diagnosis/core/records.h"
#include "diagnosis/core/value.h"

namespace vantrel::actions {

// The settings of one run.
struct PcapCaptureConfig {
  core::TextList Domains;
  std::chrono::nanoseconds Duration{0};
  int64_t MaxPackets = 0;  // 0 or less: no limit
  int32_t SnapLen = 0;
  bool Promiscuous = false;
  std::string Interface;  // empty: chosen automatically
  bool TriggerHTTPS = false;
  // Called once on the capturing thread when packets are being taken (the
  // device is open, its filter set and the reader started): traffic to the
  // targets from then on is in the capture. Not called when the run fails
  // before that.
  std::function<void()> OnReady;
};

// 10 s, 1000 packets, snap length 1600, not promiscuous, trigger on.
PcapCaptureConfig DefaultPcapConfig();

// What the engine returns for one host.
struct CaptureResult {
  std::string Command;
  std::string Output;
  std::string Error;
  std::string PcapFile;
  int64_t PacketCount = 0;
  core::DomainCaptureResults DomainResults;  // left empty by the engine
  // The packet loop ran: Output holds the analysis of the packets taken and
  // PacketCount their number, also when the run failed after it (a read
  // error, a capture file that lost data).
  bool Captured = false;
};

// Whether libpcap can list capture devices; probed once per process.
std::pair<bool, core::Error> IsPcapAvailable();

// RunPcapCaptureForDomainWithOptions under the console progress indicator.
// An empty path means no capture file.
std::pair<CaptureResult, core::Error> RunSimpleCaptureWithOptions(const std::string& host,
                                                                  const std::string& pcap_path);

std::pair<CaptureResult, core::Error> RunPcapCaptureForDomainWithOptions(const std::string& host,
                                                                         const std::string& pcap_path);

// The host's record of one run: the report always, the file only when the
// run succeeded, the error's text when it failed.
CaptureResult captureResultOf(const std::string& host, const std::string& pcap_path,
                              const PcapCaptureResult& run, const core::Error& err);

// One capture run. The record is filled on every way out; the error is set
// exactly when the run failed: before its packet loop, or after it when a
// packet read failed ("failed to read packets: ...") or the capture file lost
// data ("failed to write pcap file: ..."). After the loop the analysis of
// what was taken is kept; a failed run leaves no capture file. The
// background sender is stopped and joined before the run returns.
std::pair<PcapCaptureResult, core::Error> RunPcapCaptureWithSave(const PcapCaptureConfig& config,
                                                                 const std::string& pcap_path);

}  // namespace vantrel::actions
