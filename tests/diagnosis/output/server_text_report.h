// A finished report whose texts carry what a hostile registry and token
// service could send: line breaks, terminal control sequences and invisible
// direction and format characters in the challenge, in the token service's
// host and in a token response body.
#pragma once

#include <string>

#include "diagnosis/core/interface.h"
#include "diagnosis/core/records.h"
#include "diagnosis/core/value.h"

namespace vantrel::output {

// The challenge as the registry sent it.
inline const char* kHostileChallenge =
    "Bearer realm=\"https://auth.test/token\"\r\nX-Injected: "
    "1\x1b[2J\x1b[H,service=\"reg\xe2\x81\xa6\"\xef\xbb\xbf";
// The token service's host as the challenge named it, lower-cased.
// A right-to-left override shows the "tset.live" after it as "evil.test".
inline const char* kHostileRealmHost =
    "auth.test\x1b[8m\xe2\x80\xae"
    "tset.live";
// A token error carrying the response body.
inline const char* kHostileTokenError =
    "token request with credentials failed: token request failed with status 401: "
    "{\"errors\":\n[\"denied\"]}\r\n\x1b[2J\x1b]0;owned\x07\x9b"
    "31m\xc2\x9b"
    "1A done\xe2\x80\x8b\xe2\x80\x8f";

inline core::DiagnosticReport ServerTextReport() {
  core::DiagnosticReport report;
  report.Mode = "full";

  core::PluginResult dns;
  dns.PluginName = "dns-resolver";
  dns.Success = true;
  dns.Data = core::Value(core::ValueMap{{"ipv4_addresses", core::Value(core::TextList{"10.0.0.1"})}});
  report.Results.push_back(dns);

  core::PluginResult conn;
  conn.PluginName = "connectivity-test";
  conn.Success = true;
  conn.Data = core::Value(core::ValueMap{{"https_status", core::Value(200)},
                                         {"v2_status", core::Value(401)},
                                         {"actual_ip", core::Value("10.0.0.1")},
                                         {"actual_ip_type", core::Value("IPv4")},
                                         {"ip_match", core::Value(true)},
                                         {"www_auth", core::Value(kHostileChallenge)}});
  report.Results.push_back(conn);

  const std::string realm_host = kHostileRealmHost;
  core::PluginResult auth;
  auth.PluginName = "auth-flow";
  auth.Error = kHostileTokenError;
  auth.Data = core::Value(core::ValueMap{
      {"realm_domain", core::Value(realm_host)},
      {"realm_ips", core::Value(core::TextList{"10.0.0.9"})},
      {"realm_actual_ip", core::Value("10.0.0.8")},
      {"realm_actual_ip_type", core::Value("IPv4")},
      {"realm_ip_match", core::Value(false)},
      {"token_request_status", core::Value(401)},
      {"token_request_url",
       core::Value("https://" + realm_host + "/token?service=reg\r\n&scope=repository:team/app:pull")},
      {"token_request_error", core::Value(kHostileTokenError)},
      {"error", core::Value(kHostileTokenError)},
  });
  report.Results.push_back(auth);

  core::PluginResult capture;
  capture.PluginName = "packet-capture";
  capture.Error = "capture failed for domain(s): " + realm_host;
  core::DomainCaptureResults records;
  core::DomainCaptureResult ok;
  ok.Domain = "registry.test";
  ok.Success = true;
  ok.PacketCount = 3;
  ok.PcapFile = "/tmp/capture_registry.test_0.pcap";
  ok.Output =
      "PACKET CAPTURE REPORT\n\n[Capture Info]\n  Target Domains: registry.test, " + realm_host + "\n";
  records.push_back(ok);
  core::DomainCaptureResult failed;
  failed.Domain = realm_host;
  failed.Error = "lookup " + realm_host + ": no such host";
  records.push_back(failed);
  capture.Data = core::Value(core::ValueMap{
      {"target_domains", core::Value(core::TextList{"registry.test", realm_host})},
      {"domain_results", core::Value::FromRecord(records)},
      {"error", core::Value("capture failed for domain(s): " + realm_host)},
  });
  report.Results.push_back(capture);
  return report;
}

// A challenge without a realm: the token-flow step fails on it and its
// error text holds the whole challenge, lower-cased.
inline const char* kUnparsableChallenge = "Bearer service=\"reg\"\r\nX-Injected: 1\x1b[2J\x1b[H";

inline core::DiagnosticReport UnparsableChallengeReport() {
  core::DiagnosticReport report;
  report.Mode = "network";

  core::PluginResult conn;
  conn.PluginName = "connectivity-test";
  conn.Success = true;
  conn.Data = core::Value(core::ValueMap{{"https_status", core::Value(200)},
                                         {"v2_status", core::Value(401)},
                                         {"www_auth", core::Value(kUnparsableChallenge)}});
  report.Results.push_back(conn);

  const std::string error =
      std::string("failed to parse auth header: no realm found in auth header: ") + kUnparsableChallenge;
  core::PluginResult auth;
  auth.PluginName = "auth-flow";
  auth.Error = error;
  auth.Data = core::Value(core::ValueMap{{"realm_domain", core::Value("")}, {"error", core::Value(error)}});
  report.Results.push_back(auth);
  return report;
}

}  // namespace vantrel::output
