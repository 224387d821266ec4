/*
 * Finds the devices a capture should listen on and prepares the libpcap handle for them. Each
 * target host is split into host and port, looked up, and kept as distinct addresses with the port
 * and, for link-local IPv6, the zone. Each address is routed through a netlink RTM_GETROUTE
 * request to learn its output device; when no route answers, the first non-loopback libpcap device
 * is used. One device is opened by name, several through "any" with a filter that names their
 * indexes, and the handle is created, configured, activated and made non-blocking before its
 * compiled filter is installed.
 */
#include "diagnosis/actions/capture/capture_device.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "diagnosis/actions/capture/packet_decoder.h"
#include "diagnosis/actions/capture/pcap_library.h"
#include "diagnosis/actions/dns.h"
#include "diagnosis/actions/host_name.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {
namespace {

// How long the lookup of one target host may take.
constexpr std::chrono::seconds kTargetLookupLimit{5};

// Gives the numeric text of an IPv4 or IPv6 socket address; empty for null, any other family, or a
// failed conversion.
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

// How long the kernel's answer to a route lookup may take (it is given
// before the request's send returns; the bound is for the unforeseen).
constexpr int kRouteAnswerLimitMs = 1000;

// Closes a descriptor on every way out.
struct FdCloser {
  // A negative descriptor means there is nothing to close.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// What a route lookup asks of the kernel: the destination (`len` bytes of
// `family`); with a port, TCP to that port (0: the address alone); with an
// output device, the route out of that device (0: any).
struct RouteQuery {
  int family = AF_UNSPEC;
  const void* addr = nullptr;
  // Also sets the prefix length in bits: 4 bytes give 32, 16 give 128, so the route is for this
  // one address.
  size_t len = 0;
  uint16_t port = 0;
  int oif = 0;
};

// The kernel's answer: the output device's index, or the error; `refused`
// is the kernel's error number when it refused the request itself.
struct RouteAnswer {
  int index = 0;
  int refused = 0;
  core::Error err;
};

// `refused` stays 0 for failures that are not the kernel's own error answer, so routeOutputIndex
// does not retry on them.
RouteAnswer routeFailure(std::string text, int refused = 0) {
  return {0, refused, core::Error::New("route lookup: " + text)};
}

// One RTM_GETROUTE request over netlink and its answer.
RouteAnswer askRoute(const RouteQuery& q) {
  // SOCK_CLOEXEC keeps the descriptor out of programs this process may exec.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return routeFailure("socket: " + core::ErrnoText(errno));
  FdCloser closer{fd};
  // Connected to the kernel: no other sender's message reaches the socket.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0)
    return routeFailure("connect: " + core::ErrnoText(errno));

  // Each lookup has a socket of its own, so a fixed sequence number is enough to match the answer;
  // messages with another are skipped below.
  constexpr uint32_t kSeq = 1;
  struct {
    nlmsghdr header;
    rtmsg route;
    // Room for the largest request add() can build: a 16-byte IPv6 destination plus the output
    // device, protocol and port, each padded by RTA_SPACE to 8 bytes.
    alignas(NLMSG_ALIGNTO) unsigned char attrs[RTA_SPACE(16) + 3 * RTA_SPACE(4)];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kSeq;
  request.route.rtm_family = static_cast<unsigned char>(q.family);
  request.route.rtm_dst_len = static_cast<unsigned char>(q.len * 8);
  // Appends an attribute at the aligned end of the message and grows nlmsg_len by its padded size.
  // Example: header and rtmsg take NLMSG_LENGTH(12) = 28 bytes; an IPv4 destination adds
  // RTA_SPACE(4) = 8, giving 36.
  const auto add = [&request](unsigned short type, const void* data, size_t size) {
    auto* a =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(a), data, size);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_SPACE(size);
  };
  // The destination is always sent.
  add(RTA_DST, q.addr, q.len);
  if (q.oif > 0) {
    const uint32_t oif = static_cast<uint32_t>(q.oif);
    add(RTA_OIF, &oif, sizeof oif);
  }
  // With a port the kernel is asked for the route of TCP to that port, so rules keyed on protocol
  // or port choose as they would for the target's traffic.
  if (q.port != 0) {
    const uint8_t proto = IPPROTO_TCP;
    // The port attribute is in network byte order.
    const uint16_t port = htons(q.port);
    add(RTA_IP_PROTO, &proto, sizeof proto);
    add(RTA_DPORT, &port, sizeof port);
  }
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0)
    return routeFailure("send: " + core::ErrnoText(errno));

