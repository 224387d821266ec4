// libpcap, loaded when a capture first needs it. Capture is the rare path:
// a run without it never maps the library and its dependencies. Every
// function the capture calls is reached through a typed pointer here; the
// tool defines none of libpcap's own names.
#pragma once

#include <pcap/pcap.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/core/error.h"

namespace vantrel::actions {

struct PcapLibrary {
  decltype(&pcap_findalldevs) findalldevs = nullptr;
  decltype(&pcap_freealldevs) freealldevs = nullptr;
  decltype(&pcap_lookupnet) lookupnet = nullptr;
  decltype(&pcap_create) create = nullptr;
  decltype(&pcap_set_snaplen) set_snaplen = nullptr;
  decltype(&pcap_set_promisc) set_promisc = nullptr;
  decltype(&pcap_set_timeout) set_timeout = nullptr;
  decltype(&pcap_set_immediate_mode) set_immediate_mode = nullptr;
  decltype(&pcap_activate) activate = nullptr;
  decltype(&pcap_setnonblock) setnonblock = nullptr;
  decltype(&pcap_get_selectable_fd) get_selectable_fd = nullptr;
  decltype(&pcap_datalink) datalink = nullptr;
  decltype(&pcap_compile) compile = nullptr;
  decltype(&pcap_setfilter) setfilter = nullptr;
  decltype(&pcap_freecode) freecode = nullptr;
  decltype(&pcap_next_ex) next_ex = nullptr;
  decltype(&pcap_geterr) geterr = nullptr;
  decltype(&pcap_statustostr) statustostr = nullptr;
  decltype(&pcap_close) close = nullptr;
  // The name that loaded ("libpcap.so.0.8").
  std::string name;
};

// The names tried in order: Debian's soname first, then upstream's.
const std::vector<std::string>& PcapLibraryNames();

// libpcap for this process, loaded on the first call (the later calls
// return the same pair). The error says why no candidate name loaded.
std::pair<const PcapLibrary*, core::Error> Pcap();

// Loads the first of `names` that opens and has every function. Nothing is
// printed; the error, only when every name failed, gives each name's reason.
std::pair<std::unique_ptr<PcapLibrary>, core::Error> LoadPcapLibrary(const std::vector<std::string>& names);

}  // namespace vantrel::actions
