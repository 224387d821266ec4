#include "diagnosis/actions/capture/capture.h"

#include <memory>
#include <mutex>
#include <tuple>

#include "diagnosis/actions/capture/capture_report.h"
#include "diagnosis/actions/capture/pcap_library.h"
#include "diagnosis/actions/spinner.h"

namespace vantrel::actions {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kCaptureDuration{10};
constexpr int64_t kMaxPackets = 1000;
constexpr int32_t kSnapLen = 1600;

// ---- availability probe ------------------------------------------------

struct Availability {
  std::once_flag once;
  bool available = false;
  core::Error err;
};

Availability& availability() {
  static Availability a;
  return a;
}

// ---- one run, step by step -----------------------------------------------------

struct HandleGuard {
  pcap_t* handle = nullptr;
  ~HandleGuard() {
    if (handle != nullptr) Pcap().first->close(handle);
  }
};

// What one run holds. Members are released in the reverse order of their
// declaration: the capture file, then the sender (stopped and joined), the
// reader thread, and last the handle.
struct Run {
  PcapCaptureResult result;
  HandshakeTable table;
  core::Error err;
  // The targets' addresses with the port and zone of their traffic.
  std::vector<CaptureTarget> targets;
  // The devices the targets' traffic takes, and the one libpcap opens for
  // them.
  std::vector<RouteDevice> devices;
  std::string handle_device;
  std::string filter;
  HandleGuard handle;
  int link_type = 0;
  std::unique_ptr<PacketSource> source;
  BackgroundSender sender;
  std::unique_ptr<CaptureFile> file;
  std::unique_ptr<PcapFileWriter> writer;

  // Records the failure; always false, for `return run.Fail(...)`.
  bool Fail(std::string text, core::Error error) {
    result.Error = std::move(text);
    err = std::move(error);
    return false;
  }
  // The run's two results; the sender is stopped before they are returned.
  std::pair<PcapCaptureResult, core::Error> Finish() {
    sender.Stop();
    return {std::move(result), std::move(err)};
  }
};

bool checkAvailable(Run& run) {
  auto [available, err] = IsPcapAvailable();
  if (!available) return run.Fail(err.Message(), err);
  return true;
}

bool resolveTargets(Run& run, const PcapCaptureConfig& config) {
  run.targets = resolveCaptureTargets(config.Domains);
  if (run.targets.empty()) {
    const std::string text = "failed to resolve any target domains to IPs";
    return run.Fail(text, core::Error::New(text));
  }
  run.result.TargetIPs = targetAddresses(run.targets);
  return true;
}

bool chooseDevice(Run& run, const PcapCaptureConfig& config) {
  auto [devices, err] = selectInterface(config.Interface, run.targets);
  if (err) return run.Fail("failed to select network interface: " + err.Message(), err);
  run.devices = std::move(devices);
  run.handle_device = captureHandleDevice(run.devices);
  run.result.Interface = deviceNames(run.devices);
  return true;
}

bool openDevice(Run& run, const PcapCaptureConfig& config) {
  const std::string& device = run.handle_device;
  auto [opened, err] = OpenLiveHandle(device, config.SnapLen, config.Promiscuous);
  if (err) {
    return run.Fail(
        "failed to open interface " + device + ": " + err.Message() + " (may require root privileges)", err);
  }
  run.handle.handle = opened;
  if (run.devices.size() > 1) preferFramesNamingTheirDevice(opened);
  run.link_type = Pcap().first->datalink(opened);
  return true;
}

bool installFilter(Run& run) {
  if (core::Error err = SetHandleFilter(run.handle.handle, run.handle_device, run.filter)) {
    return run.Fail("failed to set BPF filter: " + err.Message(), err);
  }
  return true;
}

// The reader's thread is started, and the run said ready, before the
// deadline is armed, so that the time they take is not taken from the
// capture.
bool startReader(Run& run, const PcapCaptureConfig& config) {
  run.source = std::make_unique<PacketSource>(run.handle.handle, run.link_type);
  if (core::Error err = run.source->Start()) {
    return run.Fail("failed to start packet capture: " + err.Message(), err);
  }
  if (config.OnReady) config.OnReady();
  return true;
}

bool createCaptureFile(Run& run, const PcapCaptureConfig& config, const std::string& pcap_path) {
  auto [text, err] = OpenCaptureFile(pcap_path, config.SnapLen, run.link_type, run.file, run.writer);
  if (err) return run.Fail(std::move(text), err);
  return true;
}

// After the loop, whichever way it ended: the analysis of what was taken,
// kept on every way out from here. A read error fails the run.
bool analyse(Run& run, Clock::time_point start, const core::Error& read_err) {
  run.result.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  analyzeTraffic(run.result, run.table);
  if (!read_err) return true;
  run.result.Analysis.Diagnosis = cutShortDiagnosis(run.result.Analysis.Diagnosis);
  core::Error err = core::Error::WrapPrefix("failed to read packets", read_err);
  return run.Fail(err.Message(), err);  // the unfinished file is removed
}

// A file that lost a packet, or that may not all be on disk, is no capture:
// it is removed and the run fails. A whole file is renamed into place.
bool saveCaptureFile(Run& run) {
  if (!run.file) return true;
  if (const core::Error& lost = run.writer->Failed()) {
    core::Error err = core::Error::WrapPrefix("failed to write pcap file", lost);
    return run.Fail(err.Message(), err);
  }
  if (core::Error sync_err = run.file->Sync()) {
    core::Error err = core::Error::WrapPrefix("failed to write pcap file", sync_err);
    return run.Fail(err.Message(), err);
  }
  if (core::Error err = run.file->Commit())
    return run.Fail("failed to create pcap file: " + err.Message(), err);
  return true;
}

}  // namespace