  // Aligned so the message headers can be read in place.
  alignas(nlmsghdr) unsigned char buf[8192];
  // One deadline for the whole wait: each poll gets only what is left, so interrupted calls or
  // skipped messages cannot stretch it past the limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRouteAnswerLimitMs);
  while (true) {
    const auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now())
            .count();
    struct pollfd pfd = {fd, POLLIN, 0};
    // With no time left, ready is 0 and the lookup fails as unanswered.
    const int ready = left_ms > 0 ? ::poll(&pfd, 1, static_cast<int>(left_ms)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return routeFailure("no answer from the kernel");
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return routeFailure("receive: " + core::ErrnoText(errno));
    }
    // The kernel's port id is 0.
    if (from.nl_pid != 0) continue;  // only the kernel answers
    // A datagram may hold several messages; `left` counts the bytes still to walk (n is at most
    // 8192, so it fits an int).
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != kSeq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // An error message too short to hold nlmsgerr fails with refused 0, so it is not retried.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return {0, 0, core::Error::New("route lookup failed")};
        // The kernel reports a negated errno; 0 is an acknowledgement.
        const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (code == 0) continue;  // an acknowledgement, not an answer
        return routeFailure(core::ErrnoText(code), code);
      }
      // Other message types and truncated routes are skipped; when none answers, the outer loop
      // keeps receiving until the deadline.
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // Traffic to a blackhole, unreachable or prohibited route leaves by
      // no device.
      if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL)
        return routeFailure("no route that delivers");
      // The bytes of attributes that follow the rtmsg.
      int attrs_left = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, attrs_left); a = RTA_NEXT(a, attrs_left)) {
        if (a->rta_type != RTA_OIF || RTA_PAYLOAD(a) < sizeof(uint32_t)) continue;
        uint32_t index = 0;
        std::memcpy(&index, RTA_DATA(a), sizeof index);
        // Index 0 names no device, and the index must fit an int.
        if (index > 0 && index <= INT32_MAX) return {static_cast<int>(index), 0, {}};
      }
      return routeFailure("the route names no output device");
    }
  }
}

// The output device's index of the kernel's route for the query. A kernel
// that does not know the protocol and port attributes (before Linux 4.17)
// or refuses them is asked again without them.
std::pair<int, core::Error> routeOutputIndex(RouteQuery q) {
  RouteAnswer answer = askRoute(q);
  // Retried once, without the protocol and port attributes, only when a port was asked for and the
  // kernel refused with EINVAL or EOPNOTSUPP.
  if (q.port != 0 && (answer.refused == EINVAL || answer.refused == EOPNOTSUPP)) {
    q.port = 0;
    answer = askRoute(q);
  }
  return {answer.index, std::move(answer.err)};
}

// `text` read whole as a decimal number from 0 to `max`; none otherwise.
std::optional<long> wholeDecimal(const std::string& text, long max) {
  // from_chars takes no sign or space: "+443", " 443" and "443x" fail, "-1" parses but is below 0,
  // and "65536" is above a max of 65535.
  long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < 0 || value > max) return std::nullopt;
  return value;
}

// The port of "host:port" when it is a number from 1 to 65535, else 443
// (no port, an empty one, or one no request can go to).
uint16_t targetPort(const core::HostPort& hp) {
  // "8443" gives 8443; "0", "https" or no port give 443.
  const std::optional<long> port = wholeDecimal(hp.Port, 65535);
  return port && *port >= 1 ? static_cast<uint16_t>(*port) : 443;
}

bool isLinkLocalIPv6(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1 && IN6_IS_ADDR_LINKLOCAL(&addr);
}

// The index of the device a zone names: by its name, else by its number
// (as the C library and libcurl read a zone); 0 when none.
int zoneIndex(const std::string& zone) {
  // A name the system does not know gives 0 from if_nametoindex; the zone is then read as a
  // number, taken as it stands.
  if (const unsigned index = ::if_nametoindex(zone.c_str()); index != 0) return static_cast<int>(index);
  return static_cast<int>(wholeDecimal(zone, INT32_MAX).value_or(0));
}

}  // namespace

