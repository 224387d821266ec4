#include "diagnosis/actions/http/http_exchange.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>

#include "diagnosis/actions/http/http_proxy.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions::internal {

namespace {

// How long an unwanted short body may take to arrive (see Exchange).
constexpr std::chrono::milliseconds kDrainGrace{1000};

// A whole number that is all of `text`, within [lo, hi]; none otherwise.
std::optional<long long> wholeNumber(std::string_view text, long long lo, long long hi) {
  long long v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

thread_local Exchange* Exchange::running = nullptr;

// ---- the response --------------------------------------------------------

void Exchange::commitPending() {
  if (!pending) return;
  pending = false;
  if (core::EqualFold(pending_name, "Content-Length")) {
    content_length = wholeNumber(pending_value, 0, std::numeric_limits<long long>::max()).value_or(-1);
  }
  resp.Header.Add(pending_name, pending_value);
}

size_t Exchange::onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  x->answer_began = true;
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (core::HasPrefix(line, "HTTP/")) {
    // A new status line: a 1xx, a redirect hop or the final response.
    x->resp.Header = Headers();
    x->pending = false;
    x->content_length = -1;
    const auto sp = line.find(' ');
    x->resp.Proto = line.substr(0, sp);
    if (x->resp.Proto == "HTTP/2") x->resp.Proto = "HTTP/2.0";
    x->resp.StatusCode = 0;
    if (sp != std::string::npos) {
      const auto code_end = line.find(' ', sp + 1);
      const std::string_view code = std::string_view(line).substr(
          sp + 1, code_end == std::string::npos ? std::string::npos : code_end - sp - 1);
      x->resp.StatusCode = static_cast<int>(wholeNumber(code, 100, 999).value_or(0));
    }
    return len;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A folded line continues the field above it, joined with one blank.
    if (!x->pending) {
      if (x->head_done) return len;  // a trailer of the body: not read
      x->bad_head = "malformed response header: a continuation line with no field above it";
      return 0;
    }
    const std::string more = core::TrimSpace(line);
    if (!more.empty()) x->pending_value += (x->pending_value.empty() ? "" : " ") + more;
    return len;
  }
  x->commitPending();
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
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    x->pending = true;
    x->pending_name = core::TrimSpace(line.substr(0, colon));
    x->pending_value = core::TrimSpace(line.substr(colon + 1));
  }
  return len;
}

size_t Exchange::onBody(char* data, size_t size, size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const size_t len = size * n;
  x->answer_began = true;
  if (!x->wantBody()) {  // drained and dropped
    if (x->drainTooLong()) return 0;
    return len;
  }
  if (x->body_reader == nullptr) {
    x->body_reader = std::make_unique<BodyReader>(x->resp.Header.Get("Content-Encoding"), kMaxResponseBody);
  }
  if (!x->body_reader->Add(data, len, &x->resp.Body)) {
    x->oversize = x->body_reader->Oversize();
    return 0;
  }
  return len;
}

// ---- sockets -------------------------------------------------------------

int Exchange::onResolverStart(void*, void*, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  if (!x->stop_at_lookup) return 0;
  x->stopped_at_lookup = true;
  return 1;
}

curl_socket_t Exchange::onOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(userp);
  std::string address;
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
    address = JoinHostPort(buf, x->last_port);
    if (std::find(x->tried.begin(), x->tried.end(), address) == x->tried.end()) x->tried.push_back(address);
  }
  const curl_socket_t fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) x->sockets.emplace_back(fd, address);
  return fd;
}

