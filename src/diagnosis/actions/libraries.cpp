// libcurl and libpcap are loaded when the tool first calls into them, not at
// process start: together they pull in some forty shared libraries, whose
// loading and initialisation would otherwise dominate the start-up of
// "--help", "--version" and "--list-modes", which need neither.
//
// Each function the tool calls is defined here under its own name and
// forwards to the library's, which it looks up once. The executable does not
// link either library, so these definitions are the ones the code reaches.
// A library that cannot be loaded ends the process with an error line.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

class Library {
 public:
  Library(const char* const* names) {
    for (const char* const* n = names; *n != nullptr && handle_ == nullptr; ++n) {
      handle_ = dlopen(*n, RTLD_NOW | RTLD_LOCAL);
      if (handle_ == nullptr) fail("failed to load", *n);
    }
    if (handle_ == nullptr) std::exit(1);
  }

  void* Symbol(const char* name) const {
    void* sym = dlsym(handle_, name);
    if (sym == nullptr) {
      fail("missing symbol", name);
      std::exit(1);
    }
    return sym;
  }

 private:
  static void fail(const char* what, const char* name) {
    const char* detail = dlerror();
    std::fprintf(stderr, "[ERROR] %s %s: %s\n", what, name, detail != nullptr ? detail : "unknown error");
  }

  void* handle_ = nullptr;
};

const Library& curlLibrary() {
  static const char* const kNames[] = {"libcurl.so.4", nullptr};
  static const Library lib(kNames);
  return lib;
}

const Library& pcapLibrary() {
  static const char* const kNames[] = {"libpcap.so.0.8", "libpcap.so.1", nullptr};
  static const Library lib(kNames);
  return lib;
}

template <typename Fn>
Fn lookup(const Library& lib, const char* name) {
  return reinterpret_cast<Fn>(lib.Symbol(name));
}

}  // namespace

// FORWARD(library, return type, name, (parameters), (arguments))
#define FORWARD(lib, ret, name, params, args)        \
  extern "C" ret name params {                       \
    using Fn = ret(*) params;                        \
    static const Fn real = lookup<Fn>(lib(), #name); \
    return real args;                                \
  }

// ---------------------------------------------------------------- libcurl

FORWARD(curlLibrary, CURLcode, curl_global_init, (long flags), (flags))
FORWARD(curlLibrary, CURL*, curl_easy_init, (void), ())
FORWARD(curlLibrary, CURLcode, curl_easy_perform, (CURL * h), (h))
FORWARD(curlLibrary, void, curl_easy_cleanup, (CURL * h), (h))
FORWARD(curlLibrary, const char*, curl_easy_strerror, (CURLcode code), (code))
FORWARD(curlLibrary, void, curl_free, (void* p), (p))
FORWARD(curlLibrary, curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))
FORWARD(curlLibrary, void, curl_slist_free_all, (curl_slist * list), (list))
FORWARD(curlLibrary, CURLSH*, curl_share_init, (void), ())
FORWARD(curlLibrary, CURLU*, curl_url, (void), ())
FORWARD(curlLibrary, void, curl_url_cleanup, (CURLU * u), (u))
FORWARD(curlLibrary, CURLUcode, curl_url_get, (CURLU * u, CURLUPart part, char** out, unsigned int flags),
        (u, part, out, flags))
FORWARD(curlLibrary, CURLUcode, curl_url_set,
        (CURLU * u, CURLUPart part, const char* text, unsigned int flags), (u, part, text, flags))
FORWARD(curlLibrary, const char*, curl_url_strerror, (CURLUcode code), (code))

// The variadic calls take exactly one argument after the option, whose
// type follows from the option's number, as libcurl itself reads it. Their
// last named parameter is an enum of int size, which is not promoted; clang
// warns about va_start on any enum.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int) &&
              sizeof(CURLSHoption) == sizeof(int));
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  static const auto real = lookup<CURLcode (*)(CURL*, CURLoption, ...)>(curlLibrary(), "curl_easy_setopt");
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(h, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    rc = real(h, option, va_arg(ap, curl_off_t));
  } else {  // object, string, function and blob pointers
    rc = real(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static const auto real = lookup<CURLcode (*)(CURL*, CURLINFO, ...)>(curlLibrary(), "curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every CURLINFO takes a pointer to its result
  va_end(ap);
  return real(h, info, out);
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption option, ...) {
  static const auto real =
      lookup<CURLSHcode (*)(CURLSH*, CURLSHoption, ...)>(curlLibrary(), "curl_share_setopt");
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = real(sh, option, va_arg(ap, int));
  } else {  // lock and unlock functions, user data
    rc = real(sh, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// ---------------------------------------------------------------- libpcap

FORWARD(pcapLibrary, int, pcap_findalldevs, (pcap_if_t * *devs, char* err), (devs, err))
FORWARD(pcapLibrary, void, pcap_freealldevs, (pcap_if_t * devs), (devs))
FORWARD(pcapLibrary, int, pcap_lookupnet, (const char* dev, bpf_u_int32* net, bpf_u_int32* mask, char* err),
        (dev, net, mask, err))
FORWARD(pcapLibrary, pcap_t*, pcap_create, (const char* dev, char* err), (dev, err))
FORWARD(pcapLibrary, int, pcap_set_snaplen, (pcap_t * p, int n), (p, n))
FORWARD(pcapLibrary, int, pcap_set_promisc, (pcap_t * p, int on), (p, on))
FORWARD(pcapLibrary, int, pcap_set_timeout, (pcap_t * p, int ms), (p, ms))
FORWARD(pcapLibrary, int, pcap_set_immediate_mode, (pcap_t * p, int on), (p, on))
FORWARD(pcapLibrary, int, pcap_activate, (pcap_t * p), (p))
FORWARD(pcapLibrary, int, pcap_setnonblock, (pcap_t * p, int on, char* err), (p, on, err))
FORWARD(pcapLibrary, int, pcap_get_selectable_fd, (pcap_t * p), (p))
FORWARD(pcapLibrary, int, pcap_datalink, (pcap_t * p), (p))
FORWARD(pcapLibrary, int, pcap_compile,
        (pcap_t * p, struct bpf_program* prog, const char* text, int optimize, bpf_u_int32 mask),
        (p, prog, text, optimize, mask))
FORWARD(pcapLibrary, int, pcap_setfilter, (pcap_t * p, struct bpf_program* prog), (p, prog))
FORWARD(pcapLibrary, void, pcap_freecode, (struct bpf_program * prog), (prog))
FORWARD(pcapLibrary, int, pcap_next_ex, (pcap_t * p, struct pcap_pkthdr** hdr, const u_char** data),
        (p, hdr, data))
FORWARD(pcapLibrary, char*, pcap_geterr, (pcap_t * p), (p))
FORWARD(pcapLibrary, const char*, pcap_statustostr, (int status), (status))
FORWARD(pcapLibrary, void, pcap_close, (pcap_t * p), (p))
