/*
 * Loads libpcap with dlopen at run time and fills a PcapLibrary with one function pointer per
 * VANTREL_PCAP_FUNCTIONS entry, found by dlsym. LoadPcapLibrary tries each name in order and keeps
 * the first library that resolves every symbol. Pcap runs that load once per process and caches
 * both its result and its error.
 */
#include "diagnosis/actions/capture/pcap_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vantrel::actions {

namespace {

std::string dlReason() {
  // dlerror returns the last dl error and clears it, so it has to be read right after the failing
  // call.
  const char* detail = dlerror();
  return detail != nullptr ? detail : "unknown error";
}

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
#define VANTREL_PCAP_RESOLVE(member, function) \
  if (!resolve(handle, #function, &lib->member, why)) return false;
  // The first missing symbol stops resolution, and why keeps its dlerror text.
  VANTREL_PCAP_FUNCTIONS(VANTREL_PCAP_RESOLVE)
#undef VANTREL_PCAP_RESOLVE
  return true;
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
      // A library that lacks any function is closed, and the next name is tried.
      dlclose(handle);
    } else {
      why = dlReason();
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += why;
  }
  // With no names the loop adds no reason, so one is supplied.
  if (names.empty()) reasons = "no library name to try";
  return {nullptr, core::Error::New("cannot load libpcap: " + reasons)};
}

std::pair<const PcapLibrary*, core::Error> Pcap() {
  static std::once_flag once;
  static std::unique_ptr<PcapLibrary> lib;
  static core::Error err;
  // A failed load is cached too: later calls return the same null pointer and error without
  // retrying.
  std::call_once(once, [] {
    auto loaded = LoadPcapLibrary(PcapLibraryNames());
    lib = std::move(loaded.first);
    err = loaded.second;
  });
  return {lib.get(), err};
}

}  // namespace vantrel::actions
