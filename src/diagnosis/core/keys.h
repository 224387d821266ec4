// The names of the built-in steps and the keys of their inputs and outputs.
// The steps write their outputs under these keys, the mode table wires one
// step's outputs to another's inputs through them, and the reporters read them
// back: every side spells a key through the same constant, so a misspelt key
// is a compile error instead of a value that silently reads back empty.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core::keys {

// A reference that the mode table resolves at run time: "${<source>.<key>}".
inline std::string Reference(std::string_view source, std::string_view key) {
  std::string out = "${";
  out.append(source).append(".").append(key).append("}");
  return out;
}

// Written by every step that tries to reach a host, when that host failed:
// the packet capture looks at it in every earlier step's outputs.
inline constexpr char kFailedDomain[] = "failed_domain";

// The global inputs of every run, read as "${ctx.<key>}".
namespace ctx {
inline constexpr char kSource[] = "ctx";
inline constexpr char kDomain[] = "domain";
inline constexpr char kImagePath[] = "image_path";
inline constexpr char kTag[] = "tag";
inline constexpr char kScope[] = "scope";
inline constexpr char kUsername[] = "username";
inline constexpr char kPassword[] = "password";
}  // namespace ctx

// Run options the steps and the orchestrator consult.
namespace option {
inline constexpr char kForceCapture[] = "force_capture";
inline constexpr char kSavePcap[] = "save_pcap";
}  // namespace option

// The kinds of action the user is asked to confirm.
namespace confirm {
inline constexpr char kPacketCapture[] = "packet_capture";
inline constexpr char kCredentialAuth[] = "credential_auth";
}  // namespace confirm

// "dns-resolver": resolves the registry's name.
namespace dns {
inline constexpr char kStep[] = "dns-resolver";
// Input and output: the name resolved.
inline constexpr char kDomain[] = "domain";
inline constexpr char kResolvedIPs[] = "resolved_ips";
inline constexpr char kIPv4Addresses[] = "ipv4_addresses";
inline constexpr char kIPv6Addresses[] = "ipv6_addresses";
inline constexpr char kError[] = "error";
}  // namespace dns

// "connectivity-test": the HTTPS probe and the /v2/ endpoint check.
namespace connectivity {
inline constexpr char kStep[] = "connectivity-test";
// Inputs (kDomain is also an output).
inline constexpr char kDomain[] = "domain";
inline constexpr char kImagePath[] = "image_path";
inline constexpr char kResolvedIPs[] = "resolved_ips";
inline constexpr char kIPv4Addresses[] = "ipv4_addresses";
inline constexpr char kIPv6Addresses[] = "ipv6_addresses";
// Outputs.
inline constexpr char kHTTPSStatus[] = "https_status";
inline constexpr char kV2Status[] = "v2_status";
inline constexpr char kActualIP[] = "actual_ip";
inline constexpr char kActualIPType[] = "actual_ip_type";
inline constexpr char kIPMatch[] = "ip_match";
inline constexpr char kDNSMismatch[] = "dns_mismatch";
inline constexpr char kWWWAuth[] = "www_auth";
// The values of the WWW-Authenticate fields that "www_auth" joins, one per
// field, so that the token step reads each field on its own.
inline constexpr char kWWWAuthFields[] = "www_auth_fields";
using keys::kFailedDomain;
inline constexpr char kError[] = "error";
}  // namespace connectivity