// Notes the socket's TCP state before it is closed: whether it was ever
// connected, and whether the peer reset it. libcurl's (7.88) error number
// may by then come from a later operation (its attempt to close TLS cleanly
// on a reset connection fails with EPIPE), and it reports some resets as an
// empty reply. A socket that moved data and is now CLOSE although this side
// never closed it was reset by the peer; when that reset only answered
// bytes sent after the peer had closed (TLS's close alert), some of the
// bytes sent were never acknowledged, and this is not counted as a reset.
int Exchange::onCloseSocket(void*, curl_socket_t fd) {
  Exchange* x = running;
  if (x != nullptr) {
    auto it =
        std::find_if(x->sockets.begin(), x->sockets.end(), [fd](const auto& s) { return s.first == fd; });
    if (it != x->sockets.end()) {
      const std::string address = it->second;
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
            // libcurl (7.88) notes the attempt's error number before it
            // closes the attempt's socket, and each failure overwrites the
            // last: read now, it is this attempt's own.
            long attempt_errno = 0;
            if (x->easy != nullptr) curl_easy_getinfo(x->easy, CURLINFO_OS_ERRNO, &attempt_errno);
            if (attempt_errno != 0 && !address.empty()) {
              x->attempt_errors.emplace_back(address, static_cast<int>(attempt_errno));
            }
          }
        } else if (state != kSynSent && state != kSynRecv) {
          x->socket_connected = true;
        }
      }
    }
  }
  return close(fd);
}

int Exchange::onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(userp);
  if (x->has_deadline && Clock::now() >= x->deadline) {
    x->deadline_hit = true;
    return 1;
  }
  return x->ctx.Cancelled() || x->drainTooLong() ? 1 : 0;
}

// libcurl (7.88) tells of an HTTP/2 session only in its notes:
//   "Using Stream ID: 3 (easy handle 0x…)"
//   "recveived GOAWAY, error=0, last_stream=1" (sic; "received" is read too)
// Nothing else of what it notes is looked at, and nothing is kept.
int Exchange::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  if (type != CURLINFO_TEXT) return 0;
  auto* x = static_cast<Exchange*>(userp);
  const std::string_view text(data, size);
  // The digits that follow `key` in the note, if any.
  const auto number = [&text](std::string_view key) -> std::optional<long long> {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(at + key.size());
    return wholeNumber(rest.substr(0, rest.find_first_not_of("0123456789")), 0,
                       std::numeric_limits<std::int32_t>::max());
  };
  if (core::HasPrefix(text, "Using Stream ID: ")) {
    if (const auto id = number("Using Stream ID: ")) x->h2_stream = static_cast<long>(*id);
  } else if (text.find("GOAWAY") != std::string_view::npos) {
    if (const auto last = number("last_stream=")) {
      x->goaway = true;
      x->goaway_last_stream = static_cast<long>(*last);
    }
  }
  return 0;
}

void Exchange::attach(CURL* h) {
  easy = h;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Exchange::onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, &Exchange::onResolverStart);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, this);
  if (shared) {  // the setup that offers HTTP/2
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Exchange::onDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
}

// ---- one transfer per thread ---------------------------------------------

void ThreadRuleBroken(const char* rule) {
  core::Err() << "vantrel: internal error: " << rule << std::endl;
  std::abort();
}

RunningExchange::RunningExchange(Exchange* x) {
  if (Exchange::running != nullptr) {
    ThreadRuleBroken(
        "a second HTTP transfer started on a thread that is running one; the socket and TLS callbacks "
        "serve one transfer per thread");
  }
  Exchange::running = x;
}

// ---- TLS -------------------------------------------------------------------

namespace {

// Notes a TLS handshake that agreed on HTTP/2. libcurl (7.88) reports the
// HTTP version only once a response has begun, so a session that fails before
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

// Whether the certificate names a host in its subjectAltName: a DNS name or
// an IP address. Other kinds of names (e-mail, URI) name no host.
bool namesAHost(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    found = found || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The last Common Name of the certificate's subject, the one libcurl
// would compare with the host; "" when there is none.
std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return "";
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
  if (len < 0) return "";
  std::string cn(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return cn;
}

// Verifies the chain as OpenSSL does, then refuses a certificate that names
// its host only in the Common Name. The refusal is a failed verification
// (X509_V_ERR_APPLICATION_VERIFICATION, which nothing else here sets), so
// the handshake ends before anything is sent.
int verifyCertificate(X509_STORE_CTX* ctx, void*) {
  const int ok = X509_verify_cert(ctx);
  if (ok <= 0) return ok;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr || namesAHost(leaf)) return ok;
  X509_STORE_CTX_set_error_depth(ctx, 0);
  X509_STORE_CTX_set_current_cert(ctx, leaf);
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  if (Exchange::running != nullptr) {
    Exchange::running->leaf_without_san = true;
    Exchange::running->leaf_common_name = commonName(leaf);
  }
  return 0;
}

}  // namespace