// Loads libpcap through Pcap() and copies each device before the list is freed. HasAddresses is
// set by any address entry, even one of a family sockaddrText cannot render, while Addresses holds
// only IPv4 and IPv6 text.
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

// Settings are applied between create and activate, as libpcap requires. A negative status fails
// and closes the handle, so the caller gets null; positive warnings are ignored and the handle
// kept.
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
  // Non-blocking, so a read with no packet waiting returns at once instead of blocking.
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
  // A device without an IPv4 network, "any" among them, compiles with an unknown netmask rather
  // than failing.
  if (pcap->lookupnet(device.c_str(), &net, &mask, errbuf) == -1) mask = PCAP_NETMASK_UNKNOWN;
  struct bpf_program prog {};
  if (pcap->compile(handle, &prog, filter.c_str(), 1, mask) == -1) {
    return core::Error::New(pcap->geterr(handle));
  }
  core::Error err;
  // The program is freed whether or not setfilter succeeded; the handle no longer needs it once
  // set.
  if (pcap->setfilter(handle, &prog) == -1) err = core::Error::New(pcap->geterr(handle));
  pcap->freecode(&prog);
  return err;
}

std::vector<CaptureTarget> resolveCaptureTargets(const core::TextList& hosts) {
  std::vector<CaptureTarget> targets;
  for (const std::string& host : hosts) {
    // Entries with an empty host are skipped.
    const core::HostPort hp = core::SplitHostPort(host);
    if (hp.Host.empty()) continue;
    // An IPv6 address with a zone is looked up without it; the zone is
    // kept for a link-local address.
    ZonedHost zoned = SplitZone(hp.Host);
    // The zone is kept only when the part before it is an IPv6 address: "fe80::1%eth0" looks up
    // fe80::1 with zone eth0, while any other text is looked up whole, '%' included.
    in6_addr addr6{};
    if (!zoned.HasZone || ::inet_pton(AF_INET6, zoned.Address.c_str(), &addr6) != 1)
      zoned = {hp.Host, "", false};
    ConnectLookup answer =
        LookupForConnect(zoned.Address, std::chrono::steady_clock::now() + kTargetLookupLimit);
    for (std::string& text : answer.Addresses) {
      // A bracketed answer such as "[::1]" is stripped to "::1".
      if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
      // Every address of a host gets that host's port; only link-local IPv6 addresses keep the
      // zone.
      CaptureTarget target{std::move(text), targetPort(hp), ""};
      if (isLinkLocalIPv6(target.Address)) target.Zone = zoned.Zone;
      // A target equal to one already taken, from this host or an earlier one, is dropped.
      if (std::find(targets.begin(), targets.end(), target) == targets.end())
        targets.push_back(std::move(target));
    }
  }
  return targets;
}

// Distinct addresses in first-seen order; the same address at two ports or zones counts once.
core::TextList targetAddresses(const std::vector<CaptureTarget>& targets) {
  core::TextList ips;
  for (const CaptureTarget& t : targets) {
    if (std::find(ips.begin(), ips.end(), t.Address) == ips.end()) ips.push_back(t.Address);
  }
  return ips;
}

core::TextList resolveDomainsToIPs(const core::TextList& hosts) {
  return targetAddresses(resolveCaptureTargets(hosts));
}

std::pair<RouteDevice, core::Error> routeDeviceToward(const CaptureTarget& target) {
  in6_addr addr6{};
  in_addr addr4{};
  RouteQuery query;
  query.port = target.Port;
  // IPv4 text is tried first; a zone on an IPv6 address that is not link-local is not used.
  if (::inet_pton(AF_INET, target.Address.c_str(), &addr4) == 1) {
    query.family = AF_INET;
    query.addr = &addr4;
    query.len = sizeof addr4;
  } else if (::inet_pton(AF_INET6, target.Address.c_str(), &addr6) == 1) {
    query.family = AF_INET6;
    query.addr = &addr6;
    query.len = sizeof addr6;
    // A link-local address is reached out of the device its zone names.
    if (!target.Zone.empty() && IN6_IS_ADDR_LINKLOCAL(&addr6)) {
      query.oif = zoneIndex(target.Zone);
      // A zone naming no device fails this target rather than routing without it.
      if (query.oif == 0) return {{}, core::Error::New("route lookup: no device named " + target.Zone)};
    }
  } else {
    return {{}, core::Error::New("route lookup: not an address: " + target.Address)};
  }
  auto [index, err] = routeOutputIndex(query);
  if (err) return {{}, err};
  char name[IF_NAMESIZE] = {};
  // The index is turned back into a name; a device gone since the lookup fails the target.
  if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr)
    return {
        {},
        core::Error::New("route lookup: device " + std::to_string(index) + ": " + core::ErrnoText(errno))};
  return {{name, index}, {}};
}

