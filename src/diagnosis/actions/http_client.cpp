#include "diagnosis/actions/http_client.h"
#include "diagnosis/actions/dns.h"
#include "diagnosis/actions/http_client_internal.h"
#include "diagnosis/actions/trust_store.h"
#include "diagnosis/actions/url.h"
#include "diagnosis/core/strings.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::actions {

namespace {

using Clock = std::chrono::steady_clock;

// How long an unwanted short body may take to arrive (see Exchange).
constexpr std::chrono::milliseconds kDrainGrace{1000};

bool iequals(const std::string& a, const std::string& b) { return core::ToLower(a) == core::ToLower(b); }

// ---- process-wide libcurl state ---------------------------------------

std::once_flag g_init_once;

void globalInit() {
  std::call_once(g_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connection pool, TLS sessions and DNS answers shared by every request
// of the shared setup. A pooled connection and a stored TLS session were
// verified against one set of trusted certificates: when the environment
// names other ones, later requests get a pool of their own.
class SharedPool {
 public:
  static SharedPool& Get() {
    static SharedPool* pool = new SharedPool();  // lives for the whole process
    return *pool;
  }
  CURLSH* handle(const TrustSources& trust) {
    std::lock_guard<std::mutex> lock(mu_);
    if (share_ == nullptr || trust != trust_) {
      // A share still in use by a running transfer cannot be freed; the
      // old one is kept (this happens only when the environment changes).
      if (share_ != nullptr) retired_.push_back(share_);
      share_ = newShare();
      trust_ = trust;
    }
    return share_;
  }

 private:
  SharedPool() { globalInit(); }
  CURLSH* newShare() {
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return share;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<SharedPool*>(userp)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userp) {
    static_cast<SharedPool*>(userp)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  std::mutex mu_;
  CURLSH* share_ = nullptr;
  TrustSources trust_;
  std::vector<CURLSH*> retired_;
  std::array<std::mutex, kLocks> mutexes_;
};

// ---- URLs ---------------------------------------------------------------

struct URLParts {
  std::string scheme;
  std::string host;  // without brackets, lower-cased
  int port = 0;
};

bool hasScheme(const std::string& url) {
  auto pos = url.find("://");
  if (pos == std::string::npos || pos == 0) return false;
  for (std::size_t i = 0; i < pos; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return std::isalpha(static_cast<unsigned char>(url[0])) != 0;
}

std::string schemeOf(const std::string& url) {
  if (!hasScheme(url)) return "";
  return core::ToLower(url.substr(0, url.find("://")));
}

bool splitURL(const std::string& url, URLParts* out, std::string* why) {
  globalInit();
  URLHandle u;
  CURLUcode rc = u.Set(url, CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (why) *why = core::ToLower(curl_url_strerror(rc));
    return false;
  }
  out->scheme = core::ToLower(u.Part(CURLUPART_SCHEME));
  std::string host = u.Part(CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  out->host = core::ToLower(host);
  std::string port = u.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out->port = port.empty() ? 0 : std::atoi(port.c_str());
  return true;
}

// Whether libcurl would look `host` up: not an address, nor a name it
// answers itself.
bool needsLookup(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return false;
  const std::string h = core::ToLower(host);
  if (h == "localhost" || h == "localhost.") return false;
  static const std::string kLocal = ".localhost";
  return !(h.size() > kLocal.size() && h.compare(h.size() - kLocal.size(), kLocal.size(), kLocal) == 0);
}

// The port libcurl connects to for a proxy: the one the URL names, else
// 443 for an HTTPS proxy and 1080 for any other.
int proxyPort(const std::string& proxy, const std::string& scheme) {
  URLHandle u;
  if (u.Set(proxy, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    const std::string port = u.Part(CURLUPART_PORT);
    if (!port.empty()) return std::atoi(port.c_str());
  }
  return scheme == "https" ? 443 : 1080;
}

// Resolves a Location value against the URL that answered with it.
bool resolveLocation(const std::string& base, const std::string& location, std::string* out) {
  URLHandle u;
  if (u.Set(base, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  if (u.Set(location, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  *out = u.Part(CURLUPART_URL);
  return !out->empty();
}

// ---- error texts --------------------------------------------------------

std::string lowerStrerror(int e) { return core::ToLower(std::strerror(e)); }

std::string hostPort(const std::string& ip, long port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// The text after "SSL certificate problem: " in libcurl's error buffer,
// which is OpenSSL's verify result.
std::string verifyProblem(const std::string& errbuf) {
  static const std::string kPrefix = "SSL certificate problem: ";
  auto pos = errbuf.find(kPrefix);
  if (pos == std::string::npos) return "";
  return core::ToLower(core::TrimSpace(errbuf.substr(pos + kPrefix.size())));
}

std::string verifyReason(long verify_result, const std::string& errbuf, const std::string& host) {
  // libcurl checks the name itself after OpenSSL accepted the chain.
  if (errbuf.find("subject name") != std::string::npos ||
      errbuf.find("target host name") != std::string::npos) {
    return fmt::format("certificate is not valid for {} (no subject name matches)", host);
  }
  switch (verify_result) {
    case 0:  // the chain verified; the name did not
      return fmt::format("certificate is not valid for {} (no subject name matches)", host);
    case 9:  // X509_V_ERR_CERT_NOT_YET_VALID
      return "certificate is not yet valid";
    case 10:  // X509_V_ERR_CERT_HAS_EXPIRED
      return "certificate has expired";
    case 2:   // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT
    case 18:  // X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
    case 19:  // X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN
    case 20:  // X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY
    case 21:  // X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE
    {
      std::string detail = verifyProblem(errbuf);
      return detail.empty() ? "certificate signed by unknown authority"
                            : "certificate signed by unknown authority (" + detail + ")";
    }
    case 62:  // X509_V_ERR_HOSTNAME_MISMATCH
    case 64:  // X509_V_ERR_IP_ADDRESS_MISMATCH
      return fmt::format("certificate is not valid for {} (no subject name matches)", host);
    default: {
      std::string detail = verifyProblem(errbuf);
      if (!detail.empty()) return detail;
      return errbuf.empty() ? fmt::format("verify result {}", verify_result)
                            : core::ToLower(core::TrimSpace(errbuf));
    }
  }
}

}  // namespace

// ---- wording a failure -------------------------------------------------

namespace internal {

namespace {

std::string lowerTrim(const std::string& s) { return core::ToLower(core::TrimSpace(s)); }

// libcurl's own text for a code, for when its error buffer is empty.
std::string curlText(const TransferFacts& f) {
  return f.errbuf.empty() ? lowerTrim(curl_easy_strerror(static_cast<CURLcode>(f.curl_code)))
                          : lowerTrim(f.errbuf);
}

// A connection that was not up in time, named after the last address
// tried. When other addresses had failed before it, the budget went on
// all of them, and the text says so.
std::string dialFailure(const TransferFacts& f, const std::string& last) {
  const std::string via = f.via_proxy ? "proxyconnect " : "";
  if (f.addresses_tried > 1 && f.addresses_failed > 0) {
    return fmt::format("{}dial tcp {}: the connection attempts to its {} addresses failed; the last: {}", via,
                       f.target, f.addresses_tried, last);
  }
  return via + last;
}

std::string timeoutReason(const TransferFacts& f) {
  // A request on a pooled connection had its connection up already.
  if (f.reused) return "timeout awaiting response headers";
  if (f.via_proxy) {
    if (f.connect_code == 200) {
      if (f.scheme == "https" && !f.tls_connected) {
        return "tls: handshake timeout after the proxy tunnel was established";
      }
      return "timeout awaiting response headers";
    }
    if (f.connect_code != 0) {
      return fmt::format("proxyconnect tcp: timeout reading the proxy's {} response to CONNECT",
                         f.connect_code);
    }
    if (f.tcp_connected) return "proxyconnect tcp: timeout awaiting the proxy's response to CONNECT";
    return dialFailure(f, fmt::format("dial tcp {}: i/o timeout", f.peer));
  }
  if (!f.tcp_connected) return dialFailure(f, fmt::format("dial tcp {}: i/o timeout", f.peer));
  if (f.scheme == "https" && !f.tls_connected) return "tls: handshake timeout";
  return "timeout awaiting response headers";
}

// The name of a TLS alert's description (RFC 8446 and its predecessors),
// in the words the alert texts of the other tools use.
std::string alertText(int description) {
  static const std::array<std::pair<int, const char*>, 33> kNames = {{
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {60, "export restriction"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {111, "certificate unobtainable"},
      {112, "unrecognized name"},
      {113, "bad certificate status response"},
      {114, "bad certificate hash value"},
      {115, "unknown PSK identity"},
      {116, "certificate required"},
      {120, "no application protocol"},
  }};
  for (const auto& [code, text] : kNames) {
    if (code == description) return text;
  }
  return fmt::format("alert({})", description);
}

// A proxy that answered CONNECT with a status other than 2xx.
bool tunnelRefused(const TransferFacts& f) {
  return f.via_proxy && f.connect_code != 0 && f.connect_code / 100 != 2;
}

std::string tunnelRefusal(const TransferFacts& f) {
  return fmt::format("proxyconnect: received http code {} from proxy after connect", f.connect_code);
}

// The failure of a transfer whose response head had arrived.
core::Error bodyFailure(const TransferFacts& f) {
  if (f.oversize) return core::Error::New("response body exceeds 4 MiB");
  if (f.curl_code == CURLE_OPERATION_TIMEDOUT || f.deadline_hit) {
    return core::Error::Network("timeout reading response body", 0, true);
  }
  if (f.curl_code == CURLE_ABORTED_BY_CALLBACK) return core::Error::Network("context canceled");
  int e = f.sys_errno;
  if (f.peer_reset && e == EPIPE) e = ECONNRESET;
  if (e != 0) {
    return core::Error::Network(fmt::format("read tcp {}: read: {}", f.peer, lowerStrerror(e)), e);
  }
  const std::string text = fmt::format("unexpected end of response body ({})", curlText(f));
  // The peer ended the body early and cleanly: no socket operation failed
  // and nothing timed out, so this is not a network error.
  if (f.curl_code == CURLE_PARTIAL_FILE) return core::Error::New(text);
  return core::Error::Network(text);
}

}  // namespace

core::Error WordTransferFailure(const TransferFacts& f) {
  if (f.head_arrived) return bodyFailure(f);

  int sys_errno = f.sys_errno;
  // A reset seen on the socket outranks the error of libcurl's later close.
  const bool reset = (f.peer_reset || f.errbuf.find("Connection reset by peer") != std::string::npos) &&
                     (sys_errno == 0 || sys_errno == EPIPE);
  std::string reason;
  bool timeout = false;
  const CURLcode code = f.deadline_hit ? CURLE_OPERATION_TIMEDOUT : static_cast<CURLcode>(f.curl_code);
  // A fatal alert from the server says why it ended the session; the
  // reset that often follows it is only the way it hung up.
  const bool alert_ends = f.tls_alert >= 0 && (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR ||
                                               code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING);
  if (alert_ends) {
    reason = "remote error: tls: " + alertText(f.tls_alert);
    core::Error inner = core::Error::Network(reason);
    return core::Error::WrapNetwork(fmt::format("{}: {}", f.request, reason), inner);
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      timeout = f.lookup_reason == "i/o timeout";
      reason = fmt::format("dial tcp: lookup {}: {}", f.host, f.lookup_reason);
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      timeout = f.lookup_reason == "i/o timeout";
      reason = fmt::format("proxyconnect tcp: dial tcp: lookup {}: {}", f.proxy_host, f.lookup_reason);
      break;
    case CURLE_COULDNT_CONNECT:
      // From libcurl 8 a proxy's refusal of CONNECT ends here too.
      if (tunnelRefused(f)) {
        reason = tunnelRefusal(f);
        break;
      }
      // Named after one address, whatever the number tried: each of them
      // failed for itself. Without an error number from the system, the
      // words are libcurl's.
      reason = fmt::format("{}dial tcp {}: {}", f.via_proxy ? "proxyconnect " : "", f.peer,
                           sys_errno != 0 ? "connect: " + lowerStrerror(sys_errno) : curlText(f));
      break;
    case CURLE_OPERATION_TIMEDOUT:
      timeout = true;
      reason = timeoutReason(f);
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      reason = "tls: failed to verify certificate: " + verifyReason(f.verify_result, f.errbuf, f.host);
      break;
    case CURLE_SSL_CONNECT_ERROR:
      if (reset) sys_errno = ECONNRESET;
      if (sys_errno != 0) {
        reason =
            fmt::format("tls: handshake failed: read tcp {}: read: {}", f.peer, lowerStrerror(sys_errno));
      } else {
        reason = "tls: handshake failed: " + lowerTrim(f.errbuf);
      }
      break;
    case CURLE_SSL_CACERT_BADFILE:
      reason = "tls: cannot load the trusted certificates: " + lowerTrim(f.errbuf);
      break;
    case CURLE_GOT_NOTHING:
      if (reset) {
        sys_errno = ECONNRESET;
        reason = fmt::format("read tcp {}: read: {}", f.peer, lowerStrerror(sys_errno));
      } else if (f.http2) {
        // libcurl ends an HTTP/2 session this way when what the server sent
        // could not be read as HTTP/2 frames.
        reason =
            "http2: the session ended in a protocol error before a response (such as an answer in "
            "HTTP/1.1 after agreeing on h2 by ALPN)";
      } else {
        reason = "EOF (the server closed the connection without a response)";
      }
      break;
    case CURLE_SEND_ERROR:
      if (reset) sys_errno = ECONNRESET;
      if (sys_errno != 0) {
        reason = fmt::format("write tcp {}: write: {}", f.peer, lowerStrerror(sys_errno));
      } else if (!lowerTrim(f.errbuf).empty()) {
        reason = "write: " + lowerTrim(f.errbuf);
      } else if (f.http2) {
        reason =
            "write: http2: the session ended in a protocol error (such as a flood of SETTINGS or PING "
            "frames from the server)";
      } else {
        reason = "write: " + curlText(f);
      }
      break;
    case CURLE_RECV_ERROR:
      if (tunnelRefused(f)) {
        reason = tunnelRefusal(f);
        sys_errno = 0;
        break;
      }
      if (reset) sys_errno = ECONNRESET;
      if (sys_errno != 0) {
        reason = fmt::format("read tcp {}: read: {}", f.peer, lowerStrerror(sys_errno));
      } else if (f.via_proxy && f.errbuf.find("CONNECT") != std::string::npos) {
        reason = "proxyconnect: " + lowerTrim(f.errbuf);
      } else {
        reason = "read: " + curlText(f);
      }
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      reason = "context canceled";
      break;
    case CURLE_OUT_OF_MEMORY:
      // libcurl refuses a header line longer than its limit this way.
      if (f.head_started) {
        reason = fmt::format("server response headers exceeded {} bytes; aborted", CURL_MAX_HTTP_HEADER);
      } else {
        reason = curlText(f);
      }
      break;
    default:
      reason = curlText(f);
      if (sys_errno != 0) reason += ": " + lowerStrerror(sys_errno);
      break;
  }
  core::Error inner = core::Error::Network(reason, sys_errno, timeout);
  return core::Error::WrapNetwork(fmt::format("{}: {}", f.request, reason), inner, sys_errno, timeout);
}

namespace {

// Whether `c` may appear in a header name (an HTTP token character).
bool tokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

core::Error CheckHeaders(const std::string& request, const Headers& headers) {
  auto refuse = [&](const std::string& reason) {
    return core::Error::Wrap(fmt::format("{}: refusing to send the request: {}", request, reason),
                             core::Error::New(reason));
  };
  for (const auto& [name, value] : headers.All()) {
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return c != '\0' && tokenChar(static_cast<unsigned char>(c));
    });
    if (!name_ok) return refuse("invalid header name");
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return refuse(fmt::format("the value of header \"{}\" holds a CR, LF or NUL character", name));
    }
  }
  return core::Error();
}

std::string RedactUserInfo(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + url.substr(start + at + 1);
}

std::string StripUserInfo(const std::string& url) {
  if (RedactUserInfo(url) == url) return url;
  globalInit();
  URLHandle u;
  if (u.Set(url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  u.DropUserInfo();
  std::string out = u.Part(CURLUPART_URL);
  return out.empty() ? url : out;
}

core::Error CheckProxyURL(const std::string& request, const std::string& proxy) {
  if (proxy.empty()) return core::Error();
  globalInit();
  const std::string shown = RedactUserInfo(proxy);
  auto invalid = [&](const std::string& why) {
    const std::string reason = fmt::format("invalid proxy URL {}: {}", shown, why);
    return core::Error::WrapNetwork(fmt::format("{}: {}", request, reason), core::Error::Network(reason));
  };
  URLHandle u;
  CURLUcode rc = u.Set(proxy, CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_PORT_NUMBER) {
    const auto start = shown.find("://") == std::string::npos ? 0 : shown.find("://") + 3;
    const std::string authority = shown.substr(start, shown.find_first_of("/?#", start) - start);
    const auto colon = authority.rfind(':');
    const std::string port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    return invalid(digits ? "port out of range" : "invalid port");
  }
  if (rc != CURLUE_OK) return invalid(core::ToLower(curl_url_strerror(rc)));
  const std::string scheme = core::ToLower(u.Part(CURLUPART_SCHEME));
  static const std::array<const char*, 6> kSchemes = {"http",    "https",  "socks4",
                                                      "socks4a", "socks5", "socks5h"};
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) {
    return invalid(fmt::format("unsupported proxy scheme \"{}\"", scheme));
  }
  if (u.Part(CURLUPART_HOST).empty()) return invalid("no host");
  return core::Error();
}

}  // namespace internal

namespace {

// ---- one exchange -------------------------------------------------------

struct Exchange {
  // What to do with the body of the final response.
  bool read_body = false;
  bool follow = false;  // whether a redirect response will be followed
  bool shared = false;

  // Filled while the transfer runs.
  HTTPResponse resp;
  bool head_done = false;
  bool stop_body = false;  // aborted on purpose after the head
  bool oversize = false;
  // An unwanted short body is let in for connection reuse only while it
  // comes promptly; one that trickles is cut off at this point.
  bool draining = false;
  Clock::time_point drain_until{};
  long content_length = -1;
  Context ctx;

  static size_t onHeader(char* data, size_t size, size_t n, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    const size_t len = size * n;
    std::string line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: a 1xx, a redirect hop or the final response.
      x->resp.Header = Headers();
      x->content_length = -1;
      auto sp = line.find(' ');
      x->resp.Proto = line.substr(0, sp);
      if (x->resp.Proto == "HTTP/2") x->resp.Proto = "HTTP/2.0";
      x->resp.StatusCode = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
      return len;
    }
    if (line.empty()) {
      if (x->resp.StatusCode >= 200) {
        x->head_done = true;
        if (!x->wantBody()) {
          // The body is not wanted. Let a short, complete body arrive so
          // that the connection can be reused; otherwise close it now.
          const bool tiny = x->content_length == 0 || x->resp.StatusCode == 204 || x->resp.StatusCode == 304;
          const bool drain = x->shared && x->content_length > 0 && x->content_length <= 64 * 1024;
          if (!tiny && !drain) {
            x->stop_body = true;
            return 0;
          }
          x->draining = drain;
          x->drain_until = Clock::now() + kDrainGrace;
        }
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = core::TrimSpace(line.substr(0, colon));
      std::string value = core::TrimSpace(line.substr(colon + 1));
      if (iequals(name, "Content-Length")) x->content_length = std::atol(value.c_str());
      x->resp.Header.Add(name, value);
    }
    return len;
  }

  bool isRedirect() const {
    const int s = resp.StatusCode;
    return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && resp.Header.Has("Location");
  }
  bool wantBody() const { return read_body && !(follow && isRedirect()); }

  // Marks the transfer as stopped on purpose once draining overruns.
  bool drainTooLong() {
    if (!draining || Clock::now() < drain_until) return false;
    stop_body = true;
    return true;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    const size_t len = size * n;
    if (!x->wantBody()) {  // drained and dropped
      if (x->drainTooLong()) return 0;
      return len;
    }
    if (x->resp.Body.size() + len > kMaxResponseBody) {
      x->oversize = true;
      return 0;
    }
    x->resp.Body.append(data, len);
    return len;
  }

  // Notes the address of every connection attempt, so that a failure to
  // connect can name it even when libcurl kept none.
  std::string last_ip;
  long last_port = 0;
  std::vector<std::string> tried;      // each address a connection was attempted to
  int failed_addresses = 0;            // attempts that failed without connecting
  std::vector<curl_socket_t> sockets;  // opened by this transfer, not yet closed
  // What the sockets of this transfer showed when they were closed.
  bool socket_connected = false;
  bool socket_reset = false;
  bool alpn_h2 = false;  // a TLS handshake of this transfer agreed on HTTP/2
  int tls_alert = -1;    // a fatal alert the server sent (-1: none)

  // libcurl is about to look a name up for a new connection: stop it there
  // when the lookup is to be made by the caller instead.
  bool stop_at_lookup = false;
  bool stopped_at_lookup = false;
  static int onResolverStart(void*, void*, void* userp) {
    auto* x = static_cast<Exchange*>(userp);
    if (!x->stop_at_lookup) return 0;
    x->stopped_at_lookup = true;
    return 1;
  }

  static curl_socket_t onOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(userp);
    if (purpose == CURLSOCKTYPE_IPCXN) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (addr->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        x->last_port = ntohs(in->sin_port);
      } else if (addr->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        x->last_port = ntohs(in6->sin6_port);
      }
      x->last_ip = buf;
      const std::string tried = hostPort(buf, x->last_port);
      if (std::find(x->tried.begin(), x->tried.end(), tried) == x->tried.end()) x->tried.push_back(tried);
    }
    const curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd != CURL_SOCKET_BAD) x->sockets.push_back(fd);
    return fd;
  }

  // A pooled connection may be closed during a later transfer, or at exit,
  // so the close callback cannot hold on to the transfer that opened it:
  // it looks at the transfer running on this thread, if that one opened
  // the socket.
  static thread_local Exchange* running;

  // Notes the socket's TCP state before it is closed: whether it was ever
  // connected, and whether the peer reset it. libcurl's error number may by
  // then come from a later operation (its attempt to close TLS cleanly on a
  // reset connection fails with EPIPE), and it reports some resets as an
  // empty reply. A socket that moved data and is now CLOSE although this side
  // never closed it was reset by the peer; when that reset only answered
  // bytes sent after the peer had closed (TLS's close alert), some of the
  // bytes sent were never acknowledged, and this is not counted as a reset.
  static int onCloseSocket(void*, curl_socket_t fd) {
    Exchange* x = running;
    if (x != nullptr) {
      auto it = std::find(x->sockets.begin(), x->sockets.end(), fd);
      if (it != x->sockets.end()) {
        x->sockets.erase(it);
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
          constexpr int kSynSent = 2, kSynRecv = 3, kClose = 7;
          const int state = info.tcpi_state;
          const bool data_moved = info.tcpi_bytes_acked > 0 || info.tcpi_bytes_received > 0;
          if (state == kClose) {
            if (data_moved) {
              x->socket_connected = true;
              if (info.tcpi_bytes_sent - info.tcpi_bytes_retrans <= info.tcpi_bytes_acked)
                x->socket_reset = true;
            } else {
              ++x->failed_addresses;  // refused or unreachable
            }
          } else if (state != kSynSent && state != kSynRecv) {
            x->socket_connected = true;
          }
        }
      }
    }
    return close(fd);
  }

  // The tool's own limit: libcurl does not check its time-outs in every
  // state (a proxy's answer to CONNECT is read without them).
  bool has_deadline = false;
  Clock::time_point deadline{};
  bool deadline_hit = false;

  static int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(userp);
    if (x->has_deadline && Clock::now() >= x->deadline) {
      x->deadline_hit = true;
      return 1;
    }
    return x->ctx.Cancelled() || x->drainTooLong() ? 1 : 0;
  }
};

thread_local Exchange* Exchange::running = nullptr;

// Notes a TLS handshake that agreed on HTTP/2. libcurl reports the HTTP
// version only once a response has begun, so a session that fails before
// that would not otherwise be known as one.
// Also notes a fatal alert that the server sent, which names why it ended
// the session better than the reset that may follow it.
void onTLSInfo(const SSL* ssl, int where, int ret) {
  if (Exchange::running == nullptr) return;
  constexpr int kFatal = 2;
  if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (ret >> 8) == kFatal) {
    Exchange::running->tls_alert = ret & 0xff;
    return;
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  if (len == 2 && std::memcmp(proto, "h2", 2) == 0) Exchange::running->alpn_h2 = true;
}

void watchALPN(void* ssl_ctx) { SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(ssl_ctx), &onTLSInfo); }

// Marks the transfer running on this thread for the close callback.
class RunningExchange {
 public:
  explicit RunningExchange(Exchange* x) : prev_(Exchange::running) { Exchange::running = x; }
  ~RunningExchange() { Exchange::running = prev_; }
  RunningExchange(const RunningExchange&) = delete;
  RunningExchange& operator=(const RunningExchange&) = delete;

 private:
  Exchange* prev_;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

const char* methodWord(const std::string& method) {
  // The request is named the way the method reads in prose: "Get".
  if (method == "GET") return "Get";
  if (method == "HEAD") return "Head";
  if (method == "POST") return "Post";
  return nullptr;
}

std::string requestName(const std::string& method, const std::string& url) {
  const char* word = methodWord(method);
  std::string m = word ? word : method;
  return fmt::format("{} \"{}\"", m, url);
}

struct HopOutcome {
  core::Error err;
  bool arrived = false;  // the response head arrived
};

}  // namespace

// ---- Headers ------------------------------------------------------------

void Headers::Set(const std::string& name, const std::string& value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(const std::string& name, const std::string& value) { items_.emplace_back(name, value); }

void Headers::Del(const std::string& name) {
  items_.erase(
      std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return iequals(kv.first, name); }),
      items_.end());
}

std::string Headers::Get(const std::string& name) const {
  for (const auto& kv : items_) {
    if (iequals(kv.first, name)) return kv.second;
  }
  return "";
}

bool Headers::Has(const std::string& name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

// ---- requests -----------------------------------------------------------

std::pair<HTTPRequest, core::Error> NewRequest(const Context& ctx, const std::string& method,
                                               const std::string& url) {
  HTTPRequest r;
  r.Method = method;
  r.URL = url;
  r.Ctx = ctx;
  // A URL without a scheme builds; sending it fails (unsupported scheme).
  if (hasScheme(url)) {
    URLParts parts;
    std::string why;
    if (!splitURL(url, &parts, &why)) {
      return {HTTPRequest(),
              core::Error::Network(fmt::format("parse \"{}\": {}", internal::RedactUserInfo(url), why))};
    }
  }
  return {r, core::Error()};
}

HTTPClient HTTPClient::Shared(std::chrono::milliseconds timeout) {
  HTTPClientOptions o;
  o.Setup = ClientSetup::kShared;
  o.Timeout = timeout;
  o.FollowRedirects = true;
  o.MaxRedirects = 10;
  return HTTPClient(o);
}

HTTPClient HTTPClient::Fresh(std::chrono::milliseconds timeout, bool follow_redirects) {
  HTTPClientOptions o;
  o.Setup = ClientSetup::kFresh;
  o.Timeout = timeout;
  o.FollowRedirects = follow_redirects;
  o.MaxRedirects = 0;
  return HTTPClient(o);
}

namespace {

// The facts of a transfer that ended without success, read from libcurl
// and from what the callbacks saw.
internal::TransferFacts transferFacts(CURL* h, CURLcode rc, const char* errbuf, const Exchange& x,
                                      const std::string& name, const std::string& scheme,
                                      const URLParts& parts, const std::string& proxy) {
  internal::TransferFacts f;
  f.request = name;
  f.curl_code = rc;
  f.errbuf = errbuf;
  f.scheme = scheme;
  f.host = parts.host;
  f.head_arrived = x.head_done;
  f.oversize = x.oversize;
  f.deadline_hit = x.deadline_hit;

  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  f.sys_errno = static_cast<int>(os_errno);
  char* ip_c = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip_c);
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  std::string ip = ip_c ? ip_c : "";
  const bool picked_connection = !ip.empty();
  if (ip.empty() && !x.last_ip.empty()) {
    ip = x.last_ip;
    port = x.last_port;
  }
  f.peer = ip.empty() ? hostPort(parts.host, parts.port) : hostPort(ip, port ? port : parts.port);

  if (!proxy.empty()) {
    URLParts pp;
    splitURL(proxy, &pp, nullptr);
    f.via_proxy = true;
    f.proxy_host = pp.host;
    f.target = hostPort(pp.host, pp.port);
  } else {
    f.target = hostPort(parts.host, parts.port);
  }

  curl_off_t connect_us = 0, appconnect_us = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appconnect_us);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  long verify = 0;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);

  f.reused = connects == 0 && picked_connection && x.tried.empty();
  // libcurl here sets the connect time only once TLS too is up, so the
  // socket's own state tells whether TCP was connected.
  f.tls_connected = appconnect_us > 0;
  f.tcp_connected = x.socket_connected || connect_us > 0 || f.tls_connected || f.reused;
  f.peer_reset = x.socket_reset;
  f.connect_code = static_cast<int>(connect_code);
  f.addresses_tried = static_cast<int>(x.tried.size());
  f.addresses_failed = x.failed_addresses;
  f.http2 = version == CURL_HTTP_VERSION_2_0 || x.alpn_h2;
  f.tls_alert = x.tls_alert;
  f.head_started = !x.head_done && x.resp.StatusCode != 0;
  f.verify_result = verify;
  return f;
}

// One request/response without following redirects.
HopOutcome runHop(const HTTPClientOptions& opts, const std::string& method, const std::string& url_in,
                  const Headers& headers, Exchange& x, Clock::time_point deadline, bool has_deadline) {
  HopOutcome out;
  // User information in a URL is never sent (libcurl would turn it into a
  // Basic Authorization header), nor shown.
  const std::string url = internal::StripUserInfo(url_in);
  const std::string name = requestName(method, url);
  const std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    out.err = core::Error::Network(fmt::format("{}: unsupported protocol scheme \"{}\"", name, scheme));
    return out;
  }
  URLParts parts;
  std::string why;
  if (!splitURL(url, &parts, &why)) {
    out.err = core::Error::Network(fmt::format("{}: {}", name, why));
    return out;
  }
  // Every request passes here: a header that could end its line early is
  // refused before anything is sent.
  if (core::Error refused = internal::CheckHeaders(name, headers)) {
    out.err = refused;
    return out;
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  TrustUse trust{CurrentTrustSources(), {}, &watchALPN};
  if (core::Error no_store = UseSharedTrustStore(h, &trust)) {
    out.err = core::Error::WrapPrefix(name, no_store);
    return out;
  }

  std::string proxy;
  if (opts.Setup == ClientSetup::kShared) {
    curl_easy_setopt(h, CURLOPT_SHARE, SharedPool::Get().handle(trust.sources));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    proxy = ProxyForURL(url);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (core::Error bad_proxy = internal::CheckProxyURL(name, proxy)) {
    out.err = bad_proxy;
    return out;
  }
  // The proxy is always chosen here: libcurl's own reading of the
  // environment is switched off.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  std::unique_ptr<curl_slist, SlistDeleter> list;
  bool has_accept = false;
  for (const auto& [k, v] : headers.All()) {
    if (iequals(k, "Accept")) has_accept = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list.reset(curl_slist_append(list.release(), line.c_str()));
  }
  if (!has_accept) list.reset(curl_slist_append(list.release(), "Accept:"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  // libcurl counts its limits from the start of each run of the transfer.
  auto setLimits = [&] {
    if (!has_deadline) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 1) left = 1;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
    x.has_deadline = true;
    x.deadline = deadline;
  };
  setLimits();
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Exchange::onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &Exchange::onResolverStart);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &x);

  // The names libcurl looks up for a new connection, in its order: the
  // proxy's, then the request's unless the proxy resolves it. libcurl is
  // stopped before each lookup, which is made here instead and handed to
  // it: so a lookup that fails gives its own reason, and one that runs out
  // of time is named as a lookup. A request that goes on a pooled
  // connection looks nothing up.
  std::vector<std::pair<std::string, int>> lookups;
  URLParts proxy_parts;
  if (!proxy.empty() && splitURL(proxy, &proxy_parts, nullptr)) {
    lookups.emplace_back(proxy_parts.host, proxyPort(proxy, proxy_parts.scheme));
  }
  if (proxy.empty() || proxy_parts.scheme == "socks4" || proxy_parts.scheme == "socks5") {
    lookups.emplace_back(parts.host, parts.port);
  }
  lookups.erase(
      std::remove_if(lookups.begin(), lookups.end(), [](const auto& l) { return !needsLookup(l.first); }),
      lookups.end());
  std::unique_ptr<curl_slist, SlistDeleter> answers;
  std::size_t next_lookup = 0;
  CURLcode rc;
  for (;;) {
    x.stop_at_lookup = next_lookup < lookups.size();
    x.stopped_at_lookup = false;
    {
      RunningExchange running(&x);
      rc = curl_easy_perform(h);
    }
    if (!x.stopped_at_lookup) break;
    const auto& [name_to_look_up, port] = lookups[next_lookup++];
    ConnectLookup found =
        LookupForConnect(name_to_look_up, has_deadline ? deadline : Clock::now() + std::chrono::hours(24));
    if (found.Addresses.empty()) {
      const bool of_proxy = !proxy.empty() && next_lookup == 1 && name_to_look_up == proxy_parts.host;
      const CURLcode failed = of_proxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST;
      internal::TransferFacts facts = transferFacts(h, failed, "", x, name, scheme, parts, proxy);
      facts.lookup_reason = found.Reason;
      if (!of_proxy) facts.host = name_to_look_up;
      out.err = internal::WordTransferFailure(facts);
      return out;
    }
    std::string entry = fmt::format("{}:{}:", name_to_look_up, port);
    for (std::size_t i = 0; i < found.Addresses.size(); ++i) entry += (i ? "," : "") + found.Addresses[i];
    answers.reset(curl_slist_append(answers.release(), entry.c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, answers.get());
    errbuf[0] = '\0';
    setLimits();
  }
  // The store's own reason in place of libcurl's note on the callback.
  if (rc == CURLE_SSL_CACERT_BADFILE && !trust.error.empty()) {
    std::snprintf(errbuf, sizeof errbuf, "%s", trust.error.c_str());
  }
  out.arrived = x.head_done;
  x.resp.URL = url;
  if (rc == CURLE_OK) return out;
  if (x.stop_body && !x.deadline_hit && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK)) {
    return out;
  }

  internal::TransferFacts facts = transferFacts(h, rc, errbuf, x, name, scheme, parts, proxy);
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) {
    // A lookup libcurl made itself: only its words are known.
    const std::string said = core::ToLower(core::TrimSpace(errbuf));
    facts.lookup_reason = said.empty() ? "could not resolve host" : said;
  }
  out.err = internal::WordTransferFailure(facts);
  return out;
}

std::pair<HTTPResponse, core::Error> doRequest(const HTTPClientOptions& opts, const HTTPRequest& req,
                                               bool read_body, bool* arrived) {
  globalInit();
  if (arrived) *arrived = false;
  bool has_deadline = opts.Timeout.count() > 0;
  Clock::time_point deadline = Clock::now() + opts.Timeout;
  if (auto d = req.Ctx.Deadline()) {
    deadline = has_deadline ? std::min(deadline, *d) : *d;
    has_deadline = true;
  }

  std::string url = internal::StripUserInfo(req.URL);
  Headers headers = req.Header;
  int redirects = 0;
  std::string plain_redirect;
  for (;;) {
    const std::string name = requestName(req.Method, url);
    if (req.Ctx.Cancelled()) return {HTTPResponse(), core::Error::Network(name + ": context canceled")};
    if (has_deadline && Clock::now() >= deadline) {
      return {HTTPResponse(),
              core::Error::Network(name + ": timeout awaiting response headers", 0, /*timeout=*/true)};
    }
    Exchange x;
    x.read_body = read_body;
    x.follow = opts.FollowRedirects;
    x.shared = opts.Setup == ClientSetup::kShared;
    x.ctx = req.Ctx;
    HopOutcome hop = runHop(opts, req.Method, url, headers, x, deadline, has_deadline);
    if (!hop.arrived) return {HTTPResponse(), hop.err};

    if (opts.FollowRedirects && x.isRedirect()) {
      if (opts.MaxRedirects > 0 && redirects >= opts.MaxRedirects) {
        return {HTTPResponse(),
                core::Error::Network(fmt::format("{}: stopped after {} redirects",
                                                 requestName(req.Method, url), opts.MaxRedirects))};
      }
      std::string next;
      if (!resolveLocation(url, x.resp.Header.Get("Location"), &next)) {
        return {HTTPResponse(),
                core::Error::Network(fmt::format("{}: failed to parse Location header \"{}\"", name,
                                                 internal::RedactUserInfo(x.resp.Header.Get("Location"))))};
      }
      URLParts from, to;
      splitURL(url, &from, nullptr);
      splitURL(next, &to, nullptr);
      if (!KeepAuthorizationOnRedirect(from.scheme, from.host, to.scheme, to.host)) {
        headers.Del("Authorization");
        headers.Del("Cookie");
      }
      url = internal::StripUserInfo(next);
      if (plain_redirect.empty() && from.scheme == "https" && to.scheme == "http") plain_redirect = url;
      ++redirects;
      continue;
    }
    if (arrived) *arrived = true;
    x.resp.PlainHTTPRedirect = plain_redirect;
    // Without a body to read, nothing after the head can fail the call.
    if (!read_body) return {std::move(x.resp), core::Error()};
    return {std::move(x.resp), hop.err};
  }
}

}  // namespace

std::pair<HTTPResponse, core::Error> HTTPClient::Do(const HTTPRequest& req) const {
  return doRequest(opts_, req, /*read_body=*/false, nullptr);
}

std::pair<HTTPResponse, core::Error> HTTPClient::DoAndRead(const HTTPRequest& req,
                                                           bool* response_arrived) const {
  return doRequest(opts_, req, /*read_body=*/true, response_arrived);
}

// ---- proxy selection ----------------------------------------------------

namespace {

bool parseIP(const std::string& text, unsigned char out[16], int* family) {
  if (inet_pton(AF_INET, text.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool inCIDR(const std::string& cidr, const std::string& host) {
  auto slash = cidr.find('/');
  unsigned char net[16] = {0}, ip[16] = {0};
  int nf = 0, hf = 0;
  if (!parseIP(cidr.substr(0, slash), net, &nf) || !parseIP(host, ip, &hf) || nf != hf) return false;
  const int max_bits = nf == AF_INET ? 32 : 128;
  char* end = nullptr;
  long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
  if (end == cidr.c_str() + slash + 1 || *end != '\0' || bits < 0 || bits > max_bits) return false;
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

bool NoProxyMatches(const std::string& no_proxy, const std::string& host_in, int port) {
  std::string host = core::ToLower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    std::string entry = core::ToLower(core::TrimSpace(
        no_proxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (inCIDR(entry, host)) return true;
      continue;
    }
    // An optional port: "name:port", "[v6]:port"; a bare IPv6 address has
    // several colons and no port.
    int entry_port = 0;
    std::string name = entry;
    if (!name.empty() && name.front() == '[') {
      auto close = name.find(']');
      if (close != std::string::npos) {
        if (close + 1 < name.size() && name[close + 1] == ':')
          entry_port = std::atoi(name.c_str() + close + 2);
        name = name.substr(1, close - 1);
      }
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
      auto colon = name.find(':');
      entry_port = std::atoi(name.c_str() + colon + 1);
      name = name.substr(0, colon);
    }
    if (entry_port != 0 && entry_port != port) continue;
    unsigned char buf[16];
    int fam = 0;
    if (parseIP(name, buf, &fam)) {
      unsigned char hb[16];
      int hfam = 0;
      if (parseIP(host, hb, &hfam) && hfam == fam && std::memcmp(buf, hb, fam == AF_INET ? 4 : 16) == 0)
        return true;
      continue;
    }
    if (name.rfind("*.", 0) == 0) name = name.substr(1);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) continue;
    if (name.front() == '.') {
      // ".example.test" matches the subdomains only.
      if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0)
        return true;
      continue;
    }
    if (host == name) return true;
    if (host.size() > name.size() + 1 && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string ProxyForURL(const std::string& url, const std::function<const char*(const char*)>& getenv_fn) {
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto any = [&](const char* upper, const char* lower) {
    std::string v = env(upper);
    return v.empty() ? env(lower) : v;
  };
  URLParts parts;
  if (!splitURL(url, &parts, nullptr)) return "";
  std::string proxy;
  if (parts.scheme == "https") {
    proxy = any("HTTPS_PROXY", "https_proxy");
  } else if (parts.scheme == "http") {
    proxy = any("HTTP_PROXY", "http_proxy");
  }
  proxy = core::TrimSpace(proxy);
  if (proxy.empty()) return "";
  if (NoProxyMatches(any("NO_PROXY", "no_proxy"), parts.host, parts.port)) return "";
  if (!hasScheme(proxy)) proxy = "http://" + proxy;
  return proxy;
}

bool KeepAuthorizationOnRedirect(const std::string& from_scheme, const std::string& from_host,
                                 const std::string& to_scheme, const std::string& to_host) {
  // Credentials never follow a redirect from https down to plain http.
  if (core::ToLower(from_scheme) == "https" && core::ToLower(to_scheme) != "https") return false;
  const std::string from = core::ToLower(from_host), to = core::ToLower(to_host);
  if (from == to) return true;
  return to.size() > from.size() + 1 && to.compare(to.size() - from.size(), from.size(), from) == 0 &&
         to[to.size() - from.size() - 1] == '.';
}

}  // namespace vantrel::actions
