// The capture devices and their filter: the target addresses (with the
// port and the zone their traffic is sent with), the devices the kernel
// routes that traffic through, opening them through libpcap and installing
// the filter.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/core/error.h"
#include "diagnosis/core/value.h"

namespace vantrel::actions {

// Read timeout of a live handle; also the longest wait for readiness.
constexpr int kPcapReadTimeoutMs = 1000;

// One capture device as libpcap lists it.
struct PcapDevice {
  std::string Name;
  bool Loopback = false;
  // Addresses of the device in text form (IPv4 and IPv6 only).
  std::vector<std::string> Addresses;
  // Whether the device has any address at all, of any family.
  bool HasAddresses = false;
};

// pcap_findalldevs, in libpcap's order; the error carries libpcap's text.
std::pair<std::vector<PcapDevice>, core::Error> ListPcapDevices();

// Opens a live handle: pcap_create, snap length, promiscuous flag, read
// timeout, immediate mode, pcap_activate, then non-blocking mode. The error
// message is libpcap's, worded as its pcap_open_live would word it.
std::pair<pcap_t*, core::Error> OpenLiveHandle(const std::string& device, int snaplen, bool promiscuous);

// Compiles `filter` (optimised, with the device's IPv4 netmask or the
// unknown netmask) and installs it. The error message is libpcap's.
core::Error SetHandleFilter(pcap_t* handle, const std::string& device, const std::string& filter);

// One address a capture is for, as the background sender's request reaches
// it: the address in text form, the TCP port the request goes to (the
// host's port, else 443), and, for a link-local IPv6 address written with
// a zone ("[fe80::5%25tun0]", "[fe80::5%tun0]"), that zone: the device the
// request leaves by. The zone of any other address plays no part in where
// traffic goes, and is not kept.
struct CaptureTarget {
  std::string Address;
  uint16_t Port = 443;
  std::string Zone;
  bool operator==(const CaptureTarget& o) const {
    return Address == o.Address && Port == o.Port && Zone == o.Zone;
  }
};

// The targets of the hosts, in the hosts' order and the resolver's order,
// without repeats. A ":port" after a host is not part of its name; a
// bracketed IPv6 literal loses its brackets and its zone. Each host's
// lookup ends after a time limit of its own; a host without an answer is
// skipped.
std::vector<CaptureTarget> resolveCaptureTargets(const core::TextList& hosts);

// The targets' addresses, each once, in order.
core::TextList targetAddresses(const std::vector<CaptureTarget>& targets);

// The addresses of the hosts' targets: targetAddresses(resolveCaptureTargets).
core::TextList resolveDomainsToIPs(const core::TextList& hosts);

// A device that traffic goes through: its name and the kernel's index of
// it (0 when not known: a configured name, or one from libpcap's list).
struct RouteDevice {
  std::string Name;
  int Index = 0;
  bool operator==(const RouteDevice& o) const { return Name == o.Name && Index == o.Index; }
};

// The device the kernel sends the target's traffic through: the output
// device of a route lookup over netlink (RTM_GETROUTE) for TCP to the
// target's port (policy rules can route by protocol and port; a kernel that
// refuses to be asked by them is asked for the address alone), out of the
// device its zone names when it has one. Traffic to an address of this
// machine goes through the loopback device. The error says why there is
// none: no route, a route that delivers nowhere (blackhole, unreachable,
// prohibit), a zone that names no device, an address that is not one.
std::pair<RouteDevice, core::Error> routeDeviceToward(const CaptureTarget& target);

// The capture devices: the configured name when there is one; else every
// device the kernel routes the targets' traffic through, in the targets'
// order, each once; when no target has a route, the first non-loopback
// device with an address, then the first non-loopback device.
std::pair<std::vector<RouteDevice>, core::Error> selectInterface(const std::string& configured,
                                                                 const std::vector<CaptureTarget>& targets);

// The devices of the targets' routes (`routes`, in target order) each once;
// when there is none, the choice of fallbackInterface among `devices`.
std::pair<std::vector<RouteDevice>, core::Error> chooseInterfaces(const std::vector<RouteDevice>& routes,
                                                                  const std::vector<PcapDevice>& devices);

// The device when no target has a route: the first non-loopback device
// with an address, then the first non-loopback device.
std::pair<std::string, core::Error> fallbackInterface(const std::vector<PcapDevice>& devices);

// What a run opens for its devices: the one device itself, or libpcap's
// "any" device, restricted by the filter to the devices, for several.
std::string captureHandleDevice(const std::vector<RouteDevice>& devices);

// The devices as the report names them: "eth0", or "eth0, lo".
std::string deviceNames(const std::vector<RouteDevice>& devices);

// On the "any" device: frames whose cooked header names the device each
// came through (LINUX_SLL2), so that a capture file tells them apart. A
// libpcap without that form keeps its first cooked form; the decoder reads
// both.
void preferFramesNamingTheirDevice(pcap_t* handle);

// The run's filter: buildBPFFilter of the addresses; for several devices
// (the "any" device) only the packets of those devices besides:
// "(ifindex 2 or ifindex 5) and (host A or host B)".
std::string buildCaptureFilter(const std::vector<RouteDevice>& devices, const core::TextList& ips);

// "host A or host B ..."; with no address, a filter on HTTPS, HTTP and DNS.
std::string buildBPFFilter(const core::TextList& ips);

}  // namespace vantrel::actions
