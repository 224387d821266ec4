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

// Realm, service and scope of a WWW-Authenticate value, all lower-cased.
// Fails with "no realm found in auth header: <lower-cased header>".
std::pair<AuthChallenge, core::Error> ParseAuthHeader(const std::string& header);

// The token request URL: the realm, and when service or scope is given,
// "?" and the form-encoded parameters in key order.
std::string buildTokenURL(const std::string& realm, const std::string& service, const std::string& scope);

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
// "access_token"; each only when it is a JSON string).
std::pair<std::string, core::Error> parseTokenResponse(const std::string& body);

// A token response body as it may be quoted in a message: the string value
// of every member named "token", "access_token", "refresh_token" or
// "id_token", at any depth, replaced by kRedactedMark (between the quotes
// it had). A lexical scan, so that a body that is not JSON, or is cut
// short, is covered too; every other byte stays as it was.
inline constexpr char kRedactedMark[] = "[redacted]";
std::string RedactTokenMembers(std::string_view body);

// True when the token service itself refused the request: the answer
// failed with its own status, 401 or 403. A redirect that the credentials
// were withheld from, whatever answered there, is no refusal.
bool IsTokenRefusal(const TokenAnswer& answer);

// True when the error means a host could not be reached or did not answer.
bool IsNetworkError(const core::Error& err);

}  // namespace vantrel::actions
