// The words of a transfer that failed: its facts in, an error out. Pure
// functions of their inputs, so that tests can reach every branch without
// a network.
#pragma once

#include <string>
#include <vector>

#include "diagnosis/core/error.h"

namespace vantrel::actions::internal {

// What is known about one transfer that ended without success.
struct TransferFacts {
  std::string request;  // how the request is named: Get "https://h/v2/"
  int curl_code = 0;    // libcurl's result code
  int sys_errno = 0;    // the system error number libcurl kept (0: none)
  std::string errbuf;   // libcurl's error buffer
  std::string scheme;   // of the request URL
  std::string host;     // of the request URL, without brackets
  // The address of the last connection attempt ("ip:port", "[v6]:port"),
  // or the name and port when no address was tried.
  std::string peer;
  // "host:port" of the name whose addresses were tried: the proxy's when
  // one is used, else the request's.
  std::string target;
  bool via_proxy = false;
  std::string proxy_host;        // the proxy's host, when via_proxy
  bool proxy_tls = false;        // the proxy is spoken to over TLS (an https proxy URL)
  std::string lookup_reason;     // why the name lookup made for this transfer failed
  long verify_result = 0;        // OpenSSL's verify result for the server
  long proxy_verify_result = 0;  // and for an https proxy

  bool deadline_hit = false;   // stopped by the tool's own deadline
  bool tcp_connected = false;  // a TCP connection of this transfer was up
  bool tls_connected = false;  // its TLS handshake with the server completed
  int connect_code = 0;        // the proxy's status for CONNECT (0: none)
  bool reused = false;         // the request went on a connection from the pool
  bool peer_reset = false;     // the peer reset a connection of this transfer
  int addresses_tried = 0;     // addresses a connection was attempted to
  int addresses_failed = 0;    // attempts that failed (refused, unreachable) before the end
  // The attempts that failed with an error number of their own, in the
  // order they were made: the address ("ip:port", "[v6]:port") and the
  // number. An address named in a message is named with its own error.
  struct Attempt {
    std::string address;
    int sys_errno = 0;
  };
  std::vector<Attempt> failed_attempts;
  bool http2 = false;  // the connection spoke HTTP/2
  // The description of a fatal TLS alert the server sent (-1: none).
  int tls_alert = -1;
  // A certificate (the server's, or an https proxy's: the one whose
  // verification failed) was refused for naming no host in a
  // subjectAltName; its Common Name ("" when none).
  bool leaf_without_san = false;
  std::string leaf_common_name;
  // Why the trusted certificate file named could not be loaded, when the
  // certificates came from the directory alone ("" when it was loaded).
  std::string trust_file_unloaded;

  // The server ended the HTTP/2 connection with GOAWAY before any part of
  // the answer arrived; `resent`: the request had been refused so once
  // already and was sent again on a new connection.
  bool goaway_unanswered = false;
  bool resent = false;

  // A status line arrived, and the rest of the head did not.
  bool head_started = false;

  // The response head arrived and the body did not.
  bool head_arrived = false;
  // The body went past kMaxResponseBody, in the bytes received or in the
  // bytes they decode to.
  bool oversize = false;
  // The response's Content-Encoding, whose decoding may fail ("" when none).
  std::string content_encoding;
  // Why the body does not decode through it ("" when it does).
  std::string undecodable;
};

// The error of a failed transfer, worded from its facts. Failures before the
// response head are of the network kind, named after the request and keep
// the system error number; so are socket errors and time-outs while a body
// is read.
core::Error WordTransferFailure(const TransferFacts& facts);

}  // namespace vantrel::actions::internal
