#include "diagnosis/actions/capture/capture_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "diagnosis/actions/capture/pcap_library.h"
#include "diagnosis/actions/dns.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {
namespace {

// How long the lookup of one target host may take.
constexpr std::chrono::seconds kTargetLookupLimit{5};

std::string sockaddrText(const struct sockaddr* sa) {
  if (sa == nullptr) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return buf;
  }
  return {};
}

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

}  // namespace

std::pair<std::vector<PcapDevice>, core::Error> ListPcapDevices() {
  auto [pcap, load_err] = Pcap();
  if (load_err) return {{}, load_err};
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap->findalldevs(&all, errbuf) == -1) return {{}, core::Error::New(errbuf)};
  std::vector<PcapDevice> devices;
  for (pcap_if_t* d = all; d != nullptr; d = d->next) {
    PcapDevice dev;
    dev.Name = d->name ? d->name : "";
    dev.Loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      dev.HasAddresses = true;
      std::string text = sockaddrText(a->addr);
      if (!text.empty()) dev.Addresses.push_back(std::move(text));
    }
    devices.push_back(std::move(dev));
  }
  pcap->freealldevs(all);
  return {std::move(devices), {}};
}

std::pair<pcap_t*, core::Error> OpenLiveHandle(const std::string& device, int snaplen, bool promiscuous) {
  auto [pcap, load_err] = Pcap();
  if (load_err) return {nullptr, load_err};
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap->create(device.c_str(), errbuf);
  if (p == nullptr) return {nullptr, core::Error::New(errbuf)};
  pcap->set_snaplen(p, snaplen);
  pcap->set_promisc(p, promiscuous ? 1 : 0);
  pcap->set_timeout(p, kPcapReadTimeoutMs);
  // Without immediate mode, packets still held in the kernel's buffer when
  // the deadline passes would be lost.
  pcap->set_immediate_mode(p, 1);
  int status = pcap->activate(p);
  if (status < 0) {
    // The wording of libpcap's own pcap_open_live.
    std::string msg;
    if (status == PCAP_ERROR) {
      msg = device + ": " + pcap->geterr(p);
    } else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
               status == PCAP_ERROR_PROMISC_PERM_DENIED) {
      msg = device + ": " + pcap->statustostr(status) + " (" + pcap->geterr(p) + ")";
    } else {
      msg = device + ": " + pcap->statustostr(status);
    }
    pcap->close(p);
    return {nullptr, core::Error::New(msg)};
  }
  if (pcap->setnonblock(p, 1, errbuf) == -1) {
    pcap->close(p);
    return {nullptr, core::Error::New(errbuf)};
  }
  return {p, {}};
}

core::Error SetHandleFilter(pcap_t* handle, const std::string& device, const std::string& filter) {
  auto [pcap, load_err] = Pcap();
  if (load_err) return load_err;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = 0;
  if (pcap->lookupnet(device.c_str(), &net, &mask, errbuf) == -1) mask = PCAP_NETMASK_UNKNOWN;
  struct bpf_program prog {};
  if (pcap->compile(handle, &prog, filter.c_str(), 1, mask) == -1) {
    return core::Error::New(pcap->geterr(handle));
  }
  core::Error err;
  if (pcap->setfilter(handle, &prog) == -1) err = core::Error::New(pcap->geterr(handle));
  pcap->freecode(&prog);
  return err;
}

core::TextList resolveDomainsToIPs(const core::TextList& hosts) {
  core::TextList ips;
  for (const std::string& host : hosts) {
    std::string name = core::SplitHostPort(host).Host;
    if (name.empty()) continue;
    ConnectLookup answer = LookupForConnect(name, std::chrono::steady_clock::now() + kTargetLookupLimit);
    for (std::string& text : answer.Addresses) {
      if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
      if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.push_back(std::move(text));
    }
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

}  // namespace vantrel::actions
