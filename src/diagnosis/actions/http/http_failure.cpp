#include "diagnosis/actions/http/http_failure.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "diagnosis/core/strings.h"

namespace vantrel::actions::internal {

namespace {

std::string lowerTrim(const std::string& s) { return core::ToLower(core::TrimSpace(s)); }

// libcurl's own text for a code, for when its error buffer is empty.
std::string curlText(const TransferFacts& f) {
  return f.errbuf.empty() ? lowerTrim(curl_easy_strerror(static_cast<CURLcode>(f.curl_code)))
                          : lowerTrim(f.errbuf);
}

// ---- certificates ------------------------------------------------------

// The text after "SSL certificate problem: " in libcurl's error buffer,
// which is OpenSSL's verify result.
std::string verifyProblem(const std::string& errbuf) {
  static const std::string kPrefix = "SSL certificate problem: ";
  auto pos = errbuf.find(kPrefix);
  if (pos == std::string::npos) return "";
  return lowerTrim(errbuf.substr(pos + kPrefix.size()));
}

// Whether a Common Name names `host`, as libcurl compares them: the same
// name without case, or a wildcard "*.rest" for one label before "rest".
bool commonNameNames(const std::string& cn, const std::string& host) {
  if (core::EqualFold(cn, host)) return true;
  const auto dot = host.find('.');
  return core::HasPrefix(cn, "*.") && dot != std::string::npos && dot > 0 &&
         core::EqualFold(cn.substr(1), host.substr(dot));
}

std::string verifyReason(const TransferFacts& f, long verify_result, const std::string& host) {
  const std::string& errbuf = f.errbuf;
  const std::string no_name = fmt::format("certificate is not valid for {} (no subject name matches)", host);
  // Refused here, as the clients that pull refuse it (see WatchTLS).
  if (verify_result == X509_V_ERR_APPLICATION_VERIFICATION) {
    if (f.leaf_without_san && commonNameNames(f.leaf_common_name, host)) {
      return fmt::format("certificate names {} only in its Common Name and has no subjectAltName", host);
    }
    return fmt::format("certificate is not valid for {} (no subject name matches; it has no subjectAltName)",
                       host);
  }
  // libcurl (7.88) checks the name itself after OpenSSL accepted the chain.
  if (errbuf.find("subject name") != std::string::npos ||
      errbuf.find("target host name") != std::string::npos) {
    return no_name;
  }
  switch (verify_result) {
    case X509_V_OK:  // the chain verified; the name did not
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return no_name;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate is not yet valid";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate has expired";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: {
      std::string detail = verifyProblem(errbuf);
      return detail.empty() ? "certificate signed by unknown authority"
                            : "certificate signed by unknown authority (" + detail + ")";
    }
    default: {
      std::string detail = verifyProblem(errbuf);
      if (!detail.empty()) return detail;
      return errbuf.empty() ? fmt::format("verify result {}", verify_result) : lowerTrim(errbuf);
    }
  }
}

// ---- connections and time-outs -------------------------------------------

// The error number of the failed attempt to `address`, or 0 when none is
// known.
int attemptErrno(const TransferFacts& f, const std::string& address) {
  for (const auto& a : f.failed_attempts) {
    if (a.address == address) return a.sys_errno;
  }
  return 0;
}

std::string connectError(int sys_errno) { return "connect: " + core::ToLower(core::ErrnoText(sys_errno)); }

// The failed attempts to the addresses other than the one a message names,
// each with its own error, for the end of that message: " (also tried
// [2001:db8::1]:443: connect: no route to host)"; "" when there are none.
std::string otherAttempts(const TransferFacts& f, const std::string& named) {
  constexpr std::size_t kShown = 4;
  std::vector<std::string> others;
  for (const auto& a : f.failed_attempts) {
    if (a.address != named) others.push_back(a.address + ": " + connectError(a.sys_errno));
  }
  if (others.empty()) return "";
  std::string text = " (also tried ";
  for (std::size_t i = 0; i < others.size() && i < kShown; ++i) text += (i ? "; " : "") + others[i];
  if (others.size() > kShown) text += fmt::format("; and {} more", others.size() - kShown);
  return text + ")";
}

// A connection that was not up in time, named after the last address
// tried. When other addresses had failed before it, the budget went on
// all of them, and the text says so.
std::string dialFailure(const TransferFacts& f, const std::string& last) {
  const std::string via = f.via_proxy ? "proxyconnect " : "";
  if (f.addresses_tried > 1 && f.addresses_failed > 0) {
    return fmt::format("{}dial tcp {}: the connection attempts to its {} addresses failed; the last: {}{}",
                       via, f.target, f.addresses_tried, last, otherAttempts(f, f.peer));
  }
  return via + last + otherAttempts(f, f.peer);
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

// A body that its Content-Encoding does not decode, or in an encoding that
// was not asked for: the server's answer is broken, the network is not at
// fault.
core::Error undecodableBody(const TransferFacts& f, const std::string& why) {
  return core::Error::New(
      fmt::format("cannot decode the response body (Content-Encoding: {}): {}", f.content_encoding, why));
}

// The failure of a transfer whose response head had arrived.
core::Error bodyFailure(const TransferFacts& f) {
  if (f.oversize) return core::Error::New("response body exceeds 4 MiB");
  if (!f.undecodable.empty()) return undecodableBody(f, f.undecodable);
  if (f.curl_code == CURLE_OPERATION_TIMEDOUT || f.deadline_hit) {
    return core::Error::Network("timeout reading response body", 0, true);
  }
  if (f.curl_code == CURLE_ABORTED_BY_CALLBACK) return core::Error::Network("context canceled");
  if (f.curl_code == CURLE_BAD_CONTENT_ENCODING) return undecodableBody(f, curlText(f));
  int e = f.sys_errno;
  if (f.peer_reset && e == EPIPE) e = ECONNRESET;
  if (e != 0) {
    return core::Error::Network(
        fmt::format("read tcp {}: read: {}", f.peer, core::ToLower(core::ErrnoText(e))), e);
  }
  const std::string text = fmt::format("unexpected end of response body ({})", curlText(f));
  // The peer ended the body early and cleanly: no socket operation failed
  // and nothing timed out, so this is not a network error.
  if (f.curl_code == CURLE_PARTIAL_FILE) return core::Error::New(text);
  return core::Error::Network(text);
}

// ---- failures before the response head ----------------------------------

// The reason of a failure before the response head, with the system error
// number and the time-out mark that go with it.
struct Wording {
  std::string reason;
  int sys_errno = 0;
  bool timeout = false;
};

void wordLookup(const TransferFacts& f, CURLcode code, Wording* w) {
  w->timeout = f.lookup_reason == "i/o timeout";
  w->reason = code == CURLE_COULDNT_RESOLVE_PROXY
                  ? fmt::format("proxyconnect tcp: dial tcp: lookup {}: {}", f.proxy_host, f.lookup_reason)
                  : fmt::format("dial tcp: lookup {}: {}", f.host, f.lookup_reason);
}

void wordConnect(const TransferFacts& f, Wording* w) {
  // From libcurl 8 a proxy's refusal of CONNECT ends here too.
  if (tunnelRefused(f)) {
    w->reason = tunnelRefusal(f);
    return;
  }
  // Named after one address, with that attempt's own error (libcurl's
  // error number is the last failure's, which may be another address's);
  // the other attempts follow, each with its own. Without an error number
  // from the system, the words are libcurl's.
  if (const int own = attemptErrno(f, f.peer); own != 0) w->sys_errno = own;
  w->reason =
      fmt::format("{}dial tcp {}: {}{}", f.via_proxy ? "proxyconnect " : "", f.peer,
                  w->sys_errno != 0 ? connectError(w->sys_errno) : curlText(f), otherAttempts(f, f.peer));
}

void wordHandshake(const TransferFacts& f, bool reset, Wording* w) {
  if (reset) w->sys_errno = ECONNRESET;
  if (w->sys_errno != 0) {
    w->reason = fmt::format("tls: handshake failed: read tcp {}: read: {}", f.peer,
                            core::ToLower(core::ErrnoText(w->sys_errno)));
  } else {
    w->reason = "tls: handshake failed: " + lowerTrim(f.errbuf);
  }
}

void wordNothing(const TransferFacts& f, bool reset, Wording* w) {
  if (reset) {
    w->sys_errno = ECONNRESET;
    w->reason = fmt::format("read tcp {}: read: {}", f.peer, core::ToLower(core::ErrnoText(w->sys_errno)));
  } else if (f.http2) {
    // libcurl (7.88) ends an HTTP/2 session this way when what the server
    // sent could not be read as HTTP/2 frames.
    w->reason =
        "http2: the session ended in a protocol error before a response (such as an answer in "
        "HTTP/1.1 after agreeing on h2 by ALPN)";
  } else {
    w->reason = "EOF (the server closed the connection without a response)";
  }
}

void wordSend(const TransferFacts& f, bool reset, Wording* w) {
  if (reset) w->sys_errno = ECONNRESET;
  if (w->sys_errno != 0) {
    w->reason = fmt::format("write tcp {}: write: {}", f.peer, core::ToLower(core::ErrnoText(w->sys_errno)));
  } else if (!lowerTrim(f.errbuf).empty()) {
    w->reason = "write: " + lowerTrim(f.errbuf);
  } else if (f.http2) {
    w->reason =
        "write: http2: the session ended in a protocol error (such as a flood of SETTINGS or PING "
        "frames from the server)";
  } else {
    w->reason = "write: " + curlText(f);
  }
}

void wordReceive(const TransferFacts& f, bool reset, Wording* w) {
  if (tunnelRefused(f)) {
    w->reason = tunnelRefusal(f);
    w->sys_errno = 0;
    return;
  }
  if (reset) w->sys_errno = ECONNRESET;
  if (w->sys_errno != 0) {
    w->reason = fmt::format("read tcp {}: read: {}", f.peer, core::ToLower(core::ErrnoText(w->sys_errno)));
  } else if (f.via_proxy && f.errbuf.find("CONNECT") != std::string::npos) {
    w->reason = "proxyconnect: " + lowerTrim(f.errbuf);
  } else {
    w->reason = "read: " + curlText(f);
  }
}

// A failed certificate check names the trusted certificate file that could
// not be loaded, when the certificates came from the directory alone.
std::string unloadedFile(const TransferFacts& f) {
  if (f.trust_file_unloaded.empty()) return "";
  return "; " + f.trust_file_unloaded;
}

void wordOther(const TransferFacts& f, CURLcode code, Wording* w) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      // The TLS connection to an https proxy comes first: while the proxy
      // has not answered CONNECT (or, for a plain-http request, at all), the
      // certificate that failed is the proxy's.
      if (f.via_proxy && f.proxy_tls && f.connect_code == 0) {
        w->reason = "proxyconnect tcp: tls: failed to verify certificate: " +
                    verifyReason(f, f.proxy_verify_result, f.proxy_host) + unloadedFile(f);
        return;
      }
      w->reason =
          "tls: failed to verify certificate: " + verifyReason(f, f.verify_result, f.host) + unloadedFile(f);
      return;
    case CURLE_SSL_CACERT_BADFILE:
      w->reason = "tls: cannot load the trusted certificates: " + lowerTrim(f.errbuf);
      return;
    case CURLE_ABORTED_BY_CALLBACK:
      w->reason = "context canceled";
      return;
    case CURLE_OUT_OF_MEMORY:
      // libcurl (7.88) refuses a header line longer than its limit this way.
      w->reason = f.head_started ? fmt::format("server response headers exceeded {} bytes; aborted",
                                               CURL_MAX_HTTP_HEADER)
                                 : curlText(f);
      return;
    default:
      w->reason = curlText(f);
      if (w->sys_errno != 0) w->reason += ": " + core::ToLower(core::ErrnoText(w->sys_errno));
      return;
  }
}

}  // namespace

