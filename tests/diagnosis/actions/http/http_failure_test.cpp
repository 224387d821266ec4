// The words of every way a transfer can fail, from its facts alone.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "diagnosis/actions/http/http_failure.h"

namespace vantrel::actions::internal {
namespace {

TransferFacts base() {
  TransferFacts f;
  // Every message for a failure before the response head starts with this request text and ": "
  // (see req below). The body cases, where head_arrived is set, leave it out.
  f.request = "Get \"https://h/v2/\"";
  f.scheme = "https";
  f.host = "h";
  // The peer is the address named in the "dial tcp", "read tcp" and "write tcp" wording, unless a
  // case replaces it.
  f.peer = "192.0.2.1:443";
  // The target appears only in the summary form, when attempts at several addresses failed before
  // the time-out (the 50-address case).
  f.target = "h:443";
  return f;
}

// "192.0.2.<i>:443".
std::string address(int i) { return "192.0.2." + std::to_string(i) + ":443"; }

// One table walks the branches of WordTransferFailure. Each case states the whole message and the
// errno, time-out and network-kind flags it expects, so a change in wording or in classification
// fails under the case's own name.
TEST(WordTransferFailureTest, EveryBranch) {
  struct Case {
    std::string name;
    // Mutates a fresh copy of base(). The generic auto& parameter lets each lambda be written
    // without naming TransferFacts.
    std::function<void(TransferFacts&)> facts;
    std::string want;  // the whole message
    // With the defaults below, a case expects no system error number, no time-out and a
    // network-kind error. Only the body-too-large case and the clean cut-short case turn network
    // off.
    int errno_want = 0;
    bool timeout = false;
    bool network = true;
  };
  // Prefix of every expected message built from base()'s request; the plain-http case writes its
  // own.
  const std::string req = "Get \"https://h/v2/\": ";
  const std::vector<Case> cases = {
      // Name lookups.
      {"lookup",
       [](auto& f) {
         // The lookup wording takes its host from f.host and its reason verbatim from
         // lookup_reason.
         f.curl_code = CURLE_COULDNT_RESOLVE_HOST;
         f.lookup_reason = "no such host";
       },
       req + "dial tcp: lookup h: no such host"},
      {"lookup timeout",
       [](auto& f) {
         f.curl_code = CURLE_COULDNT_RESOLVE_HOST;
         // The reason "i/o timeout" alone makes this a time-out. The same curl code with
         // "temporary failure in name resolution" below is not one.
         f.lookup_reason = "i/o timeout";
       },
       req + "dial tcp: lookup h: i/o timeout", 0, true},
      {"lookup failed for now",
       [](auto& f) {
         f.curl_code = CURLE_COULDNT_RESOLVE_HOST;
         f.lookup_reason = "temporary failure in name resolution";
       },
       req + "dial tcp: lookup h: temporary failure in name resolution"},
      {"proxy lookup timeout",
       [](auto& f) {
         f.curl_code = CURLE_COULDNT_RESOLVE_PROXY;
         // A failed proxy lookup names proxy_host rather than host and adds the "proxyconnect tcp:
         // " prefix.
         f.via_proxy = true;
         f.proxy_host = "proxy.test";
         f.lookup_reason = "i/o timeout";
       },
       req + "proxyconnect tcp: dial tcp: lookup proxy.test: i/o timeout", 0, true},
      {"proxy lookup",
       [](auto& f) {
         f.curl_code = CURLE_COULDNT_RESOLVE_PROXY;
         f.via_proxy = true;
         f.proxy_host = "proxy.test";
         f.lookup_reason = "no such host";
       },
       req + "proxyconnect tcp: dial tcp: lookup proxy.test: no such host"},
      // Connecting.
      {"refused",
       [](auto& f) {
         f.curl_code = CURLE_COULDNT_CONNECT;
         // The system error number reaches both the words and Errno(). A count of one address
         // gives the plain single-address form.
         f.sys_errno = ECONNREFUSED;
         f.addresses_tried = 1;
       },
       req + "dial tcp 192.0.2.1:443: connect: connection refused", ECONNREFUSED},
      // No error number is made up: without one from the system the words
      // are libcurl's, and a proxy's refusal of CONNECT (libcurl 8 ends it
      // as a failure to connect) is named by its status.
      {"connect failure without an errno",
       [](auto& f) {
         f.curl_code = CURLE_COULDNT_CONNECT;
         // Without sys_errno the errbuf text is used, lowercased throughout ("Couldn't" becomes
         // "couldn't"), and Errno() stays 0.
         f.errbuf = "Failed to connect to h port 443 after 0 ms: Couldn't connect to server";
       },
       req +
           "dial tcp 192.0.2.1:443: failed to connect to h port 443 after 0 ms: couldn't connect to server"},
      {"connect failure, nothing known", [](auto& f) { f.curl_code = CURLE_COULDNT_CONNECT; },
       req + "dial tcp 192.0.2.1:443: couldn't connect to server"},
      {"proxy's 407 to CONNECT as a failure to connect",
       [](auto& f) {
         // The proxy's status to CONNECT wins over the errbuf text, and the message names the
         // status rather than the socket.
         f.curl_code = CURLE_COULDNT_CONNECT;
         f.via_proxy = f.tcp_connected = true;
         f.connect_code = 407;
         f.errbuf = "CONNECT tunnel failed, response 407";
       },
       req + "proxyconnect: received http code 407 from proxy after connect"},
      {"proxy's 403 to CONNECT, then a reset",
       [](auto& f) {
         // Even a reset with ECONNRESET is worded by the proxy's 403. The error carries no errno,
         // since errno_want keeps its default of 0.
         f.curl_code = CURLE_RECV_ERROR;
         f.via_proxy = f.tcp_connected = f.peer_reset = true;
         f.connect_code = 403;
         f.sys_errno = ECONNRESET;
       },
       req + "proxyconnect: received http code 403 from proxy after connect"},
      {"unreachable through a proxy",
       [](auto& f) {
         // The proxy was not reached (tcp_connected is false), so the dial wording gets
         // "proxyconnect " in front and keeps its errno.
         f.curl_code = CURLE_COULDNT_CONNECT;
         f.sys_errno = ENETUNREACH;
         f.via_proxy = true;
       },
       req + "proxyconnect dial tcp 192.0.2.1:443: connect: network is unreachable", ENETUNREACH},
      {"every address refused",
       [](auto& f) {
         // Three addresses tried with no failed_attempts gives the same words as one address; the
         // count alone does not change the message.
         f.curl_code = CURLE_COULDNT_CONNECT;
         f.sys_errno = ECONNREFUSED;
         f.addresses_tried = 3;
       },
       req + "dial tcp 192.0.2.1:443: connect: connection refused", ECONNREFUSED},
      // Every address failed, each for itself: the address named carries
      // its own error, whatever libcurl's last error number was, and the
      // other attempts follow with theirs.
      {"refused here, no route there",
       [](auto& f) {
         // failed_attempts holds the peer's own error, ECONNREFUSED, so the message and Errno()
         // use it instead of sys_errno. The remaining attempt follows in "also tried".
         f.curl_code = CURLE_COULDNT_CONNECT;
         f.sys_errno = EHOSTUNREACH;  // the IPv6 attempt, which ended last
         f.peer = "10.81.4.1:443";
         f.addresses_tried = 2;
         f.failed_attempts = {{"[2001:db8::5]:443", EHOSTUNREACH}, {"10.81.4.1:443", ECONNREFUSED}};
       },
       req + "dial tcp 10.81.4.1:443: connect: connection refused (also tried [2001:db8::5]:443: connect: no "
             "route to host)",
       ECONNREFUSED},
      {"the same error at each address",
       [](auto& f) {
         // The peer is listed second here, yet it is still named first and left out of the "also
         // tried" list.
         f.curl_code = CURLE_COULDNT_CONNECT;
         f.sys_errno = ECONNREFUSED;
         f.peer = "[::1]:443";
         f.failed_attempts = {{"127.0.0.1:443", ECONNREFUSED}, {"[::1]:443", ECONNREFUSED}};
       },
       req + "dial tcp [::1]:443: connect: connection refused (also tried 127.0.0.1:443: connect: connection "
             "refused)",
       ECONNREFUSED},
      {"through a proxy",
       [](auto& f) {
         f.curl_code = CURLE_COULDNT_CONNECT;
         f.via_proxy = true;
         f.sys_errno = ENETUNREACH;
         f.failed_attempts = {{"192.0.2.1:443", ECONNREFUSED}, {"[2001:db8::9]:443", ENETUNREACH}};
       },
       req + "proxyconnect dial tcp 192.0.2.1:443: connect: connection refused (also tried "
             "[2001:db8::9]:443: connect: network is unreachable)",
       ECONNREFUSED},
      {"the named address's own error unknown",
       [](auto& f) {
         // The peer has no entry of its own, so sys_errno supplies its error while the listed
         // attempt still follows.
         f.curl_code = CURLE_COULDNT_CONNECT;
         f.sys_errno = ECONNREFUSED;
         f.failed_attempts = {{"192.0.2.2:443", ENETUNREACH}};
       },
       req +
           "dial tcp 192.0.2.1:443: connect: connection refused (also tried 192.0.2.2:443: connect: network "
           "is unreachable)",
       ECONNREFUSED},
      {"many addresses",
       [](auto& f) {
         f.curl_code = CURLE_COULDNT_CONNECT;
         f.sys_errno = ECONNREFUSED;
         for (int i = 1; i <= 7; ++i) f.failed_attempts.push_back({address(i), ECONNREFUSED});
       },
       req + "dial tcp 192.0.2.1:443: connect: connection refused (also tried 192.0.2.2:443: connect: "
             "connection refused; 192.0.2.3:443: connect: connection refused; 192.0.2.4:443: connect: "
             "connection refused; 192.0.2.5:443: connect: connection refused; and 2 more)",
       ECONNREFUSED},
      // Time-outs, by how far the connection got.
      {"connect timeout",
       [](auto& f) {
         // A time-out before TCP connected (tcp_connected false) is worded as a dial time-out at
         // the peer, with no errno.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.addresses_tried = 1;
       },
       req + "dial tcp 192.0.2.1:443: i/o timeout", 0, true},
      {"two silent addresses",
       [](auto& f) {
         // Two addresses tried but none counted as failed still gives the single-address form.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.addresses_tried = 2;
       },
       req + "dial tcp 192.0.2.1:443: i/o timeout", 0, true},
      {"budget spent on 50 addresses",
       [](auto& f) {
         // With addresses_failed nonzero (49 here, 1 below) the summary form names the target, the
         // count tried and, as "the last", the silent peer.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.addresses_tried = 50;
         f.addresses_failed = 49;
       },
       req + "dial tcp h:443: the connection attempts to its 50 addresses failed; the last: dial tcp "
             "192.0.2.1:443: i/o timeout",
       0, true},
      {"the last address silent, the others failed",
       [](auto& f) {
         // The summary and the "also tried" list combine: the failed IPv6 attempt follows the
         // peer's time-out.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.addresses_tried = 2;
         f.addresses_failed = 1;
         f.failed_attempts = {{"[2001:db8::5]:443", EHOSTUNREACH}};
       },
       req + "dial tcp h:443: the connection attempts to its 2 addresses failed; the last: dial tcp "
             "192.0.2.1:443: i/o timeout (also tried [2001:db8::5]:443: connect: no route to host)",
       0, true},
      {"TLS stall",
       [](auto& f) {
         // TCP is up but TLS is not on an https request, so the stall is the handshake.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.tcp_connected = true;
       },
       req + "tls: handshake timeout", 0, true},
      {"stall after TLS",
       [](auto& f) {
         // Past TLS, the stall is waiting for the response head.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.tcp_connected = f.tls_connected = true;
       },
       req + "timeout awaiting response headers", 0, true},
      {"plain http stall",
       [](auto& f) {
         // Plain http has no handshake, so once TCP is connected the stall is at the headers. The
         // request text differs from req, hence the literal prefix.
         f.request = "Get \"http://h/v2/\"";
         f.scheme = "http";
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.tcp_connected = true;
       },
       "Get \"http://h/v2/\": timeout awaiting response headers", 0, true},
      {"reused connection",
       [](auto& f) {
         // A reused connection counts as past the handshake even though tcp_connected stays false.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.reused = true;
       },
       req + "timeout awaiting response headers", 0, true},
      {"own deadline",
       [](auto& f) {
         // An abort with deadline_hit is a time-out worded by progress, like
         // CURLE_OPERATION_TIMEDOUT. The same code without deadline_hit ("cancelled" below) is
         // "context canceled".
         f.curl_code = CURLE_ABORTED_BY_CALLBACK;
         f.deadline_hit = true;
         f.tcp_connected = true;
       },
       req + "tls: handshake timeout", 0, true},
      {"proxy not reached in time",
       [](auto& f) {
         // The proxy itself was not reached in time, so the words are a proxy dial time-out at the
         // peer.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.via_proxy = true;
       },
       req + "proxyconnect dial tcp 192.0.2.1:443: i/o timeout", 0, true},
      {"proxy silent on CONNECT",
       [](auto& f) {
         // Connected to the proxy with no status to CONNECT yet, so the wait is for that answer.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.via_proxy = true;
         f.tcp_connected = true;
       },
       req + "proxyconnect tcp: timeout awaiting the proxy's response to CONNECT", 0, true},
      {"proxy's endless 407",
       [](auto& f) {
         // A 407 already seen turns the deadline into a time-out reading that response.
         f.curl_code = CURLE_ABORTED_BY_CALLBACK;
         f.deadline_hit = true;
         f.via_proxy = true;
         f.tcp_connected = true;
         f.connect_code = 407;
       },
       req + "proxyconnect tcp: timeout reading the proxy's 407 response to CONNECT", 0, true},
      {"silent after the tunnel",
       [](auto& f) {
         // Status 200 means the tunnel is up, so the next stall is the TLS handshake through it.
         // Once TLS is also up (next case) the wording matches the direct one.
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.via_proxy = true;
         f.tcp_connected = true;
         f.connect_code = 200;
       },
       req + "tls: handshake timeout after the proxy tunnel was established", 0, true},
      {"silent after TLS through the tunnel",
       [](auto& f) {
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
         f.via_proxy = true;
         f.tcp_connected = f.tls_connected = true;
         f.connect_code = 200;
       },
       req + "timeout awaiting response headers", 0, true},
      // Certificates.
      {"expired",
       [](auto& f) {
         // For certificate failures the verify result alone selects the sentence here; no errbuf
         // text is needed.
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.verify_result = 10;
       },
       req + "tls: failed to verify certificate: certificate has expired"},
      {"not yet valid",
       [](auto& f) {
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.verify_result = 9;
       },
       req + "tls: failed to verify certificate: certificate is not yet valid"},
      {"name checked by libcurl",
       [](auto& f) {
         // Without a verify result, libcurl's subject-name text is recognised and gives the same
         // sentence as the verify result in the next case.
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.errbuf = "SSL: no alternative certificate subject name matches target host name 'h'";
       },
       req + "tls: failed to verify certificate: certificate is not valid for h (no subject name matches)"},
      {"name checked by OpenSSL",
       [](auto& f) {
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.verify_result = 62;
       },
       req + "tls: failed to verify certificate: certificate is not valid for h (no subject name matches)"},
      {"unknown authority",
       [](auto& f) {
         // errbuf's text after "SSL certificate problem: " is added in parentheses, lowercased.
         // The next case, without errbuf, drops the parentheses.
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.verify_result = 20;
         f.errbuf = "SSL certificate problem: unable to get local issuer certificate";
       },
       req + "tls: failed to verify certificate: certificate signed by unknown authority (unable to get "
             "local issuer certificate)"},
      {"unknown authority, no detail",
       [](auto& f) {
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.verify_result = 19;
       },
       req + "tls: failed to verify certificate: certificate signed by unknown authority"},
      {"other verify problem",
       [](auto& f) {
         // A verify result the function has no sentence for takes the errbuf text, with its "SSL
         // certificate problem: " prefix removed.
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.verify_result = 7;
         f.errbuf = "SSL certificate problem: certificate signature failure";
       },
       req + "tls: failed to verify certificate: certificate signature failure"},
      {"verify result only",
       [](auto& f) {
         // With no text at all, the bare number is shown as "verify result 7".
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.verify_result = 7;
       },
       req + "tls: failed to verify certificate: verify result 7"},
      {"verify text only",
       [](auto& f) {
         // Text without the prefix is used whole, lowercased.
         f.curl_code = CURLE_PEER_FAILED_VERIFICATION;
         f.verify_result = 7;
         f.errbuf = "Some Problem";
       },
       req + "tls: failed to verify certificate: some problem"},
      // The handshake and the trust store.
      {"handshake reset",
       [](auto& f) {
         // A reset during the handshake nests the read wording under "tls: handshake failed:" and
         // keeps ECONNRESET.
         f.curl_code = CURLE_SSL_CONNECT_ERROR;
         f.sys_errno = ECONNRESET;
       },
       req + "tls: handshake failed: read tcp 192.0.2.1:443: read: connection reset by peer", ECONNRESET},
      {"handshake refused by the server",
       [](auto& f) {
         // Only errbuf is known, so it follows the handshake prefix, lowercased throughout, hex
         // digits included.
         f.curl_code = CURLE_SSL_CONNECT_ERROR;
         f.errbuf = "OpenSSL/3.0.19: error:0A00010B:SSL routines::wrong version number";
       },
       req + "tls: handshake failed: openssl/3.0.19: error:0a00010b:ssl routines::wrong version number"},
      {"trust store unreadable",
       [](auto& f) {
         // A trust-store failure is named before any connection fact, with errbuf kept after it.
         f.curl_code = CURLE_SSL_CACERT_BADFILE;
         f.errbuf = "error setting certificate file: /nonexistent";
       },
       req + "tls: cannot load the trusted certificates: error setting certificate file: /nonexistent"},
      // An alert from the server names why it ended the session, before
      // the reset that follows it.
      {"alert, then a reset",
       [](auto& f) {
         // The server's alert wins over both the reset errno and errbuf, and the error carries no
         // errno.
         f.curl_code = CURLE_SSL_CONNECT_ERROR;
         f.tcp_connected = f.peer_reset = true;
         f.sys_errno = ECONNRESET;
         f.tls_alert = 40;
         f.errbuf = "OpenSSL/3.0.19: error:0A000410:SSL routines::sslv3 alert handshake failure";
       },
       req + "remote error: tls: handshake failure"},
      {"alert after the handshake",
       [](auto& f) {
         // An alert ends a session past the handshake too, under a receive error.
         f.curl_code = CURLE_RECV_ERROR;
         f.tcp_connected = f.tls_connected = true;
         f.tls_alert = 116;
       },
       req + "remote error: tls: certificate required"},
      {"alert without a name",
       [](auto& f) {
         // An alert number with no name is printed as alert(N).
         f.curl_code = CURLE_GOT_NOTHING;
         f.tls_alert = 200;
       },
       req + "remote error: tls: alert(200)"},
      {"alert, but the time ran out first",
       [](auto& f) {
         // The deadline outranks the alert: this is worded as the handshake time-out.
         f.curl_code = CURLE_ABORTED_BY_CALLBACK;
         f.deadline_hit = f.tcp_connected = true;
         f.tls_alert = 40;
       },
       req + "tls: handshake timeout", 0, true},
      // Response heads that cannot be read.
      {"header line over libcurl's limit",
       [](auto& f) {
         // Out of memory once the head has started is read as libcurl's header size limit. The
         // next case, with nothing started, keeps the plain words.
         f.curl_code = CURLE_OUT_OF_MEMORY;
         f.tcp_connected = f.tls_connected = f.head_started = true;
       },
       req + "server response headers exceeded 102400 bytes; aborted"},
      {"out of memory before any response", [](auto& f) { f.curl_code = CURLE_OUT_OF_MEMORY; },
       req + "out of memory"},
      {"HTTP/2 agreed, no HTTP/2 spoken",
       [](auto& f) {
         // HTTP/2 with nothing received is worded as a protocol error before a response.
         f.curl_code = CURLE_GOT_NOTHING;
         f.tcp_connected = f.tls_connected = f.http2 = true;
       },
       req + "http2: the session ended in a protocol error before a response (such as an answer in "
             "HTTP/1.1 after agreeing on h2 by ALPN)"},
      // The server hangs up.
      {"empty reply",
       [](auto& f) {
         // Connected, TLS done and nothing received: an EOF with no response.
         f.curl_code = CURLE_GOT_NOTHING;
         f.tcp_connected = f.tls_connected = true;
       },
       req + "EOF (the server closed the connection without a response)"},
      {"empty reply after a reset",
       [](auto& f) {
         // peer_reset alone, with no errno set, still yields ECONNRESET in both the words and
         // Errno().
         f.curl_code = CURLE_GOT_NOTHING;
         f.peer_reset = true;
       },
       req + "read tcp 192.0.2.1:443: read: connection reset by peer", ECONNRESET},
      {"reset while waiting, EPIPE left over",
       [](auto& f) {
         // A recorded reset outranks the EPIPE left in sys_errno.
         f.curl_code = CURLE_RECV_ERROR;
         f.sys_errno = EPIPE;
         f.peer_reset = true;
       },
       req + "read tcp 192.0.2.1:443: read: connection reset by peer", ECONNRESET},
      {"reset named by libcurl only",
       [](auto& f) {
         // The reset is recognised from libcurl's text alone, and ECONNRESET is reported though
         // sys_errno is unset.
         f.curl_code = CURLE_RECV_ERROR;
         f.errbuf = "Recv failure: Connection reset by peer";
       },
       req + "read tcp 192.0.2.1:443: read: connection reset by peer", ECONNRESET},
      {"broken pipe without a reset",
       [](auto& f) {
         // Without a reset, EPIPE stays a broken pipe.
         f.curl_code = CURLE_RECV_ERROR;
         f.sys_errno = EPIPE;
       },
       req + "read tcp 192.0.2.1:443: read: broken pipe", EPIPE},
      {"proxy refused CONNECT",
       [](auto& f) {
         // Through a proxy, libcurl's CONNECT refusal text is lowercased behind "proxyconnect: ";
         // no connect_code is needed for this case.
         f.curl_code = CURLE_RECV_ERROR;
         f.via_proxy = true;
         f.errbuf = "Received HTTP code 407 from proxy after CONNECT";
       },
       req + "proxyconnect: received http code 407 from proxy after connect"},
      {"read failure, text only",
       [](auto& f) {
         // With only errbuf, it follows "read: ", lowercased.
         f.curl_code = CURLE_RECV_ERROR;
         f.errbuf = "Weird Server Reply";
       },
       req + "read: weird server reply"},
      {"read failure, nothing known", [](auto& f) { f.curl_code = CURLE_RECV_ERROR; },
       req + "read: failure when receiving data from the peer"},
      {"write tcp",
       [](auto& f) {
         // Send failures use write wording at the peer.
         f.curl_code = CURLE_SEND_ERROR;
         f.sys_errno = EPIPE;
       },
       req + "write tcp 192.0.2.1:443: write: broken pipe", EPIPE},
      {"write after a reset",
       [](auto& f) {
         // A reset outranks EPIPE on the write side too.
         f.curl_code = CURLE_SEND_ERROR;
         f.sys_errno = EPIPE;
         f.peer_reset = true;
       },
       req + "write tcp 192.0.2.1:443: write: connection reset by peer", ECONNRESET},
      {"write, text only",
       [](auto& f) {
         f.curl_code = CURLE_SEND_ERROR;
         f.errbuf = "SSL_write() returned SYSCALL";
       },
       req + "write: ssl_write() returned syscall"},
      {"HTTP/2 flood",
       [](auto& f) {
         // HTTP/2 with a send failure is named as a protocol error.
         f.curl_code = CURLE_SEND_ERROR;
         f.http2 = true;
       },
       req + "write: http2: the session ended in a protocol error (such as a flood of SETTINGS or PING "
             "frames from the server)"},
      {"write, nothing known", [](auto& f) { f.curl_code = CURLE_SEND_ERROR; },
       req + "write: failed sending data to the peer"},
      {"cancelled", [](auto& f) { f.curl_code = CURLE_ABORTED_BY_CALLBACK; }, req + "context canceled"},
      {"anything else",
       [](auto& f) {
         // Any other code with errbuf gives just the lowercased text after the request.
         f.curl_code = CURLE_WEIRD_SERVER_REPLY;
         f.errbuf = "Unsupported HTTP version in response";
       },
       req + "unsupported http version in response"},
      {"anything else, with errno",
       [](auto& f) {
         // With only an errno, libcurl's words for the code are joined to the errno's text, and
         // EIO is reported.
         f.curl_code = CURLE_WEIRD_SERVER_REPLY;
         f.sys_errno = EIO;
       },
       req + "weird server reply: input/output error", EIO},
      // After the response head: the body.
      {"body too large",
       [](auto& f) {
         // Once head_arrived is set, messages drop the request prefix. An oversize body is neither
         // a time-out nor a network kind of error.
         f.head_arrived = f.oversize = true;
         f.curl_code = CURLE_WRITE_ERROR;
       },
       "response body exceeds 4 MiB", 0, false, false},
      {"body time-out",
       [](auto& f) {
         // A time-out after the head is a body time-out, whatever the connection stage.
         f.head_arrived = true;
         f.curl_code = CURLE_OPERATION_TIMEDOUT;
       },
       "timeout reading response body", 0, true},
      {"body past the own deadline",
       [](auto& f) {
         // The own deadline after the head gives the same body time-out.
         f.head_arrived = f.deadline_hit = true;
         f.curl_code = CURLE_ABORTED_BY_CALLBACK;
       },
       "timeout reading response body", 0, true},
      {"body cancelled",
       [](auto& f) {
         // Without deadline_hit the abort is a cancel, neither a time-out nor anything other than
         // network kind.
         f.head_arrived = true;
         f.curl_code = CURLE_ABORTED_BY_CALLBACK;
       },
       "context canceled"},
      {"body read error",
       [](auto& f) {
         // A body read error with an errno uses the read tcp wording without the request prefix.
         f.head_arrived = true;
         f.curl_code = CURLE_RECV_ERROR;
         f.sys_errno = ECONNRESET;
       },
       "read tcp 192.0.2.1:443: read: connection reset by peer", ECONNRESET},
      {"body reset, EPIPE left over",
       [](auto& f) {
         // The recorded reset outranks EPIPE after the head as well.
         f.head_arrived = f.peer_reset = true;
         f.curl_code = CURLE_RECV_ERROR;
         f.sys_errno = EPIPE;
       },
       "read tcp 192.0.2.1:443: read: connection reset by peer", ECONNRESET},
      {"body cut short cleanly",
       [](auto& f) {
         // A clean early end keeps libcurl's text in parentheses and is not a network kind of
         // error.
         f.head_arrived = true;
         f.curl_code = CURLE_PARTIAL_FILE;
         f.errbuf = "transfer closed with 10 bytes remaining to read";
       },
       "unexpected end of response body (transfer closed with 10 bytes remaining to read)", 0, false, false},
      {"body ended otherwise",
       [](auto& f) {
         // With no errbuf, the parentheses hold the same words as the read-failure case that has
         // nothing known.
         f.head_arrived = true;
         f.curl_code = CURLE_RECV_ERROR;
       },
       "unexpected end of response body (failure when receiving data from the peer)"},
  };
  // Each case starts from a fresh base(), so no case's changes reach the next.
  for (const auto& c : cases) {
    TransferFacts f = base();
    c.facts(f);
    core::Error err = WordTransferFailure(f);
    // ASSERT_TRUE returns from the test, so a case that yields no error stops the cases after it.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(err.Errno(), c.errno_want) << c.name;
    EXPECT_EQ(err.IsTimeout(), c.timeout) << c.name;
    EXPECT_EQ(err.IsNetworkKind(), c.network) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::actions::internal