// "auth-flow": the bearer-token flow.
namespace auth {
inline constexpr char kStep[] = "auth-flow";
// Inputs (kDomain is also an output).
inline constexpr char kDomain[] = "domain";
inline constexpr char kWWWAuth[] = "www_auth";
// The same challenge one field a value, when the answer's fields were kept:
// read in place of "www_auth" when they join to it.
inline constexpr char kWWWAuthFields[] = "www_auth_fields";
inline constexpr char kUsername[] = "username";
inline constexpr char kPassword[] = "password";
inline constexpr char kScope[] = "scope";
inline constexpr char kImagePath[] = "image_path";
inline constexpr char kTag[] = "tag";
// The status of the connectivity step's /v2/ answer: with no challenge, a 2xx
// answer means that the registry asks for no token.
inline constexpr char kV2Status[] = "v2_status";
// Outputs.
inline constexpr char kRealmDomain[] = "realm_domain";
inline constexpr char kRealmIPs[] = "realm_ips";
inline constexpr char kRealmActualIP[] = "realm_actual_ip";
inline constexpr char kRealmActualIPType[] = "realm_actual_ip_type";
inline constexpr char kRealmIPMatch[] = "realm_ip_match";
inline constexpr char kTokenObtained[] = "token_obtained";
inline constexpr char kTokenStatus[] = "token_status";
inline constexpr char kTokenRequestStatus[] = "token_request_status";
inline constexpr char kTokenRequestURL[] = "token_request_url";
inline constexpr char kTokenRequestError[] = "token_request_error";
inline constexpr char kAnonymousTokenValidationSuccess[] = "anonymous_token_validation_success";
inline constexpr char kAnonymousTokenValidationMessage[] = "anonymous_token_validation_message";
// Whether the registry refused the anonymous token as access control (a
// failed check that is not a refusal names another fault).
inline constexpr char kAnonymousTokenAccessDenied[] = "anonymous_token_access_denied";
// Why no anonymous token could be had, when credentials were given (without
// them the reason is the step's own error).
inline constexpr char kAnonymousTokenError[] = "anonymous_token_error";
inline constexpr char kTokenValidationSuccess[] = "token_validation_success";
inline constexpr char kTokenValidationMessage[] = "token_validation_message";
// The same for the token obtained with the user's credentials: only a refusal
// is read as a matter of permissions.
inline constexpr char kTokenAccessDenied[] = "token_access_denied";
// A token check that the registry redirected to another host or port, or
// down to plain HTTP, where the token was withheld and the answer there
// still decided: what happened, in words. One for each token.
inline constexpr char kAnonymousTokenValidationRedirect[] = "anonymous_token_validation_redirect";
inline constexpr char kTokenValidationRedirect[] = "token_validation_redirect";
// The token request that decides the step was refused while it asked for
// push too, and asking for pull alone got the token: what was refused and
// what was granted, in words.
inline constexpr char kTokenRequestPushRefused[] = "token_request_push_refused";
// A registry whose /v2/ answered 2xx without a challenge asks for no token:
// the step says so and checks the image's manifest without one.
inline constexpr char kTokenNotRequired[] = "token_not_required";
inline constexpr char kManifestCheckURL[] = "manifest_check_url";
inline constexpr char kManifestCheckStatus[] = "manifest_check_status";
inline constexpr char kManifestCheckSuccess[] = "manifest_check_success";
inline constexpr char kManifestCheckMessage[] = "manifest_check_message";
inline constexpr char kManifestCheckAccessDenied[] = "manifest_check_access_denied";
// The challenge of a manifest that asked for authentication when /v2/ (2xx,
// no challenge) did not: the step follows it as a pull does, in place of a
// challenge of /v2/.
inline constexpr char kManifestChallenge[] = "manifest_challenge";
// A registry whose login is HTTP Basic has no token service: the step says
// so and asks the registry itself, without and then with the credentials
// (the anonymous and credential validation keys hold the verdicts), at this
// URL.
inline constexpr char kBasicAuth[] = "basic_auth";
inline constexpr char kBasicCheckURL[] = "basic_check_url";
using keys::kFailedDomain;
inline constexpr char kAuthFailed[] = "auth_failed";
inline constexpr char kError[] = "error";
}  // namespace auth

// "packet-capture": captures and analyses traffic to the hosts that failed.
namespace capture {
inline constexpr char kStep[] = "packet-capture";
// Inputs (kTargetDomains and kPacketCount are also outputs).
inline constexpr char kTargetDomains[] = "target_domains";
inline constexpr char kDomain[] = "domain";
inline constexpr char kDuration[] = "duration";
inline constexpr char kPacketCount[] = "packet_count";
// Outputs.
inline constexpr char kCapturedPackets[] = "captured_packets";
inline constexpr char kOutput[] = "output";
// A core::DomainCaptureResults record, one entry per target host.
inline constexpr char kDomainResults[] = "domain_results";
inline constexpr char kError[] = "error";
}  // namespace capture

}  // namespace vantrel::core::keys
