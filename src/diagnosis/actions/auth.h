// The client side of the registry's token authentication.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diagnosis/core/error.h"

namespace vantrel::actions {

struct BasicAuthCredentials {
  std::string Username;
  std::string Password;
};

// What a bearer challenge names, and so what a token request asks for.
struct AuthChallenge {
  std::string Realm;
  std::string Service;
  std::string Scope;
};

// The token service's answer to one token request.
struct TokenAnswer {
  std::string Token;
  // The HTTP status; 0 without a response.
  int Status = 0;
  core::Error Err;
};

// Realm, service and scope of the Bearer challenge of a WWW-Authenticate
// value (or of several fields' values, one a line: ChallengeFields), wherever
// it stands, each exactly as the challenge writes it (only the scheme and the
// parameter names are compared without case; an unquoted value is a token).
// Fails with "no realm found in auth header: <header>", the header as shown
// (ShownChallenge).
std::pair<AuthChallenge, core::Error> ParseAuthHeader(const std::string& header);

// `url` with `query` (already encoded) added to its query: after "?" when
// the URL has none, else after "&" (nothing when its query ends in "?" or
// "&"), and before a "#fragment", which is never sent. An empty query
// leaves the URL as it is.
std::string JoinQuery(const std::string& url, const std::string& query);

// The token request URL: the realm with the form-encoded service and scope
// (those given, in key order) joined to its query (JoinQuery).
std::string buildTokenURL(const std::string& realm, const std::string& service, const std::string& scope);

// The Authorization value of HTTP Basic authentication (RFC 7617) for the
// credentials: "Basic " and the base64 form of "<user>:<password>".
std::string BasicAuthorization(const BasicAuthCredentials& credentials);

// Asks the token service at request.Realm for a token under the "Requesting
// token from %s" indicator; Basic credentials are sent only when both texts
// are non-empty.
TokenAnswer RequestToken(const AuthChallenge& request, const BasicAuthCredentials& credentials);

// The time a token request may take, from its start to the end of the body.
inline constexpr std::chrono::seconds kTokenRequestTimeLimit{10};

// One GET of the token URL through the shared client, cut off at
// `time_limit`; the body is read and the token taken out of it.
TokenAnswer sendTokenRequest(const std::string& url, const std::optional<BasicAuthCredentials>& credentials,
                             std::chrono::milliseconds time_limit = kTokenRequestTimeLimit);

// Takes the token out of a token response body ("token", else
// "access_token"; each only when it is a JSON string). Member names match
// as the pull clients match them: the exact name, or else the same name
// under Unicode's simple case folding ("Token", "ACCESS_TOKEN"). An error
// quotes a body that is a JSON object as far as it goes (or null), with its
// token members redacted; a body of any other shape (a bare JWT, a JSON
// string, form encoding) may be a token itself and is described by its size
// and `content_type` (the answer's Content-Type, "" when it had none)
// instead.
std::pair<std::string, core::Error> parseTokenResponse(const std::string& body,
                                                       std::string_view content_type = {});

// A token response body as it may be quoted in a message: the string value
// of every member named "token", "access_token", "refresh_token" or
// "id_token" (in any case, as parseTokenResponse matches names), at any
// depth, replaced by kRedactedMark (between the quotes it had). A lexical
// scan, so that a body that is not JSON, or is cut short, is covered too;
// every other byte stays as it was.
inline constexpr char kRedactedMark[] = "[redacted]";
std::string RedactTokenMembers(std::string_view body);

// True when the token service itself refused the request: the answer
// failed with its own status, 401 or 403, whatever became of its body (one
// that does not decode is named in the error, as a pull judges the status
// alone). A redirect that the credentials were withheld from, whatever
// answered there, is no refusal.
bool IsTokenRefusal(const TokenAnswer& answer);

// True when the error means a host could not be reached or did not answer.
bool IsNetworkError(const core::Error& err);

}  // namespace vantrel::actions
