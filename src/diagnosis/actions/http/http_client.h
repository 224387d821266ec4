// The HTTPS client behind every request the tool sends, in two setups:
//
//  * Shared: connections reused within the process, HTTP/2 offered beside
//    HTTP/1.1, the proxy taken from the environment for the URL's scheme
//    (never for this machine: localhost and the loopback addresses),
//    redirects followed (at most 10; Authorization kept only for the same
//    host or one of its subdomains). Token requests and registry checks.
//  * Fresh: a client of its own for each call, never a proxy, HTTP/1.1
//    only, no reuse. The HTTPS probe and the capture's trigger request.
//
// Both verify the server against the system's trust store, honouring
// SSL_CERT_FILE and SSL_CERT_DIR when they are set, and ask for gzip bodies
// alone ("Accept-Encoding: gzip"). A call that reads the body decodes gzip
// itself as it arrives, every member of a stream of several, and takes a
// body in any other encoding as one that does not decode (http_body.h). A
// body that does not decode fails the read, and not as a network error.
//
// Every failure before a response head, and a time-out while a body is
// read, is an error of the network kind whose message names the request
// and the reason, e.g.
//   Get "https://h/v2/": dial tcp 198.51.100.22:443: connect: connection refused
// with the operating system's error number kept in the chain (never one
// the system did not give). When every address of a host fails, the one
// named carries its own attempt's error and the others follow with theirs:
//   dial tcp 10.81.4.1:443: connect: connection refused (also tried
//   [2001:db8::5]:443: connect: no route to host) The name lookup of a new connection is the
// client's own (its answer is handed to libcurl), so a failed lookup is
// named by its own reason, and a lookup that outlasts the limit as
// "lookup <host>: i/o timeout". A fatal TLS alert from the server names the
// failure before any reset that follows it. A TLS failure with an https
// proxy is named as the proxy's ("proxyconnect tcp: tls: …"). A proxy
// setting that does not parse is such a failure too, shown with everything
// up to its last "@" cut out; a "/", "?" or "#" in its user information is
// named as the cause. So is a user name or password that holds a control
// character once decoded (libcurl would drop the proxy and go direct):
// only the part that holds it is named.
//
// Failures that are not of the network kind:
//  * a header whose name or value could end its line early (CR, LF, NUL):
//    the request fails before anything is sent;
//  * a libcurl call that failed (its process-wide set-up, a transfer
//    handle, a list of headers): nothing is sent;
//  * an exchange that ended without a final response (2xx to 5xx) although
//    the server answered, e.g. with "101 Switching Protocols" alone:
//      Get "https://h/v2/": the server answered 101 Switching Protocols and no final response
//  * a response head that cannot be read (a folded line with no field
//    above it).
//
// A response line that begins with a blank or a tab continues the field
// above it (obs-fold) and is joined to it with one blank before any header
// is read; it is never a field of its own.
//
// A certificate is checked as the clients that pull images check it: the
// server's (or an https proxy's) must name its host in a subjectAltName; one
// that names it only in its Common Name is refused before anything is sent:
//   tls: failed to verify certificate: certificate names h only in its Common Name and has no subjectAltName
// When the trusted certificate file cannot be loaded and the directory gives
// the certificates, a failed check names that file and why.
//
// A request that an HTTP/2 connection refused before any part of an answer
// arrived (a GOAWAY that left its stream unprocessed, on a new connection or
// a pooled one just told to go away) is sent once more, on a new connection,
// as the clients' transport sends it; a request is never sent again once any
// part of its answer arrived, nor when the GOAWAY says it may have been
// processed. A refusal names the GOAWAY:
//   http2: the server ended the connection with GOAWAY before answering the request
//
// User information in a URL (the request's or a redirect's) is never sent
// and never shown. A redirect target is named in every message by its
// scheme, host, port and path alone: its query and fragment, where a
// pre-signed URL carries its credentials, are sent but never shown. Each
// call's overall limit holds whatever the peer sends.
//
// Threads. Two rules hold the client together; a breach of either ends the
// process with a message rather than going on quietly:
//  * The shared setup serves one thread at a time. Its pool shares libcurl's
//    connection cache (CURL_LOCK_DATA_CONNECT), which libcurl does not
//    support for transfers on several threads at once. The tool's one
//    background thread that sends requests, the capture's trigger, uses the
//    fresh setup, which shares nothing.
//  * One transfer at a time per thread. The close-socket and TLS callbacks
//    find the transfer they serve through a thread-local pointer (the
//    socket of a pooled connection may close during a later transfer), so a
//    transfer never starts inside another on the same thread.
//
// The parts: the call and its redirects here (http_client.cpp), the proxy
// from the environment (http_proxy.h), the redirect policy (http_redirect.h),
// the checks before sending (http_request_checks.h), libcurl's callbacks
// (http_exchange.h), the body as it is read (http_body.h) and the words of a
// failure (http_failure.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/actions/context.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

// Largest response body the client reads, counted both in the bytes
// received and in the bytes they decode to.
constexpr std::size_t kMaxResponseBody = 4 * 1024 * 1024;

// Ordered header list with case-insensitive names.
class Headers {
 public:
  // Replaces every value of `name` with `value`.
  void Set(const std::string& name, const std::string& value);
  // Adds a value, keeping the others.
  void Add(const std::string& name, const std::string& value);
  void Del(const std::string& name);
  // The first value of `name`, or "".
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  Context Ctx = Context::Background();
};

// Builds a request; fails when the URL does not parse or names no host.
std::pair<HTTPRequest, core::Error> NewRequest(const Context& ctx, const std::string& method,
                                               const std::string& url);

struct HTTPResponse {
  int StatusCode = 0;
  std::string Proto;  // "HTTP/1.1", "HTTP/2"
  Headers Header;
  std::string Body;  // filled only when the body was read
  std::string URL;   // the URL that gave this response (after redirects)
  // The first URL of a redirect that the request's Authorization header
  // was withheld from (another host or port, or down to plain http), as
  // redirect targets are shown: scheme, host, port and path, without user
  // information, query or fragment; "" when none. No Authorization header
  // was sent from there on.
  std::string AuthorizationWithheld;
};

enum class ClientSetup { kShared, kFresh };

struct HTTPClientOptions {
  ClientSetup Setup = ClientSetup::kShared;
  // Overall limit of one call (0: none).
  std::chrono::milliseconds Timeout{10000};
  bool FollowRedirects = true;
  // Redirects allowed in a row; 0 means no limit other than the time limit.
  int MaxRedirects = 10;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions opts) : opts_(opts) {}

  // The shared setup with the given overall limit.
  static HTTPClient Shared(std::chrono::milliseconds timeout);
  // A fresh client: no proxy, HTTP/1.1 only, no reuse.
  static HTTPClient Fresh(std::chrono::milliseconds timeout, bool follow_redirects);

  // Sends the request and returns once the response head has arrived; the
  // body is not read (a short declared body of the shared setup is let in
  // and dropped for connection reuse, for at most about a second). Without
  // a response the error is set.
  std::pair<HTTPResponse, core::Error> Do(const HTTPRequest& req) const;

  // Sends the request and reads the whole body, up to kMaxResponseBody.
  // `response_arrived` tells apart a failure before the response head
  // (the error is the client's) from a failure while reading the body (the
  // error is the read error, and the response's status is set).
  std::pair<HTTPResponse, core::Error> DoAndRead(const HTTPRequest& req, bool* response_arrived) const;

  const HTTPClientOptions& Options() const { return opts_; }

 private:
  HTTPClientOptions opts_;
};

}  // namespace vantrel::actions
