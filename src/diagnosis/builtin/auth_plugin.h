// The "auth-flow" step: follows the registry's bearer-token challenge to the
// token service, asks it for an anonymous token and, with the user's consent,
// for a token obtained with the user's credentials, and checks each token
// against the registry. A registry whose login is HTTP Basic has no token
// service: the step asks the registry itself, without and then, with the
// user's consent, with the credentials, as a pull does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "diagnosis/actions/auth.h"
#include "diagnosis/actions/dns.h"
#include "diagnosis/actions/registry.h"
#include "diagnosis/core/error.h"
#include "diagnosis/core/interface.h"

namespace vantrel::builtin {

// The outcome of the token flow.
struct TokenRequestResult {
  // Display URL of the last token request ("<realm>?service=<s>&scope=<s>",
  // unescaped); empty when the request with credentials was not sent.
  std::string URL;
  // HTTP status of that request; 0 without a response or when not sent.
  int Status = 0;
  // The anonymous token without credentials, else the credential token.
  std::string Token;
  std::string Error;
  // The token service's host when a token request failed on the network.
  std::string FailedDomain;
  // The request with credentials failed for a reason other than the network.
  bool AuthFailed = false;
  // A token request with the credentials was sent (they were given, the
  // token service was reachable, the user agreed): only then do the
  // credentials decide the step.
  bool CredentialRequestSent = false;
  // The request that URL names got its token for pull alone, after the
  // token service refused the scope with push (403 to the credentials;
  // 401 or 403 without them): what was refused and what was granted, in
  // words; "" otherwise.
  std::string PushRefused;
  // Why the anonymous request got no token, when the token service neither
  // refused it (401, 403) nor could be reached: unless a request with the
  // credentials was sent, the step fails on it; else it is shown beside
  // their verdict.
  std::string AnonymousError;
  std::optional<actions::TokenValidationResult> AnonymousTokenValidation;
  std::optional<actions::TokenValidationResult> TokenValidation;
};

// One token request as the step makes it, with the answer that counts.
struct TokenAttempt {
  // The request whose answer this is: the scope may be the one asked for
  // cut down to pull alone (see PushRefused).
  actions::AuthChallenge Asked;
  actions::TokenAnswer Answer;
  // The token service refused the scope as asked, with push, and granted
  // pull alone: what was refused and what was granted; "" otherwise.
  std::string PushRefused;
};

// The image whose manifest the registry is asked about with each token.
struct RegistryImage {
  std::string Domain;
  std::string ImagePath;
  std::string Tag;
};

// The network operations the step calls. The defaults are the real probes;
// tests put local stand-ins in their place.
struct AuthProbes {
  std::function<actions::DigResult(const std::string& host)> DigDomain;
  std::function<std::tuple<std::string, std::string, core::Error>(const std::string& host)> GetActualIP;
  std::function<actions::TokenAnswer(const actions::AuthChallenge& request,
                                     const actions::BasicAuthCredentials& credentials)>
      RequestToken;
  std::function<actions::TokenValidationResult(const std::string& domain, const std::string& repository,
                                               const std::string& tag, const std::string& token)>
      ValidateToken;
  // A registry that asks for no token: its manifest without any credentials.
  std::function<actions::TokenValidationResult(const std::string& domain, const std::string& repository,
                                               const std::string& tag)>
      CheckManifestWithoutToken;
  // A registry whose login is HTTP Basic: its manifest (its API base
  // without a repository), with the credentials in Basic form when they
  // are given, else without any.
  std::function<actions::TokenValidationResult(const std::string& domain, const std::string& repository,
                                               const std::string& tag,
                                               const actions::BasicAuthCredentials* credentials)>
      CheckBasicAccess;
};

AuthProbes DefaultAuthProbes();

class AuthPlugin : public core::DiagnosticPlugin {
 public:
  AuthPlugin();
  explicit AuthPlugin(AuthProbes probes);

  core::PluginCategory Category() const override;
  std::string Description() const override;
  std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> Execute(
      core::ValueMap inputs, core::ExecutionContext& ctx) override;
  core::PluginIO IO() const override;
  std::string Name() const override;
  int Priority() const override;
  bool RequiresConfirmation() const override;
  bool ShouldRun(const core::ExecutionContext& ctx) const override;

  // The anonymous attempt, then (when both credentials are given and the
  // token service was reachable) the attempt with credentials.
  // `request` is the token request to make: the challenge's realm and
  // service, and the scope in use.
  TokenRequestResult performTokenRequestNew(const actions::AuthChallenge& request,
                                            const actions::BasicAuthCredentials& credentials,
                                            const RegistryImage& image,
                                            const core::ExecutionContext& ctx) const;

  // Returns the anonymous attempt: its token (possibly empty), its status,
  // and an error only when the request failed on the network. Any other
  // failure but a refusal (401, 403) is kept in result.AnonymousError.
  TokenAttempt performAnonymousAuth(const actions::AuthChallenge& request, const RegistryImage& image,
                                    TokenRequestResult& result) const;

  TokenRequestResult performCredentialAuth(const actions::AuthChallenge& request,
                                           const actions::BasicAuthCredentials& credentials,
                                           const RegistryImage& image, const core::ExecutionContext& ctx,
                                           TokenRequestResult result) const;

 private:
  AuthProbes probes_;
};

std::shared_ptr<core::DiagnosticPlugin> NewAuthPlugin();

}  // namespace vantrel::builtin
