// Registry API v2 checks, the verdict on a token, and the verdict on a pull
// from a registry whose login is HTTP Basic.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/actions/auth.h"
#include "diagnosis/actions/challenge.h"
#include "diagnosis/actions/context.h"
#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

struct TokenValidationResult {
  std::string URL;
  int Status = 0;
  std::string Error;
  bool Valid = false;
  std::string Message;
  // The registry refused the token as access control: 401 or 403 with a
  // challenge that carries error="insufficient_scope" or no error code.
  // Any other failed check (a token rejected as invalid, another status, no
  // answer, a token that was not sent) is not a refusal.
  bool AccessDenied = false;
  // When the registry redirected the check to another host or port, or
  // down to plain HTTP, the token was withheld there and that answer still
  // decided the check: what happened, in words ("The registry redirected
  // the request to <url>, which served the manifest without the token"),
  // the URL without its query (see HTTPResponse::AuthorizationWithheld).
  // "" when the check was not redirected so, or failed on it.
  std::string RedirectNote;
  // CheckManifestWithoutToken only: the WWW-Authenticate value of a 401 or
  // 403 answer as shown (as V2CheckResult::Challenge), "" when it carried
  // none, and the same values one per field.
  std::string Challenge;
  std::vector<std::string> ChallengeFields;
  // CheckBasicAccess only: no answer arrived, for a reason of the network
  // kind (the registry could not be reached).
  bool Unreachable = false;
};

struct V2CheckResult {
  bool Reached = false;
  int Status = 0;
  // Every WWW-Authenticate value of the answer, in order, joined with ", ":
  // the challenge as shown.
  std::string Challenge;
  // The same values, one per field: the challenge readers take them as
  // ChallengeFields(...), so that each field is read on its own.
  std::vector<std::string> ChallengeFields;
  // The redirect that the token was withheld from, "" when none (see
  // HTTPResponse::AuthorizationWithheld).
  std::string AuthorizationWithheld;
  core::Error Err;
};

struct ManifestCheckResult {
  bool Reached = false;
  int Status = 0;
  bool Valid = false;
  std::string Message;
  bool AccessDenied = false;
  std::string RedirectNote;  // as in TokenValidationResult
  core::Error Err;
};

class RegistryClient {
 public:
  explicit RegistryClient(HTTPClient client) : client_(std::move(client)) {}

  // GET "https://<domain>/v2/", keeping the challenge.
  V2CheckResult CheckV2Endpoint(const Context& ctx, const std::string& domain) const;
  // The same with "Authorization: Bearer <token>".
  V2CheckResult CheckV2EndpointWithToken(const Context& ctx, const std::string& domain,
                                         const std::string& token) const;
  // GET the manifest of repository:tag ("latest" when tag is empty).
  ManifestCheckResult ValidateManifestAccess(const Context& ctx, const std::string& domain,
                                             const std::string& repository, const std::string& tag,
                                             const std::string& token) const;
  // The verdict on `token`: the manifest when a repository is given, else
  // the API base. A redirect to another host or port, or down to plain
  // HTTP, goes on without the token: a 401 or 403 from there fails the
  // check and names the redirect; any other answer is judged as it stands,
  // with RedirectNote saying so (storage hosts serve manifests that way).
  TokenValidationResult ValidateToken(const Context& ctx, const std::string& domain,
                                      const std::string& repository, const std::string& tag,
                                      const std::string& token) const;
  // The verdict on a pull from a registry that asks for no token: GET the
  // manifest of repository:tag ("latest" when tag is empty) without any
  // Authorization header. 200 and 404 are valid as for a token; 401 and 403
  // are a refusal (AccessDenied), with the answer's challenge kept; anything
  // else, or no answer, is neither.
  TokenValidationResult CheckManifestWithoutToken(const Context& ctx, const std::string& domain,
                                                  const std::string& repository,
                                                  const std::string& tag) const;
  // The verdict on a pull from a registry whose login is HTTP Basic, which
  // has no token service: GET the manifest of repository:tag ("latest"
  // when tag is empty), or the API base without a repository, with the
  // credentials in Basic form when `credentials` is given, else without
  // any. The request goes to the registry host over HTTPS only; the client
  // never lets the credentials follow a redirect to another host or port,
  // nor down to plain HTTP (see http_redirect.h). 200, and 404 for a
  // manifest, are valid; 401 and 403 are a refusal (AccessDenied); a
  // redirect that the credentials were withheld from is judged as in
  // ValidateToken; anything else, or no answer, is neither.
  TokenValidationResult CheckBasicAccess(const Context& ctx, const std::string& domain,
                                         const std::string& repository, const std::string& tag,
                                         const BasicAuthCredentials* credentials) const;

 private:
  HTTPClient client_;
};

// A client with the shared setup and a 10 s limit per request.
RegistryClient NewRegistryClient();

}  // namespace vantrel::actions
