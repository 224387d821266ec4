// The certificates that verify servers, read once per process. libcurl
// would read the bundle again for every new TLS connection (some 25 ms and
// several megabytes with a system-sized store); instead one X509_STORE is
// built on the first TLS connection and handed to every later one, of the
// shared setup and the fresh setup alike.
#pragma once

#include <curl/curl.h>

#include <string>

#include "diagnosis/core/error.h"

namespace vantrel::actions {

// Where the trusted certificates come from: the bundle SSL_CERT_FILE names
// and the first directory of SSL_CERT_DIR (OpenSSL reads a colon-separated
// list; libcurl takes one directory). Either one unset means libcurl's own
// built-in path. The two are read each on its own: a bundle that cannot be
// loaded (missing, empty, unreadable) fails only when the directory gives no
// certificate either.
struct TrustSources {
  std::string file;
  std::string dir;
  // Why libcurl's built-in paths, needed here, are not known; a TLS
  // connection then fails with this reason rather than trusting nothing.
  std::string unknown;
  bool operator==(const TrustSources& o) const {
    return file == o.file && dir == o.dir && unknown == o.unknown;
  }
  bool operator!=(const TrustSources& o) const { return !(*this == o); }
};

// The sources the environment names now.
TrustSources CurrentTrustSources();

// What one transfer needs for its TLS connections: the sources, and the
// reason when they could not be read (libcurl then ends the transfer with
// CURLE_SSL_CACERT_BADFILE). Lives as long as the transfer.
struct TrustUse {
  TrustSources sources;
  std::string error;  // e.g. "error setting certificate file: /x.pem"
  // Called with each new TLS context (an SSL_CTX*) once it has the store.
  void (*on_context)(void* ssl_ctx) = nullptr;
  // Why the bundle was not loaded when the directory gave the certificates
  // in its place, for the error of a failed certificate check: "the trusted
  // certificate file /x.pem could not be loaded (no such file or
  // directory)"; "" when it was loaded.
  std::string file_unloaded;
};

// Sets the handle up to take the process's store: libcurl itself loads no
// certificates, and each TLS context it makes is given the store for
// `use->sources` (built on first use; built again only when the sources
// differ from the last ones). Verification keeps libcurl's own checks and
// flags. The context libcurl hands out is OpenSSL's: a libcurl that cannot
// hand one out (another TLS backend) is an error, and the request must not
// be made, since no server could be verified.
core::Error UseSharedTrustStore(CURL* h, TrustUse* use);

}  // namespace vantrel::actions