core::Error WordTransferFailure(const TransferFacts& f) {
  if (f.head_arrived) return bodyFailure(f);

  const CURLcode code = f.deadline_hit ? CURLE_OPERATION_TIMEDOUT : static_cast<CURLcode>(f.curl_code);
  // A fatal alert from the server says why it ended the session; the
  // reset that often follows it is only the way it hung up.
  const bool alert_ends = f.tls_alert >= 0 && (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR ||
                                               code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING);
  if (alert_ends) {
    const std::string reason = "remote error: tls: " + alertText(f.tls_alert);
    core::Error inner = core::Error::Network(reason);
    return core::Error::WrapNetwork(fmt::format("{}: {}", f.request, reason), inner);
  }
  Wording w;
  w.sys_errno = f.sys_errno;
  // The server ended the HTTP/2 connection before it answered: whatever
  // libcurl calls it ("error in the http2 framing layer"), the GOAWAY is why.
  if (f.goaway_unanswered && code != CURLE_OPERATION_TIMEDOUT && code != CURLE_ABORTED_BY_CALLBACK) {
    const std::string reason =
        std::string("http2: the server ended the connection with GOAWAY before answering the request") +
        (f.resent ? " (it was sent again on a new connection and refused again)" : "");
    core::Error inner = core::Error::Network(reason);
    return core::Error::WrapNetwork(fmt::format("{}: {}", f.request, reason), inner);
  }
  // A reset seen on the socket outranks the error of libcurl's later close.
  const bool reset = (f.peer_reset || f.errbuf.find("Connection reset by peer") != std::string::npos) &&
                     (w.sys_errno == 0 || w.sys_errno == EPIPE);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      wordLookup(f, code, &w);
      break;
    case CURLE_COULDNT_CONNECT:
      wordConnect(f, &w);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      w.timeout = true;
      w.reason = timeoutReason(f);
      break;
    case CURLE_SSL_CONNECT_ERROR:
      wordHandshake(f, reset, &w);
      break;
    case CURLE_GOT_NOTHING:
      wordNothing(f, reset, &w);
      break;
    case CURLE_SEND_ERROR:
      wordSend(f, reset, &w);
      break;
    case CURLE_RECV_ERROR:
      wordReceive(f, reset, &w);
      break;
    default:
      wordOther(f, code, &w);
      break;
  }
  core::Error inner = core::Error::Network(w.reason, w.sys_errno, w.timeout);
  return core::Error::WrapNetwork(fmt::format("{}: {}", f.request, w.reason), inner, w.sys_errno, w.timeout);
}

}  // namespace vantrel::actions::internal
