// The client side of the registry's token authentication.
#pragma once

#include <optional>
#include <string>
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

TokenAnswer sendTokenRequest(const std::string& url, const std::optional<BasicAuthCredentials>& credentials);

// Takes the token out of a token response body ("token", else
// "access_token"; each only when it is a JSON string).
std::pair<std::string, core::Error> parseTokenResponse(const std::string& body);

// True when the error means a host could not be reached or did not answer.
bool IsNetworkError(const core::Error& err);

}  // namespace vantrel::actions
