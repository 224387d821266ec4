#include "diagnosis/actions/capture/capture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <ostream>
#include <thread>
#include <tuple>

#include "diagnosis/actions/capture/capture_report.h"
#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/actions/capture/pcap_library.h"
#include "diagnosis/actions/host_name.h"
#include "diagnosis/actions/spinner.h"
#include "diagnosis/actions/useragent.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kCaptureDuration{10};
constexpr int64_t kMaxPackets = 1000;
constexpr int32_t kSnapLen = 1600;
constexpr std::chrono::milliseconds kSenderStartDelay{100};
constexpr std::chrono::seconds kTriggerTimeout{5};
// How long the process, on its way out, waits for senders still running
// after their requests were cancelled.
constexpr std::chrono::seconds kSenderExitWait{3};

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

// ---- background senders --------------------------------------------------
//
// Senders are never awaited by a run. So that one still sending cannot
// crash the process on its way out (the TLS library tears itself down at
// exit), an exit handler cancels the requests in flight and waits a bounded
// time for the senders to finish. The group is never destroyed, so a sender
// can always reach it.

struct SenderGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool exiting = false;
  std::list<Context> in_flight;
};

SenderGroup& senderGroup() {
  static SenderGroup* group = new SenderGroup();
  return *group;
}

void stopSendersAtExit() {
  SenderGroup& g = senderGroup();
  std::unique_lock<std::mutex> lock(g.mu);
  g.exiting = true;
  for (const Context& ctx : g.in_flight) ctx.Cancel();
  g.cv.notify_all();
  g.cv.wait_for(lock, kSenderExitWait, [&g] { return g.running == 0; });
}

void senderBody(const core::TextList& hosts) {
  SenderGroup& g = senderGroup();
  try {
    bool exiting;
    {
      std::unique_lock<std::mutex> lock(g.mu);
      exiting = g.cv.wait_for(lock, kSenderStartDelay, [&g] { return g.exiting; });
    }
    for (size_t i = 0; i < hosts.size() && !exiting; ++i) {
      std::list<Context>::iterator slot;
      {
        std::lock_guard<std::mutex> lock(g.mu);
        if (g.exiting) break;
        slot = g.in_flight.insert(g.in_flight.end(), Context::WithTimeout(kTriggerTimeout));
      }
      triggerHTTPSRequest(hosts[i], *slot);
      std::lock_guard<std::mutex> lock(g.mu);
      g.in_flight.erase(slot);
      exiting = g.exiting;
    }
  } catch (...) {
    // A sender's failure is never reported.
  }
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.running--;
  }
  g.cv.notify_all();
}

}  // namespace

void startBackgroundSender(const core::TextList& hosts) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set up the TLS library here, on the run's thread, before the exit
    // handler is registered: handlers run in reverse order, so ours runs
    // before the library's own clean-up.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::atexit(stopSendersAtExit);
  });
  SenderGroup& g = senderGroup();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.exiting) return;
    g.running++;
  }
  try {
    std::thread([hosts] { senderBody(hosts); }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(g.mu);
    g.running--;
  }
}

namespace {

// ---- device choice -----------------------------------------------------------

// The local address the kernel would use toward `ip`, or "" (no packet is
// sent: connecting a datagram socket only picks the route).
std::string sourceAddressToward(const std::string& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    family = in4->sin_family = AF_INET;
    in4->sin_port = htons(9);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    family = in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(9);
    len = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string text;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (inet_ntop(family, addr, buf, sizeof buf) != nullptr) text = buf;
  }
  ::close(fd);
  return text;
}

// ---- one run -------------------------------------------------------------------

struct HandleGuard {
  pcap_t* handle = nullptr;
  ~HandleGuard() {
    if (handle != nullptr) Pcap().first->close(handle);
  }
};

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

