/*
 * Loads libpcap at run time with dlopen and fills a PcapLibrary table of typed function pointers
 * through dlsym. LoadPcapLibrary tries each candidate name in order and keeps the first library
 * that opens and has every function. It closes a library that lacks one and gathers each name's
 * failure reason into a single error. Pcap runs that load once per process and hands the same
 * pointer or error to every caller.
 */
#include "diagnosis/actions/pcap_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vantrel::actions {

namespace {

// dlerror reports the last dl failure and clears it, so it gives null when none is pending; the
// fallback keeps the reason from being empty.
std::string dlReason() {
  const char* detail = dlerror();
  return detail != nullptr ? detail : "unknown error";
}

// On a missing symbol `why` gets dlerror's text and `*out` stays null; the cast turns dlsym's
// void* into the member's own pointer type.
template <typename Fn>
bool resolve(void* handle, const char* symbol, Fn* out, std::string* why) {
  void* sym = dlsym(handle, symbol);
  if (sym == nullptr) {
    *why = dlReason();
    return false;
  }
  *out = reinterpret_cast<Fn>(sym);
  return true;
}

// Fills every pointer from `handle`; false with dlerror's text when a
// function is missing.
bool resolveAll(void* handle, PcapLibrary* lib, std::string* why) {
  // && stops at the first missing function, so `why` names only that one.
  return resolve(handle, "pcap_findalldevs", &lib->findalldevs, why) &&
         resolve(handle, "pcap_freealldevs", &lib->freealldevs, why) &&
         resolve(handle, "pcap_lookupnet", &lib->lookupnet, why) &&
         resolve(handle, "pcap_create", &lib->create, why) &&
         resolve(handle, "pcap_set_snaplen", &lib->set_snaplen, why) &&
         resolve(handle, "pcap_set_promisc", &lib->set_promisc, why) &&
         resolve(handle, "pcap_set_timeout", &lib->set_timeout, why) &&
         resolve(handle, "pcap_set_immediate_mode", &lib->set_immediate_mode, why) &&
         resolve(handle, "pcap_activate", &lib->activate, why) &&
         resolve(handle, "pcap_setnonblock", &lib->setnonblock, why) &&
         resolve(handle, "pcap_get_selectable_fd", &lib->get_selectable_fd, why) &&
         resolve(handle, "pcap_datalink", &lib->datalink, why) &&
         resolve(handle, "pcap_compile", &lib->compile, why) &&
         resolve(handle, "pcap_setfilter", &lib->setfilter, why) &&
         resolve(handle, "pcap_freecode", &lib->freecode, why) &&
         resolve(handle, "pcap_next_ex", &lib->next_ex, why) &&
         resolve(handle, "pcap_geterr", &lib->geterr, why) &&
         resolve(handle, "pcap_statustostr", &lib->statustostr, why) &&
         resolve(handle, "pcap_close", &lib->close, why);
}

}  // namespace

const std::vector<std::string>& PcapLibraryNames() {
  static const std::vector<std::string> names = {"libpcap.so.0.8", "libpcap.so.1"};
  return names;
}

std::pair<std::unique_ptr<PcapLibrary>, core::Error> LoadPcapLibrary(const std::vector<std::string>& names) {
  std::string reasons;
  for (const std::string& name : names) {
    // The handle stays open for the life of the process: the pointers
    // below point into it.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string why;
    if (handle != nullptr) {
      auto lib = std::make_unique<PcapLibrary>();
      lib->name = name;
      if (resolveAll(handle, lib.get(), &why)) return {std::move(lib), core::Error()};
      // A library that lacks a function is closed, and `lib` is dropped along with its partly
      // filled pointers.
      dlclose(handle);
    } else {
      why = dlReason();
    }
    // Reasons are joined in name order, e.g. "reasonA; reasonB" for two failed names.
    if (!reasons.empty()) reasons += "; ";
    reasons += why;
  }
  // With no names the loop never runs, so `reasons` would otherwise be empty.
  if (names.empty()) reasons = "no library name to try";
  return {nullptr, core::Error::New("cannot load libpcap: " + reasons)};
}

std::pair<const PcapLibrary*, core::Error> Pcap() {
  static std::once_flag once;
  static std::unique_ptr<PcapLibrary> lib;
  static core::Error err;
  // call_once makes concurrent first callers wait for a single load, and a failure is cached like
  // a success, so it is never retried.
  std::call_once(once, [] {
    auto loaded = LoadPcapLibrary(PcapLibraryNames());
    lib = std::move(loaded.first);
    err = loaded.second;
  });
  // The pointer is owned by the static and stays valid for the rest of the process.
  return {lib.get(), err};
}

}  // namespace vantrel::actions
