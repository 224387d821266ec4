// One transfer as libcurl's callbacks see it: the response head and body as
// they arrive, the sockets it opens and closes, the TLS handshake, the
// limits that stop it; and the facts of a failed transfer, read back from
// what they saw and from libcurl.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/actions/context.h"
#include "diagnosis/actions/http/http_body.h"
#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/actions/http/http_failure.h"
#include "diagnosis/actions/http/http_url.h"

namespace vantrel::actions::internal {

using Clock = std::chrono::steady_clock;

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
  // The body wanted, read through its Content-Encoding from its first byte
  // on (see http_body.h).
  std::unique_ptr<BodyReader> body_reader;
  // An unwanted short body is let in for connection reuse only while it
  // comes promptly; one that trickles is cut off at this point.
  bool draining = false;
  Clock::time_point drain_until{};
  long long content_length = -1;
  Context ctx;
  // A header line waits here until the next line shows whether it goes on
  // (a line that begins with a blank or a tab continues it: obs-fold).
  bool pending = false;
  std::string pending_name, pending_value;
  // Why the response head cannot be read, when a line of it is malformed.
  std::string bad_head;

  // Adds the waiting header line, if any, to the response.
  void commitPending();

  // The transfer ended well: false when the body it read stopped inside a
  // gzip member.
  bool endBody() { return body_reader == nullptr || body_reader->Finish(); }
  // Why the body read does not decode; "" when it does.
  std::string undecodable() const { return body_reader ? body_reader->Undecodable() : std::string(); }

  static size_t onHeader(char* data, size_t size, size_t n, void* userp);
  static size_t onBody(char* data, size_t size, size_t n, void* userp);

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

  // Notes the address of every connection attempt, so that a failure to
  // connect can name it even when libcurl kept none.
  std::string last_ip;
  long last_port = 0;
  std::vector<std::string> tried;  // each address a connection was attempted to
  int failed_addresses = 0;        // attempts that failed without connecting
  // The sockets opened by this transfer and not yet closed, each with the
  // address it was opened for ("" when not for a connection).
  std::vector<std::pair<curl_socket_t, std::string>> sockets;
  // The system's error number of each attempt that failed without
  // connecting, by its address (libcurl keeps only the last failure's).
  std::vector<std::pair<std::string, int>> attempt_errors;
  CURL* easy = nullptr;  // the transfer's handle
  // What the sockets of this transfer showed when they were closed.
  bool socket_connected = false;
  bool socket_reset = false;
  bool alpn_h2 = false;  // a TLS handshake of this transfer agreed on HTTP/2
  int tls_alert = -1;    // a fatal alert the server sent (-1: none)
  // A certificate refused for naming no host in a subjectAltName, and the
  // Common Name it gave instead ("" when it has none).
  bool leaf_without_san = false;
  std::string leaf_common_name;

  // Any part of an answer (a status line, a header, body bytes) arrived.
  bool answer_began = false;
  // What libcurl tells of the HTTP/2 session (see onDebug): the stream this
  // request went on (0: not known), and a GOAWAY with the last stream the
  // server says it may have processed.
  long h2_stream = 0;
  bool goaway = false;
  long goaway_last_stream = -1;
  static int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp);
  // The server ended the HTTP/2 connection with a GOAWAY that left this
  // request's stream unprocessed, and nothing of an answer arrived: the
  // request can be sent again on a new connection.
  bool refusedUnprocessed() const {
    return goaway && !answer_began && goaway_last_stream >= 0 && std::max(h2_stream, 1L) > goaway_last_stream;
  }

  // libcurl is about to look a name up for a new connection: stop it there
  // when the lookup is to be made by the caller instead.
  bool stop_at_lookup = false;
  bool stopped_at_lookup = false;
  static int onResolverStart(void*, void*, void* userp);

  static curl_socket_t onOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* addr);

  // A pooled connection may be closed during a later transfer, or at exit,
  // so the close callback cannot hold on to the transfer that opened it:
  // it looks at the transfer running on this thread, if that one opened
  // the socket. One transfer at a time per thread (see RunningExchange).
  static thread_local Exchange* running;

  static int onCloseSocket(void*, curl_socket_t fd);

  // The tool's own limit: libcurl (7.88) does not check its time-outs in
  // every state (a proxy's answer to CONNECT is read without them).
  bool has_deadline = false;
  Clock::time_point deadline{};
  bool deadline_hit = false;

  static int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // Points libcurl's callbacks (head, body, sockets, progress, lookups and,
  // where HTTP/2 is offered, its notes on the session) at this exchange.
  void attach(CURL* h);
};

// Marks the transfer running on this thread for the close-socket and TLS
// callbacks, while a curl_easy_perform of it runs. A second transfer on a
// thread that is running one breaks the rule of one transfer per thread,
// and ends the process with a message.
class RunningExchange {
 public:
  explicit RunningExchange(Exchange* x);
  ~RunningExchange() { Exchange::running = nullptr; }
  RunningExchange(const RunningExchange&) = delete;
  RunningExchange& operator=(const RunningExchange&) = delete;
};

// Ends the process with a message naming the thread rule of the HTTPS
// client that a caller broke (see http_client.h).
[[noreturn]] void ThreadRuleBroken(const char* rule);

// The TLS context hook of every transfer: the server's certificate (and an
// https proxy's) must name its host in a subjectAltName, as the clients that
// pull images require; a certificate that names a host only in its Common
// Name is refused (libcurl would accept the Common Name). It also watches
// each handshake (see http_exchange.cpp).
void WatchTLS(void* ssl_ctx);

// The facts of a transfer that ended without success, read from libcurl
// and from what the callbacks saw.
TransferFacts ReadTransferFacts(CURL* h, CURLcode rc, const char* errbuf, const Exchange& x,
                                const std::string& name, const std::string& scheme, const URLParts& parts,
                                const std::string& proxy);

}  // namespace vantrel::actions::internal