core::TextList resolveDomainsToIPs(const core::TextList& hosts) {
  core::TextList ips;
  for (const std::string& host : hosts) {
    // A name in UTF-8 is looked up by its ASCII form, as the requests do.
    const std::string name = HostToASCII(core::SplitHostPort(host).Host).Name;
    if (name.empty()) continue;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) continue;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* addr = nullptr;
      if (ai->ai_family == AF_INET) {
        addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
      } else if (ai->ai_family == AF_INET6) {
        addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
      std::string text = buf;
      if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.push_back(std::move(text));
    }
    freeaddrinfo(res);
  }
  return ips;
}

std::pair<std::string, core::Error> chooseInterface(const std::vector<PcapDevice>& devices,
                                                    const core::TextList& source_addresses) {
  for (const std::string& src : source_addresses) {
    for (const PcapDevice& d : devices) {
      if (std::find(d.Addresses.begin(), d.Addresses.end(), src) != d.Addresses.end()) return {d.Name, {}};
    }
  }
  for (const PcapDevice& d : devices) {
    if (!d.Loopback && d.HasAddresses) return {d.Name, {}};
  }
  for (const PcapDevice& d : devices) {
    if (!d.Loopback) return {d.Name, {}};
  }
  return {"", core::Error::New("no suitable network interface found")};
}

std::pair<std::string, core::Error> selectInterface(const std::string& configured,
                                                    const core::TextList& target_ips) {
  if (!configured.empty()) return {configured, {}};
  auto [devices, err] = ListPcapDevices();
  if (err) return {"", err};
  core::TextList sources;
  for (const std::string& ip : target_ips) {
    std::string src = sourceAddressToward(ip);
    if (!src.empty()) sources.push_back(std::move(src));
  }
  return chooseInterface(devices, sources);
}

std::string buildBPFFilter(const core::TextList& ips) {
  if (ips.empty()) return "tcp port 443 or tcp port 80 or udp port 53";
  std::string filter;
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) filter += " or ";
    filter += "host " + ips[i];
  }
  return filter;
}

void triggerHTTPSRequest(const std::string& host, const Context& ctx) {
  HTTPClientOptions opts;
  opts.Setup = ClientSetup::kFresh;
  opts.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTriggerTimeout);
  opts.FollowRedirects = true;
  opts.MaxRedirects = 10;
  HTTPClient client(opts);
  auto [req, err] = NewRequest(ctx, "GET", "https://" + host + "/v2/");
  if (err) return;
  std::string agent = userAgent();
  if (!agent.empty()) req.Header.Set("User-Agent", agent);
  // The answer is neither read nor looked at; a failure is not reported.
  client.Do(req);
}

void runPacketLoop(PacketSource& source, Clock::time_point deadline, int64_t max_packets,
                   PcapFileWriter* writer, PcapCaptureResult& result, HandshakeTable& table) {
  // The records of a full run fit without moving them along the way.
  if (max_packets > 0) result.Packets.reserve(static_cast<size_t>(max_packets));
  while (true) {
    DecodedPacket pkt;
    if (source.NextPacket(deadline, pkt) != PacketSource::Next::kPacket) break;
    if (max_packets > 0 && result.PacketStats.TotalPackets >= max_packets) break;
    if (writer != nullptr) {
      if (core::Error err = writer->WritePacket(pkt)) {
        std::lock_guard<std::mutex> lock(core::OutMutex());
        core::Err() << "Warning: failed to write packet to pcap file: " << err.Message() << "\n";
      }
    }
    result.Packets.push_back(analyzePacket(pkt, result.TargetIPs, result.PacketStats, table));
  }
}

namespace {

// Creates the capture file with its header. The capture is written under a
// name of its own and renamed into place at the end, so that a run beside
// this one saving to the same path cannot cut it up; an uncommitted file is
// removed on the way out. Every path the engine is given is a name the
// capture step built from a host (what the user typed is only its base or
// directory). Returns the failure text and error, or nothing.
std::pair<std::string, core::Error> openCaptureFile(const std::string& pcap_path, int snaplen, int link_type,
                                                    std::unique_ptr<CaptureFile>& file,
                                                    std::unique_ptr<PcapFileWriter>& writer) {
  auto [created, file_err] = CaptureFile::Create(pcap_path);
  if (file_err) return {"failed to create pcap file: " + file_err.Message(), file_err};
  file = std::move(created);
  writer = std::make_unique<PcapFileWriter>(file->fd(), pcap_path);
  if (core::Error err =
          writer->WriteFileHeader(static_cast<uint32_t>(snaplen), static_cast<uint32_t>(link_type))) {
    return {"failed to write pcap header: " + err.Message(), err};
  }
  return {};
}

}  // namespace