// Two passes: the first non-loopback device with any address, else the first non-loopback one; a
// loopback device is never chosen.
std::pair<std::string, core::Error> fallbackInterface(const std::vector<PcapDevice>& devices) {
  for (const PcapDevice& d : devices) {
    if (!d.Loopback && d.HasAddresses) return {d.Name, {}};
  }
  for (const PcapDevice& d : devices) {
    if (!d.Loopback) return {d.Name, {}};
  }
  return {"", core::Error::New("no suitable network interface found")};
}

// Route devices are kept once each, in order. The fallback device gets index 0, which
// buildCaptureFilter reads as unknown.
std::pair<std::vector<RouteDevice>, core::Error> chooseInterfaces(const std::vector<RouteDevice>& routes,
                                                                  const std::vector<PcapDevice>& devices) {
  std::vector<RouteDevice> chosen;
  for (const RouteDevice& r : routes) {
    if (std::find(chosen.begin(), chosen.end(), r) == chosen.end()) chosen.push_back(r);
  }
  if (!chosen.empty()) return {std::move(chosen), {}};
  auto [name, err] = fallbackInterface(devices);
  if (err) return {{}, err};
  return {{RouteDevice{name, 0}}, {}};
}

std::pair<std::vector<RouteDevice>, core::Error> selectInterface(const std::string& configured,
                                                                 const std::vector<CaptureTarget>& targets) {
  // A configured interface is used as given, with index 0 and no route lookup.
  if (!configured.empty()) return {{RouteDevice{configured, 0}}, {}};
  std::vector<RouteDevice> routes;
  for (const CaptureTarget& target : targets) {
    auto [device, err] = routeDeviceToward(target);
    // A target whose route lookup fails is left out; the libpcap device list is read only when
    // every lookup failed.
    if (!err) routes.push_back(std::move(device));
  }
  if (!routes.empty()) return chooseInterfaces(routes, {});
  auto [devices, err] = ListPcapDevices();
  if (err) return {{}, err};
  return chooseInterfaces({}, devices);
}

std::string captureHandleDevice(const std::vector<RouteDevice>& devices) {
  // Several devices are captured through libpcap's "any" device.
  if (devices.size() == 1) return devices.front().Name;
  return "any";
}

std::string deviceNames(const std::vector<RouteDevice>& devices) {
  std::string names;
  for (const RouteDevice& d : devices) {
    if (!names.empty()) names += ", ";
    names += d.Name;
  }
  return names;
}

void preferFramesNamingTheirDevice(pcap_t* handle) {
  auto [pcap, load_err] = Pcap();
  if (load_err) return;
  // The return value is not checked; when the change fails, the handle keeps its default link
  // type, which openDevice reads afterwards.
  pcap->set_datalink(handle, kLinkLinuxSll2);
}

std::string buildCaptureFilter(const std::vector<RouteDevice>& devices, const core::TextList& ips) {
  const std::string hosts = buildBPFFilter(ips);
  if (devices.size() < 2) return hosts;
  std::string filter;
  for (const RouteDevice& d : devices) {
    if (d.Index <= 0) return hosts;
    filter += (filter.empty() ? "(" : " or ") + std::string("ifindex ") + std::to_string(d.Index);
  }
  return filter + ") and (" + hosts + ")";
}

std::string buildBPFFilter(const core::TextList& ips) {
  // With no addresses, the filter is web and DNS traffic to any host.
  if (ips.empty()) return "tcp port 443 or tcp port 80 or udp port 53";
  std::string filter;
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) filter += " or ";
    // Example: two addresses give "host A or host B".
    filter += "host " + ips[i];
  }
  return filter;
}

}  // namespace vantrel::actions
