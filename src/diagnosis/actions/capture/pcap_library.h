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

// Every libpcap function the capture calls, once: X(member, libpcap name).
// The struct's pointers and the loader's look-ups are both made from it, so
// a function used for the first time needs one line here and no other.
#define VANTREL_PCAP_FUNCTIONS(X)                \
  X(findalldevs, pcap_findalldevs)               \
  X(freealldevs, pcap_freealldevs)               \
  X(lookupnet, pcap_lookupnet)                   \
  X(create, pcap_create)                         \
  X(set_snaplen, pcap_set_snaplen)               \
  X(set_promisc, pcap_set_promisc)               \
  X(set_timeout, pcap_set_timeout)               \
  X(set_immediate_mode, pcap_set_immediate_mode) \
  X(activate, pcap_activate)                     \
  X(setnonblock, pcap_setnonblock)               \
  X(get_selectable_fd, pcap_get_selectable_fd)   \
  X(datalink, pcap_datalink)                     \
  X(set_datalink, pcap_set_datalink)             \
  X(compile, pcap_compile)                       \
  X(setfilter, pcap_setfilter)                   \
  X(freecode, pcap_freecode)                     \
  X(next_ex, pcap_next_ex)                       \
  X(geterr, pcap_geterr)                         \
  X(statustostr, pcap_statustostr)               \
  X(open_dead, pcap_open_dead)                   \
  X(dump_fopen, pcap_dump_fopen)                 \
  X(dump_close, pcap_dump_close)                 \
  X(close, pcap_close)

struct PcapLibrary {
#define VANTREL_PCAP_POINTER(member, function) decltype(&function) member = nullptr;
  VANTREL_PCAP_FUNCTIONS(VANTREL_PCAP_POINTER)
#undef VANTREL_PCAP_POINTER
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
