// The capture device and its filter: the target addresses, the choice of
// device, opening it through libpcap and installing the filter.
#pragma once

#include <pcap/pcap.h>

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

// The addresses of the hosts in text form, in the hosts' order and the
// resolver's order, without repeats. A ":port" after a host is not part of
// its name; a bracketed IPv6 literal loses its brackets. Each host's lookup
// ends after a time limit of its own; a host without an answer is skipped.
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

}  // namespace vantrel::actions