PcapCaptureConfig DefaultPcapConfig() {
  PcapCaptureConfig c;
  c.Duration = kCaptureDuration;
  c.MaxPackets = kMaxPackets;
  c.SnapLen = kSnapLen;
  c.Promiscuous = false;
  c.TriggerHTTPS = true;
  return c;
}

std::pair<bool, core::Error> IsPcapAvailable() {
  Availability& a = availability();
  std::call_once(a.once, [&a] {
    auto [devices, err] = ListPcapDevices();
    (void)devices;
    if (err) {
      a.available = false;
      a.err = core::Error::WrapPrefix("pcap not available", err);
    } else {
      a.available = true;
    }
  });
  return {a.available, a.err};
}

std::pair<PcapCaptureResult, core::Error> RunPcapCaptureWithSave(const PcapCaptureConfig& config,
                                                                 const std::string& pcap_path) {
  // 1. A new result and an empty handshake table.
  Run run;
  run.result.TargetDomains = config.Domains;
  // 2 to 4. Availability, the target addresses, the device.
  if (!checkAvailable(run) || !resolveTargets(run, config) || !chooseDevice(run, config)) return run.Finish();
  // 5. The filter text.
  run.filter = buildCaptureFilter(run.devices, run.result.TargetIPs);
  // 6, 7 and 9. The device opened, its filter installed, the reader started.
  if (!openDevice(run, config) || !installFilter(run) || !startReader(run, config)) return run.Finish();
  // 8 and 10. The deadline and the capture start.
  const Clock::time_point deadline = Clock::now() + config.Duration;
  const Clock::time_point start = Clock::now();
  // 11. The background sender.
  if (config.TriggerHTTPS && !config.Domains.empty()) run.sender.Start(config.Domains);
  // 12. The capture file.
  if (!pcap_path.empty() && !createCaptureFile(run, config, pcap_path)) return run.Finish();
  // 13. The packet loop.
  const core::Error read_err =
      runPacketLoop(*run.source, deadline, config.MaxPackets, run.writer.get(), run.result, run.table);
  // 14. The analysis, then the file saved.
  if (analyse(run, start, read_err) && saveCaptureFile(run)) run.result.Success = true;
  return run.Finish();
}

std::pair<CaptureResult, core::Error> RunPcapCaptureForDomainWithOptions(const std::string& host,
                                                                         const std::string& pcap_path) {
  PcapCaptureConfig config = DefaultPcapConfig();
  config.Domains = {host};
  config.Duration = kCaptureDuration;
  config.TriggerHTTPS = true;

  auto [run, err] = RunPcapCaptureWithSave(config, pcap_path);
  return {captureResultOf(host, pcap_path, run, err), err};
}

CaptureResult captureResultOf(const std::string& host, const std::string& pcap_path,
                              const PcapCaptureResult& run, const core::Error& err) {
  CaptureResult out;
  out.Command = "Packet capture for " + host;
  out.Output = FormatPcapResult(run);
  out.PacketCount = static_cast<int64_t>(run.Packets.size());
  // The duration is measured once the packet loop has run, and only then.
  out.Captured = run.Duration.count() > 0;
  if (!pcap_path.empty() && run.Success) out.PcapFile = pcap_path;
  if (err) out.Error = "pcap capture failed: " + err.Message();
  return out;
}

std::pair<CaptureResult, core::Error> RunSimpleCaptureWithOptions(const std::string& host,
                                                                  const std::string& pcap_path) {
  CaptureResult result;
  core::Error err;
  RunWithProgress("Packet capture for " + host,
                  [&] { std::tie(result, err) = RunPcapCaptureForDomainWithOptions(host, pcap_path); });
  return {std::move(result), std::move(err)};
}

}  // namespace vantrel::actions