std::pair<PcapCaptureResult, core::Error> RunPcapCaptureWithSave(const PcapCaptureConfig& config,
                                                                 const std::string& pcap_path) {
  PcapCaptureResult result;
  result.TargetDomains = config.Domains;
  HandshakeTable table;
  auto fail = [&result](std::string text, core::Error err) {
    result.Error = std::move(text);
    return std::make_pair(result, std::move(err));
  };

  auto [available, avail_err] = IsPcapAvailable();
  if (!available) return fail(avail_err.Message(), avail_err);

  core::TextList ips = resolveDomainsToIPs(config.Domains);
  if (ips.empty()) {
    const std::string text = "failed to resolve any target domains to IPs";
    return fail(text, core::Error::New(text));
  }
  result.TargetIPs = ips;

  auto [device, dev_err] = selectInterface(config.Interface, result.TargetIPs);
  if (dev_err) return fail("failed to select network interface: " + dev_err.Message(), dev_err);
  result.Interface = device;

  const std::string filter = buildBPFFilter(result.TargetIPs);

  // Released in reverse order: the file, then the packet source's reader,
  // then the handle.
  HandleGuard handle;
  auto [opened, open_err] = OpenLiveHandle(device, config.SnapLen, config.Promiscuous);
  if (open_err) {
    return fail(
        "failed to open interface " + device + ": " + open_err.Message() + " (may require root privileges)",
        open_err);
  }
  handle.handle = opened;

  if (core::Error err = SetHandleFilter(handle.handle, device, filter)) {
    return fail("failed to set BPF filter: " + err.Message(), err);
  }

  const int link_type = Pcap().first->datalink(handle.handle);
  PacketSource source(handle.handle, link_type);
  // The reader's thread is started, and the run said ready, before the
  // deadline is armed, so that the time they take is not taken from the
  // capture.
  if (core::Error err = source.Start()) return fail("failed to start packet capture: " + err.Message(), err);
  if (config.OnReady) config.OnReady();
  const Clock::time_point deadline = Clock::now() + config.Duration;
  const Clock::time_point start = Clock::now();

  if (config.TriggerHTTPS && !config.Domains.empty()) startBackgroundSender(config.Domains);

  std::unique_ptr<CaptureFile> file;
  std::unique_ptr<PcapFileWriter> writer;
  if (!pcap_path.empty()) {
    auto [text, err] = openCaptureFile(pcap_path, config.SnapLen, link_type, file, writer);
    if (err) return fail(std::move(text), err);
  }

  runPacketLoop(source, deadline, config.MaxPackets, writer.get(), result, table);

  result.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  analyzeTraffic(result, table);
  if (file) {
    // The file is flushed to stable storage first; only a file that did not
    // reach its name fails the run.
    if (core::Error err = file->Commit()) return fail("failed to create pcap file: " + err.Message(), err);
  }
  result.Success = result.Error.empty();
  return {std::move(result), {}};
}

std::pair<CaptureResult, core::Error> RunPcapCaptureForDomainWithOptions(const std::string& host,
                                                                         const std::string& pcap_path) {
  PcapCaptureConfig config = DefaultPcapConfig();
  config.Domains = {host};
  config.Duration = kCaptureDuration;
  config.TriggerHTTPS = true;

  auto [run, err] = RunPcapCaptureWithSave(config, pcap_path);
  CaptureResult out;
  out.Command = "Packet capture for " + host;
  out.Output = FormatPcapResult(run);
  out.PacketCount = static_cast<int64_t>(run.Packets.size());
  if (!pcap_path.empty() && run.Success) out.PcapFile = pcap_path;
  if (err) out.Error = "pcap capture failed: " + err.Message();
  return {std::move(out), std::move(err)};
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
