#include "diagnosis/actions/http/trust_store.h"
#include "diagnosis/actions/http/trust_store_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

std::atomic<int> g_loads{0};

std::atomic<CURL* (*)()> g_easy_init{&curl_easy_init};

// libcurl's built-in bundle and directory, as a new handle reports them;
// none when no handle could be made (then asked again next time: a store
// built without them would trust nothing, and every server would look
// unverifiable). Kept for the whole process, never destroyed.
std::optional<TrustSources> builtinSources() {
  static std::mutex* mu = new std::mutex();
  static TrustSources* known = nullptr;
  std::lock_guard<std::mutex> lock(*mu);
  if (known != nullptr) return *known;
  CURL* h = g_easy_init.load()();
  if (h == nullptr) return std::nullopt;
  TrustSources s;
  char* file = nullptr;
  char* dir = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) s.file = file;
  if (curl_easy_getinfo(h, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) s.dir = dir;
  curl_easy_cleanup(h);
  known = new TrustSources(s);
  return s;
}

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Why a certificate file gave no certificate: the system's words when it
// cannot be read ("no such file or directory", "permission denied", "is a
// directory"), else "no certificate could be read from it" (an empty file,
// or not PEM).
std::string whyNotLoaded(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::ToLower(core::ErrnoText(errno));
  char byte;
  const ssize_t got = read(fd, &byte, 1);
  const int read_errno = errno;
  close(fd);
  if (got < 0) return core::ToLower(core::ErrnoText(read_errno));
  return "no certificate could be read from it";
}

// A name OpenSSL looks a certificate up by in a hashed directory: eight
// hexadecimal digits, a dot and a number ("5ad8a5d6.0").
bool isHashedName(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (i < 8 ? !std::isxdigit(c) : i > 8 && !std::isdigit(c)) return false;
  }
  return true;
}

// Whether the hashed directory gives a certificate: one of the names
// OpenSSL looks certificates up by holds one.
bool dirGivesCertificate(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    if (!isHashedName(e->d_name)) continue;
    FILE* f = std::fopen((dir + "/" + e->d_name).c_str(), "re");
    if (f == nullptr) continue;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    found = cert != nullptr;
    X509_free(cert);
  }
  closedir(d);
  return found;
}

// What building a store gave: the store, or null with the reason; and,
// when the bundle could not be loaded and the directory gave certificates
// in its place, why the bundle was not loaded.
struct Built {
  StorePtr store;
  std::string error;
  std::string file_unloaded;
};

// Reads the sources the way libcurl does: the bundle, then the hashed
// directory (whose certificates OpenSSL looks up when a chain needs them),
// with the same failure texts, and the flags libcurl sets on a verifying
// store. The two are read each on its own, as the clients that pull images
// read them: a bundle that cannot be loaded (missing, empty, unreadable)
// fails the store only when the directory gives no certificate either.
Built loadStore(const TrustSources& src) {
  ++g_loads;
  Built b;
  b.store.reset(X509_STORE_new());
  if (!b.store) {
    b.error = "out of memory";
    return b;
  }
  const bool file_failed = !src.file.empty() && !X509_STORE_load_file(b.store.get(), src.file.c_str());
  if (!src.dir.empty() && !X509_STORE_load_path(b.store.get(), src.dir.c_str())) {
    b.store.reset();
    b.error = "error setting certificate path: " + src.dir;
    return b;
  }
  if (file_failed) {
    const bool dir_gives = !src.dir.empty() && dirGivesCertificate(src.dir);
    ERR_clear_error();  // what the reads left is no later connection's error
    if (!dir_gives) {
      b.store.reset();
      b.error = "error setting certificate file: " + src.file;
      return b;
    }
    b.file_unloaded =
        "the trusted certificate file " + src.file + " could not be loaded (" + whyNotLoaded(src.file) + ")";
  }
  // Chains are built from trusted issuers first, and a trusted intermediate
  // anchors a chain, as libcurl's own store does. (libcurl sets up the
  // context's store after the context callback: on this store it then loads
  // nothing, having no bundle or directory, and sets these same two flags.)
  X509_STORE_set_flags(b.store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return b;
}

// The one store of the process, for the sources it was built from.
class StoreCache {
 public:
  static StoreCache& Get() {
    static StoreCache* cache = new StoreCache();  // lives for the whole process
    return *cache;
  }

  // A new reference to the store for `src`, or null with the reason; and
  // why the bundle was not loaded when the directory stood in for it.
  X509_STORE* Acquire(const TrustSources& src, std::string* error, std::string* file_unloaded) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!built_ || src != sources_) {
      Built b = loadStore(src);
      store_ = std::move(b.store);
      error_ = b.error;
      file_unloaded_ = b.file_unloaded;
      sources_ = src;
      built_ = true;
    }
    if (!store_) {
      *error = error_;
      return nullptr;
    }
    *file_unloaded = file_unloaded_;
    X509_STORE_up_ref(store_.get());
    return store_.get();
  }

  int Certificates() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!store_) return 0;
    X509_STORE_lock(store_.get());
    int n = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
    }
    X509_STORE_unlock(store_.get());
    return n;
  }

 private:
  std::mutex mu_;
  bool built_ = false;
  TrustSources sources_;
  StorePtr store_;
  std::string error_;
  std::string file_unloaded_;
};

CURLcode onSSLContext(CURL*, void* ssl_ctx, void* userp) {
  auto* use = static_cast<TrustUse*>(userp);
  if (!use->sources.unknown.empty()) {
    use->error = use->sources.unknown;
    return CURLE_SSL_CACERT_BADFILE;
  }
  X509_STORE* store = StoreCache::Get().Acquire(use->sources, &use->error, &use->file_unloaded);
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes the reference
  if (use->on_context != nullptr) use->on_context(ssl_ctx);
  return CURLE_OK;
}

}  // namespace

TrustSources CurrentTrustSources() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  const bool own_file = file && *file, own_dir = dir && *dir;
  TrustSources s;
  if (!own_file || !own_dir) {
    if (std::optional<TrustSources> builtin = builtinSources()) {
      s = *builtin;
    } else {
      s.unknown = "libcurl could not make a handle to report its built-in certificate paths";
    }
  }
  if (own_file) s.file = file;
  if (own_dir) {
    std::string first(dir);
    s.dir = first.substr(0, first.find(':'));
  }
  return s;
}

core::Error UseSharedTrustStore(CURL* h, TrustUse* use) {
  // With neither a bundle nor a directory, libcurl loads nothing itself;
  // the context callback then brings the store. libcurl calls it for the
  // TLS connection to an HTTPS proxy too, so the proxy's paths are cleared
  // as well: libcurl would otherwise read its built-in bundle into the
  // shared store. A proxy is then verified with the same store.
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  const CURLcode rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
  if (rc != CURLE_OK) {
    return core::Error::New(
        std::string("libcurl cannot hand over its TLS context (CURLOPT_SSL_CTX_FUNCTION: ") +
        curl_easy_strerror(rc) + "): this program needs a libcurl built with OpenSSL");
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, use);
  return {};
}

// Test-only reads, declared in trust_store_testing.h.

int TrustStoreLoadsForTesting() { return g_loads.load(); }

int TrustStoreCertificatesForTesting() { return StoreCache::Get().Certificates(); }

void SetTrustStoreEasyInitForTesting(CURL* (*easy_init)()) { g_easy_init = easy_init; }

}  // namespace vantrel::actions
