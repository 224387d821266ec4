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

#include "diagnosis/actions/capture/capture_pcap.h"
#include "diagnosis/actions/capture/traffic_analysis.h"
#include "diagnosis/actions/context.h"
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
// what was taken is kept; a failed run leaves no capture file.
std::pair<PcapCaptureResult, core::Error> RunPcapCaptureWithSave(const PcapCaptureConfig& config,
                                                                 const std::string& pcap_path);

// The addresses of the hosts in text form, in the hosts' order and the
// resolver's order, without repeats. A ":port" after a host is not part of
// its name; a bracketed IPv6 literal loses its brackets.
core::TextList resolveDomainsToIPs(const core::TextList& hosts);

// The capture device: the configured name when there is one; else the
// device holding the source address the kernel would use to reach the
// target addresses (tried in order); else the first non-loopback device
// with an address, then the first non-loopback device.
std::pair<std::string, core::Error> selectInterface(const std::string& configured,
                                                    const core::TextList& target_ips);

// Pure choice behind selectInterface once the devices are listed.
// `source_addresses` are the local addresses the kernel would use toward
// the targets, in target order.
std::pair<std::string, core::Error> chooseInterface(const std::vector<PcapDevice>& devices,
                                                    const core::TextList& source_addresses);

// "host A or host B ..."; with no address, a filter on HTTPS, HTTP and DNS.
std::string buildBPFFilter(const core::TextList& ips);

// Starts the background sender for the hosts: after 100 ms, one trigger
// request per host, in order, on a thread of its own that nobody awaits. On
// its way out the process cancels requests still in flight and waits for
// the senders a bounded time, so a late sender neither crashes nor hangs it.
void startBackgroundSender(const core::TextList& hosts);

// One GET of https://<host>/v2/ through a fresh client; the answer is
// dropped and every failure ignored.
void triggerHTTPSRequest(const std::string& host, const Context& ctx = Context::Background());

// The packet loop of a run: takes packets until the deadline, the end of the
// stream or the packet limit (the packet over the limit is dropped), writes
// each to `writer` when given and analyses it into `result`. Returns the
// source's read error when a read failed before the loop's end.
core::Error runPacketLoop(PacketSource& source, std::chrono::steady_clock::time_point deadline,
                          int64_t max_packets, PcapFileWriter* writer, PcapCaptureResult& result,
                          HandshakeTable& table);

}  // namespace vantrel::actions
