// The client side of the registry's token authentication.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "diagnosis/core/error.h"

namespace vantrel::actions {

struct BasicAuthCredentials {
  std::string Username;
  std::string Password;
};

struct AuthChallenge {
  std::string Realm;
  std::string Service;
  std::string Scope;
};

// Realm, service and scope of a WWW-Authenticate value, all lower-cased.
// Fails with "no realm found in auth header: <lower-cased header>".
std::tuple<std::string, std::string, std::string, core::Error> ParseAuthHeader(const std::string& header);

// The token request URL: the realm, and when service or scope is given,
// "?" and the form-encoded parameters in key order.
std::string buildTokenURL(const std::string& realm, const std::string& service, const std::string& scope);

// Asks the token service for a token under the "Requesting token from %s"
// indicator; Basic credentials are sent only when both texts are non-empty.
// Returns the token, the HTTP status (0 without a response) and the error.
std::tuple<std::string, int, core::Error> RequestToken(const std::string& realm, const std::string& service,
                                                       const std::string& scope, const std::string& username,
                                                       const std::string& password);

std::tuple<std::string, int, core::Error> sendTokenRequest(
    const std::string& url, const std::optional<BasicAuthCredentials>& credentials);

// Takes the token out of a token response body ("token", else
// "access_token"; each only when it is a JSON string).
std::pair<std::string, core::Error> parseTokenResponse(const std::string& body);

// True when the error means a host could not be reached or did not answer.
bool IsNetworkError(const core::Error& err);

}  // namespace vantrel::actions
