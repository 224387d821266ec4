// Registry API v2 checks and the verdict on a token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
};

struct V2CheckResult {
  bool Reached = false;
  int Status = 0;
  std::string Challenge;  // the first WWW-Authenticate value
  // The plain-http URL a redirect led to, "" when none (see HTTPResponse).
  std::string PlainHTTPRedirect;
  core::Error Err;
};

struct ManifestCheckResult {
  bool Reached = false;
  int Status = 0;
  bool Valid = false;
  std::string Message;
  bool AccessDenied = false;
  core::Error Err;
};

// The authentication scheme a WWW-Authenticate value begins with, as
// written ("Bearer", "Basic"); "" when it does not begin with one (a token
// followed by "=" is a parameter, not a scheme).
std::string ChallengeScheme(std::string_view challenge);

// The value of the parameter `name` (compared without case) of a
// WWW-Authenticate value, unquoted; nullopt when there is none.
std::optional<std::string> ChallengeParam(std::string_view challenge, std::string_view name);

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
  // the API base.
  TokenValidationResult ValidateToken(const Context& ctx, const std::string& domain,
                                      const std::string& repository, const std::string& tag,
                                      const std::string& token) const;
  // The verdict on a pull from a registry that asks for no token: GET the
  // manifest of repository:tag ("latest" when tag is empty) without any
  // Authorization header. 200 and 404 are valid as for a token; 401 and 403
  // are a refusal (AccessDenied); anything else, or no answer, is neither.
  TokenValidationResult CheckManifestWithoutToken(const Context& ctx, const std::string& domain,
                                                  const std::string& repository,
                                                  const std::string& tag) const;

 private:
  HTTPClient client_;
};

// A client with the shared setup and a 10 s limit per request.
RegistryClient NewRegistryClient();

}  // namespace vantrel::actions