void WatchTLS(void* ssl_ctx) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_cert_verify_callback(ctx, &verifyCertificate, nullptr);
  SSL_CTX_set_info_callback(ctx, &onTLSInfo);
}

// ---- the facts of a failed transfer ---------------------------------------

namespace {

// Where the transfer went: the address of its last connection attempt, and
// the name whose addresses were tried. Returns whether libcurl had picked a
// connection.
bool notePeer(CURL* h, const Exchange& x, const URLParts& parts, const std::string& proxy, TransferFacts* f) {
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
  f->peer = ip.empty() ? JoinHostPort(parts.host, parts.port) : JoinHostPort(ip, port ? port : parts.port);

  if (!proxy.empty()) {
    URLParts pp;
    SplitURL(proxy, &pp, nullptr);
    f->via_proxy = true;
    f->proxy_host = pp.host;
    f->proxy_tls = pp.scheme == "https";
    f->target = JoinHostPort(pp.host, ProxyPort(proxy, pp.scheme));
  } else {
    f->target = JoinHostPort(parts.host, parts.port);
  }
  return picked_connection;
}

// How far the connection got, and what it spoke.
void noteConnection(CURL* h, const Exchange& x, bool picked_connection, TransferFacts* f) {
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
  long proxy_verify = 0;
  curl_easy_getinfo(h, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy_verify);

  f->reused = connects == 0 && picked_connection && x.tried.empty();
  // libcurl (7.88) here sets the connect time only once TLS too is up, so
  // the socket's own state tells whether TCP was connected.
  f->tls_connected = appconnect_us > 0;
  f->tcp_connected = x.socket_connected || connect_us > 0 || f->tls_connected || f->reused;
  f->peer_reset = x.socket_reset;
  f->connect_code = static_cast<int>(connect_code);
  f->addresses_tried = static_cast<int>(x.tried.size());
  f->addresses_failed = x.failed_addresses;
  for (const std::string& address : x.tried) {
    for (const auto& [failed, sys_errno] : x.attempt_errors) {
      if (failed == address) f->failed_attempts.push_back({address, sys_errno});
    }
  }
  f->http2 = version == CURL_HTTP_VERSION_2_0 || x.alpn_h2;
  f->tls_alert = x.tls_alert;
  f->leaf_without_san = x.leaf_without_san;
  f->leaf_common_name = x.leaf_common_name;
  f->goaway_unanswered = x.goaway && !x.answer_began;
  f->verify_result = verify;
  f->proxy_verify_result = proxy_verify;
}

}  // namespace

TransferFacts ReadTransferFacts(CURL* h, CURLcode rc, const char* errbuf, const Exchange& x,
                                const std::string& name, const std::string& scheme, const URLParts& parts,
                                const std::string& proxy) {
  TransferFacts f;
  f.request = name;
  f.curl_code = rc;
  f.errbuf = errbuf;
  f.scheme = scheme;
  f.host = parts.host;
  f.head_arrived = x.head_done;
  f.oversize = x.oversize;
  f.content_encoding = x.resp.Header.Get("Content-Encoding");
  f.undecodable = x.undecodable();
  f.deadline_hit = x.deadline_hit;
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  f.sys_errno = static_cast<int>(os_errno);
  const bool picked_connection = notePeer(h, x, parts, proxy, &f);
  noteConnection(h, x, picked_connection, &f);
  f.head_started = !x.head_done && x.resp.StatusCode != 0;
  return f;
}

}  // namespace vantrel::actions::internal
