#include "diagnosis/builtin/auth_plugin.h"

#include <utility>

#include "diagnosis/actions/auth.h"
#include "diagnosis/actions/connectivity.h"
#include "diagnosis/actions/context.h"
#include "diagnosis/actions/host_name.h"
#include "diagnosis/actions/parse.h"
#include "diagnosis/builtin/inputs.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/strings.h"

namespace vantrel::builtin {

namespace {

namespace key = core::keys::auth;

// The token request as shown to the user: never escaped, both keys named,
// joined to the realm's own query as the request joins them.
std::string displayURL(const actions::AuthChallenge& request) {
  return actions::JoinQuery(request.Realm, "service=" + request.Service + "&scope=" + request.Scope);
}

// The scope with its actions cut down to pull alone, to ask once more
// after a refusal: "" when there is nothing to cut (pull alone already, no
// pull at all, or more than one scope in the text).
std::string pullOnlyScope(const std::string& scope) {
  if (scope.find(' ') != std::string::npos) return "";
  const size_t colon = scope.rfind(':');
  if (colon == std::string::npos) return "";
  bool pull = false;
  bool more = false;
  size_t start = colon + 1;
  for (;;) {
    const size_t comma = scope.find(',', start);
    const std::string action = scope.substr(start, comma == std::string::npos ? comma : comma - start);
    if (action == "pull") {
      pull = true;
    } else if (!action.empty()) {
      more = true;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pull && more ? scope.substr(0, colon + 1) + "pull" : "";
}

bool bothGiven(const actions::BasicAuthCredentials& credentials) {
  return !credentials.Username.empty() && !credentials.Password.empty();
}

// The step fails with `failure`, its error and its "error" output.
void failStep(core::ExecutionResult& result, const std::string& failure) {
  result.SetOutput(key::kError, failure);
  result.SetError(failure);
}

// One token request. A token service may refuse the whole request when the
// user may pull but not push, instead of granting the part it allows: it is
// then asked once more for pull alone, and that answer is the one that
// counts, a refusal included. With credentials only a 403 (the user is
// known and may not do all that was asked) is asked again: a 401 is the
// refusal of the credentials themselves, and asking again would count as a
// second failed login. Without credentials a 401 is asked again too, as a
// pull asks for pull alone: a token service may refuse an anonymous
// request for push with 401 and grant pull, and the token a pull would use
// must be checked.
TokenAttempt requestToken(const AuthProbes& probes, const actions::AuthChallenge& request,
                          const actions::BasicAuthCredentials& credentials) {
  TokenAttempt attempt{request, probes.RequestToken(request, credentials), ""};
  if (!actions::IsTokenRefusal(attempt.Answer)) return attempt;
  if (bothGiven(credentials) && attempt.Answer.Status != 403) return attempt;
  const std::string pull = pullOnlyScope(request.Scope);
  if (pull.empty()) return attempt;
  const int refused_status = attempt.Answer.Status;
  attempt.Asked.Scope = pull;
  attempt.Answer = probes.RequestToken(attempt.Asked, credentials);
  if (!attempt.Answer.Err && !attempt.Answer.Token.empty()) {
    attempt.PushRefused = "the token service refused the scope " + core::Quote(request.Scope) +
                          " with status " + std::to_string(refused_status) + " and granted " +
                          core::Quote(pull);
  }
  return attempt;
}

// An optional input: its text when present and a text, else "".
std::string optionalText(const core::ValueMap& inputs, const std::string& key) {
  return core::ReadString(core::Lookup(inputs, key).first);
}

// Whether the registry's login is HTTP Basic: it offers no Bearer
// challenge, and its first challenge is Basic.
bool usesBasic(const std::string& www_auth) {
  return !actions::OffersBearer(www_auth) && core::EqualFold(actions::ChallengeScheme(www_auth), "basic");
}

// The failure text when the registry offers no Bearer challenge, and its
// first challenge names another authentication scheme than Basic, which
// has no token service; "" when a Bearer challenge is offered at any
// position, or when the value does not begin with a scheme name (a token
// not followed by "=").
std::string otherSchemeFailure(const std::string& www_auth) {
  if (actions::OffersBearer(www_auth)) return "";
  const std::string scheme = actions::ChallengeScheme(www_auth);
  if (scheme.empty() || core::EqualFold(scheme, "bearer")) return "";
  return "the registry uses the " + core::Quote(scheme) +
         " authentication scheme, which has no token service";
}

// What the step reads from its inputs.
struct StepInputs {
  // The challenge as the readers take it (challengeToRead).
  std::string www_auth;
  // The /v2/ answer's status; 0 when not given.
  int64_t v2_status = 0;
  actions::BasicAuthCredentials credentials;
  std::string scope;
  RegistryImage image;
};

// A challenge as the readers take it: each field on its own when its
// fields were kept and are the ones `shown` joins; else `shown` as it is.
std::string challengeToRead(const std::string& shown, const core::TextList& fields) {
  std::string read = actions::ChallengeFields(fields);
  return !fields.empty() && actions::ShownChallenge(read) == shown ? read : shown;
}

// Reads the inputs; the failure text when a required one is missing or
// unusable.
std::string readInputs(const core::ValueMap& inputs, StepInputs* in) {
  std::string domain;
  if (std::string failure = RequiredText(inputs, key::kDomain, domain); !failure.empty()) return failure;
  in->v2_status = core::ReadInt(core::Lookup(inputs, key::kV2Status).first);
  // An empty challenge is what a registry sends that asks for no token; it
  // can only be judged with the status of the answer that carried it.
  if (std::string failure = RequiredText(inputs, key::kWWWAuth, in->www_auth); !failure.empty()) {
    const std::string* text = core::Lookup(inputs, key::kWWWAuth).first.AsText();
    if (text == nullptr || !text->empty() || in->v2_status <= 0) return failure;
  }
  in->www_auth =
      challengeToRead(in->www_auth, core::ReadStringSlice(core::Lookup(inputs, key::kWWWAuthFields).first));
  in->credentials.Username = optionalText(inputs, key::kUsername);
  in->credentials.Password = optionalText(inputs, key::kPassword);
  in->scope = optionalText(inputs, key::kScope);
  in->image.Domain = domain;
  in->image.ImagePath = optionalText(inputs, key::kImagePath);
  in->image.Tag = optionalText(inputs, key::kTag);
  return "";
}

// The challenge as the token client reads it, with the realm's host; the
// failure text when no token can be asked for.
std::string readChallenge(const std::string& www_auth, core::ExecutionResult& result,
                          actions::AuthChallenge* challenge, std::string* realm_host) {
  if (std::string failure = otherSchemeFailure(www_auth); !failure.empty()) return failure;
  auto [parsed, parse_err] = actions::ParseAuthHeader(www_auth);
  if (parse_err) return "failed to parse auth header: " + parse_err.Message();

  // The realm as the token client reads it: the host shown, resolved,
  // compared and named on failure is the host its requests go to, and user
  // information in the realm is neither sent nor shown.
  const actions::RealmURL parsed_realm = actions::ParseRealm(parsed.Realm);
  result.SetOutput(key::kRealmDomain, parsed_realm.Shown);
  if (!parsed_realm.Usable) {
    // Nothing can be asked of it: no lookups, no token request.
    return "cannot request a token from the realm " + core::Quote(actions::RealmForDisplay(parsed.Realm)) +
           ": " + parsed_realm.Reason;
  }
  *challenge = parsed;
  challenge->Realm = parsed_realm.URL;
  *realm_host = parsed_realm.Host;
  return "";
}

// A registry whose /v2/ answer carried no challenge. A 2xx answer asks for
// no token: with an image, the step asks for its manifest without one, as
// a pull does. When the manifest is refused with a challenge, that
// challenge is the registry's, and it is returned for the step to follow,
// as a pull follows it; otherwise (""), the verdict is made here: the
// registry asks for no token. Any other /v2/ status is a failure that
// names it.
std::string judgeWithoutChallenge(const AuthProbes& probes, const StepInputs& in,
                                  core::ExecutionResult& result) {
  if (in.v2_status < 200 || in.v2_status > 299) {
    const std::string failure = "the registry answered /v2/ with status " + std::to_string(in.v2_status) +
                                " and no WWW-Authenticate challenge, so no token can be requested";
    failStep(result, failure);
    return "";
  }
  if (in.image.ImagePath.empty()) {
    result.SetOutput(key::kTokenNotRequired, true);
    result.Success = true;
    return "";
  }
  const actions::TokenValidationResult check =
      probes.CheckManifestWithoutToken(in.image.Domain, in.image.ImagePath, in.image.Tag);
  result.SetOutput(key::kManifestCheckURL, check.URL);
  result.SetOutput(key::kManifestCheckStatus, check.Status);
  result.SetOutput(key::kManifestCheckSuccess, check.Valid);
  result.SetOutput(key::kManifestCheckMessage, check.Message);
  result.SetOutput(key::kManifestCheckAccessDenied, check.AccessDenied);
  if (check.AccessDenied && !check.Challenge.empty()) {
    result.SetOutput(key::kManifestChallenge, check.Challenge);
    return challengeToRead(check.Challenge, check.ChallengeFields);
  }
  result.SetOutput(key::kTokenNotRequired, true);
  // A refusal is the registry's access control, as for an anonymous token;
  // with credentials given it fails the step, since the registry named no
  // way to present them.
  if (check.Valid || (check.AccessDenied && !bothGiven(in.credentials))) {
    result.Success = true;
    return "";
  }
  std::string failure = check.Message;
  if (check.AccessDenied) failure += " (the registry sent no challenge, so the credentials were not used)";
  failStep(result, failure);
  return "";
}

// Asks the user before the credentials are sent to `server` for
// `operation`; without a confirmation handler the answer is yes.
bool consentToSend(const core::ExecutionContext& ctx, const actions::BasicAuthCredentials& credentials,
                   const std::string& operation, const std::string& server) {
  if (!ctx.Confirm) return true;
  core::ConfirmDetails details = {
      {"operation", operation},
      {"username", credentials.Username},
      // A host in UTF-8 with the ASCII form the credentials go to.
      {"auth_server", actions::URLWithASCIIForm(server)},
  };
  auto [agreed, save_path] = ctx.Confirm(core::keys::confirm::kCredentialAuth,
                                         "Use your provided credentials for authentication test", details);
  (void)save_path;
  return agreed;
}

// One request to a registry whose login is HTTP Basic, under the keys of
// the anonymous or of the credential token check.
void recordBasicCheck(const actions::TokenValidationResult& check, bool with_credentials,
                      core::ExecutionResult& result) {
  result.SetOutput(with_credentials ? key::kTokenValidationSuccess : key::kAnonymousTokenValidationSuccess,
                   check.Valid);
  result.SetOutput(with_credentials ? key::kTokenValidationMessage : key::kAnonymousTokenValidationMessage,
                   check.Message);
  result.SetOutput(with_credentials ? key::kTokenAccessDenied : key::kAnonymousTokenAccessDenied,
                   check.AccessDenied);
  if (!check.RedirectNote.empty()) {
    result.SetOutput(
        with_credentials ? key::kTokenValidationRedirect : key::kAnonymousTokenValidationRedirect,
        check.RedirectNote);
  }
}

// A registry whose login is HTTP Basic has no token service: a pull sends
// the credentials to the registry itself, and the step asks as a pull
// does. First the manifest (the API base without an image) without
// credentials; then, when both credentials are given, the anonymous request
// reached the registry and the user agrees, the same request with them in
// Basic form (to the registry host over HTTPS only, never along a redirect
// to another host or port). The request with the credentials decides when
// it was sent, else the one without: served passes, a refusal (401, 403)
// fails the step and names it. A registry that could not be reached is
// the failed domain.
void judgeBasic(const AuthProbes& probes, const StepInputs& in, const core::ExecutionContext& ctx,
                core::ExecutionResult& result) {
  const RegistryImage& image = in.image;
  result.SetOutput(key::kBasicAuth, true);
  const actions::TokenValidationResult anonymous =
      probes.CheckBasicAccess(image.Domain, image.ImagePath, image.Tag, nullptr);
  result.SetOutput(key::kBasicCheckURL, anonymous.URL);
  recordBasicCheck(anonymous, false, result);
  if (anonymous.Unreachable) {
    result.SetOutput(key::kFailedDomain, image.Domain);
    failStep(result, "anonymous access check failed due to network error: " + anonymous.Error);
    return;
  }

  std::string not_sent = "no credentials provided";
  if (bothGiven(in.credentials)) {
    if (consentToSend(ctx, in.credentials, "Send credentials to the registry with HTTP Basic authentication",
                      "https://" + image.Domain)) {
      const actions::TokenValidationResult checked =
          probes.CheckBasicAccess(image.Domain, image.ImagePath, image.Tag, &in.credentials);
      recordBasicCheck(checked, true, result);
      if (checked.Unreachable) {
        result.SetOutput(key::kFailedDomain, image.Domain);
        failStep(result, "access check with credentials failed due to network error: " + checked.Error);
        return;
      }
      if (checked.Valid) {
        result.SetOutput(key::kTokenObtained, false);
        result.Success = true;
        return;
      }
      result.SetOutput(key::kAuthFailed, true);
      failStep(result, checked.AccessDenied
                           ? "the registry refused the credentials sent with HTTP Basic authentication "
                             "with status " +
                                 std::to_string(checked.Status)
                           : checked.Message);
      return;
    }
    not_sent = "the user declined to send the credentials";
  }

  // No request with the credentials was sent: the anonymous one is the
  // pull's.
  if (anonymous.Valid) {
    result.SetOutput(key::kTokenObtained, false);
    result.Success = true;
    return;
  }
  failStep(result, anonymous.AccessDenied
                       ? "the registry refused the request without credentials with status " +
                             std::to_string(anonymous.Status) + " (" + not_sent + ")"
                       : anonymous.Message);
}

// Where the token service's name leads: its DNS answers and the address a
// connection would use. Neither lookup fails the step.
void recordRealmAddresses(const AuthProbes& probes, const std::string& realm_host,
                          core::ExecutionResult& result) {
  actions::DigResult dns = probes.DigDomain(realm_host);
  core::TextList realm_ips = dns.ResolvedIPv4;
  realm_ips.insert(realm_ips.end(), dns.ResolvedIPv6.begin(), dns.ResolvedIPv6.end());
  result.SetOutput(key::kRealmIPs, realm_ips);

  auto [actual_ip, actual_ip_type, lookup_err] = probes.GetActualIP(realm_host);
  if (!lookup_err) {
    result.SetOutput(key::kRealmActualIP, actual_ip);
    result.SetOutput(key::kRealmActualIPType, actual_ip_type);
    result.SetOutput(key::kRealmIPMatch, actions::CheckIPMatch(actual_ip, dns));
  }
}

// Whether the anonymous attempt decides the step, as it does without
// credentials: no request with them was sent (none given, or the user
// declined), and nothing about them failed the step first.
bool anonymousDecides(const TokenRequestResult& flow) {
  return !flow.CredentialRequestSent && !flow.AuthFailed;
}

// The outputs of the token requests and of the checks of their tokens.
void recordFlow(const TokenRequestResult& flow, core::ExecutionResult& result) {
  result.SetOutput(key::kTokenStatus, flow.Status);
  result.SetOutput(key::kTokenRequestStatus, flow.Status);
  result.SetOutput(key::kTokenRequestURL, flow.URL);
  if (!flow.Error.empty()) result.SetOutput(key::kTokenRequestError, flow.Error);
  if (!flow.FailedDomain.empty()) result.SetOutput(key::kFailedDomain, flow.FailedDomain);
  if (!flow.PushRefused.empty()) result.SetOutput(key::kTokenRequestPushRefused, flow.PushRefused);
  if (!flow.AnonymousError.empty() && !anonymousDecides(flow)) {
    result.SetOutput(key::kAnonymousTokenError, flow.AnonymousError);
  }
  if (const auto& anonymous = flow.AnonymousTokenValidation) {
    result.SetOutput(key::kAnonymousTokenValidationSuccess, anonymous->Valid);
    result.SetOutput(key::kAnonymousTokenValidationMessage, anonymous->Message);
    result.SetOutput(key::kAnonymousTokenAccessDenied, anonymous->AccessDenied);
    if (!anonymous->RedirectNote.empty()) {
      result.SetOutput(key::kAnonymousTokenValidationRedirect, anonymous->RedirectNote);
    }
  }
  if (const auto& checked = flow.TokenValidation) {
    result.SetOutput(key::kTokenValidationSuccess, checked->Valid);
    result.SetOutput(key::kTokenValidationMessage, checked->Message);
    result.SetOutput(key::kTokenAccessDenied, checked->AccessDenied);
    if (!checked->RedirectNote.empty())
      result.SetOutput(key::kTokenValidationRedirect, checked->RedirectNote);
  }
}

// The step's verdict on the token requests.
void judgeFlow(const TokenRequestResult& flow, core::ExecutionResult& result) {
  if (!flow.Error.empty() && !flow.FailedDomain.empty()) {
    failStep(result, flow.Error);
    return;
  }
  if (!flow.Error.empty() && flow.AuthFailed) {
    result.SetOutput(key::kAuthFailed, true);
    failStep(result, flow.Error);
    return;
  }
  if (!flow.Token.empty()) {
    result.SetOutput(key::kTokenObtained, true);
    result.Success = !(flow.TokenValidation && !flow.TokenValidation->Valid);
  } else {
    // No token, or the user declined: the reason stays in
    // "token_request_error" and the step itself ran fine.
    result.SetOutput(key::kTokenObtained, false);
    result.Success = true;
  }
  // An anonymous token whose check failed for another reason than access
  // control proves nothing about the registry: its block names the reason.
  // When a token obtained with the credentials was checked too, that check
  // is the one a pull with them would repeat, and it alone decides.
  const auto& anonymous = flow.AnonymousTokenValidation;
  const bool credentials_decide = flow.CredentialRequestSent && flow.TokenValidation.has_value();
  if (anonymous && !anonymous->Valid && !anonymous->AccessDenied && !credentials_decide)
    result.Success = false;
  // Unless a request with the credentials was sent, the anonymous token is
  // the one a pull would use: not getting one is the step's failure.
  // Otherwise the verdict is the credential attempt's, and the anonymous
  // failure is shown on its own.
  if (!flow.AnonymousError.empty() && anonymousDecides(flow)) {
    failStep(result, flow.AnonymousError);
  }
}

}  // namespace

AuthProbes DefaultAuthProbes() {
  AuthProbes p;
  p.DigDomain = [](const std::string& host) { return actions::DigDomain(host); };
  p.GetActualIP = [](const std::string& host) { return actions::GetActualIP(host); };
  p.RequestToken = [](const actions::AuthChallenge& request,
                      const actions::BasicAuthCredentials& credentials) {
    return actions::RequestToken(request, credentials);
  };
  p.ValidateToken = [](const std::string& domain, const std::string& repository, const std::string& tag,
                       const std::string& token) {
    return actions::NewRegistryClient().ValidateToken(actions::Context::Background(), domain, repository, tag,
                                                      token);
  };
  p.CheckManifestWithoutToken = [](const std::string& domain, const std::string& repository,
                                   const std::string& tag) {
    return actions::NewRegistryClient().CheckManifestWithoutToken(actions::Context::Background(), domain,
                                                                  repository, tag);
  };
  p.CheckBasicAccess = [](const std::string& domain, const std::string& repository, const std::string& tag,
                          const actions::BasicAuthCredentials* credentials) {
    return actions::NewRegistryClient().CheckBasicAccess(actions::Context::Background(), domain, repository,
                                                         tag, credentials);
  };
  return p;
}

AuthPlugin::AuthPlugin() : probes_(DefaultAuthProbes()) {}
AuthPlugin::AuthPlugin(AuthProbes probes) : probes_(std::move(probes)) {}

core::PluginCategory AuthPlugin::Category() const { return "auth"; }

std::string AuthPlugin::Description() const {
  return "Docker Registry V2 authentication flow diagnosis, including Token request and validation";
}

std::string AuthPlugin::Name() const { return key::kStep; }
int AuthPlugin::Priority() const { return 30; }
bool AuthPlugin::RequiresConfirmation() const { return false; }
bool AuthPlugin::ShouldRun(const core::ExecutionContext&) const { return true; }

core::PluginIO AuthPlugin::IO() const {
  core::PluginIO io;
  io.Inputs = {
      {key::kDomain, "string", true, core::Value(), "Target domain"},
      {key::kWWWAuth, "string", true, core::Value(), "WWW-Authenticate header"},
      {key::kUsername, "string", false, core::Value(), "Username"},
      {key::kPassword, "string", false, core::Value(), "Password"},
      {key::kScope, "string", false, core::Value(), "Authentication scope"},
      {key::kImagePath, "string", false, core::Value(), "Image path"},
      {key::kTag, "string", false, core::Value(), "Image tag"},
      {key::kV2Status, "int", false, core::Value(), "/v2/ endpoint response status code"},
      {key::kWWWAuthFields, "[]string", false, core::Value(), "WWW-Authenticate header fields"},
  };
  io.Outputs = {
      {key::kRealmDomain, "string", "Authentication service domain"},
      {key::kRealmIPs, "[]string", "Authentication service DNS resolution result"},
      {key::kRealmActualIP, "string", "Authentication service actual connection IP"},
      {key::kRealmIPMatch, "bool", "Whether authentication service IP matches"},
      {key::kTokenObtained, "bool", "Whether Token was successfully obtained"},
      {key::kTokenStatus, "int", "Token request status code"},
      {key::kDomain, "string", "Domain being tested"},
      {key::kFailedDomain, "string", "Failed domain"},
      {key::kError, "string", "Error message"},
  };
  return io;
}

std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> AuthPlugin::Execute(
    core::ValueMap inputs, core::ExecutionContext& ctx) {
  auto result = core::NewExecutionResult(key::kStep);
  StepInputs in;
  if (std::string failure = readInputs(inputs, &in); !failure.empty()) {
    result->SetError(failure);
    return {result, core::Error()};
  }
  result->SetOutput(key::kDomain, in.image.Domain);
  result->SetOutput(key::kRealmDomain, "");
  if (in.www_auth.empty()) {
    in.www_auth = judgeWithoutChallenge(probes_, in, *result);
    if (in.www_auth.empty()) return {result, core::Error()};
  }
  if (usesBasic(in.www_auth)) {
    judgeBasic(probes_, in, ctx, *result);
    return {result, core::Error()};
  }

  actions::AuthChallenge challenge;
  std::string realm_host;
  if (std::string failure = readChallenge(in.www_auth, *result, &challenge, &realm_host); !failure.empty()) {
    failStep(*result, failure);
    return {result, core::Error()};
  }
  recordRealmAddresses(probes_, realm_host, *result);

  actions::AuthChallenge request = challenge;
  if (request.Scope.empty()) request.Scope = in.scope;
  const TokenRequestResult flow = performTokenRequestNew(request, in.credentials, in.image, ctx);
  recordFlow(flow, *result);
  judgeFlow(flow, *result);
  return {result, core::Error()};
}

TokenRequestResult AuthPlugin::performTokenRequestNew(const actions::AuthChallenge& request,
                                                      const actions::BasicAuthCredentials& credentials,
                                                      const RegistryImage& image,
                                                      const core::ExecutionContext& ctx) const {
  TokenRequestResult result;
  const TokenAttempt anonymous = performAnonymousAuth(request, image, result);

  // The token service could not be reached: credentials are not sent and
  // the user is not asked.
  if (anonymous.Answer.Err) return result;

  if (bothGiven(credentials)) {
    return performCredentialAuth(request, credentials, image, ctx, std::move(result));
  }

  result.Token = anonymous.Answer.Token;
  result.URL = displayURL(anonymous.Asked);
  result.Status = anonymous.Answer.Status;
  result.PushRefused = anonymous.PushRefused;
  if (!result.AnonymousError.empty()) {
    result.Error = result.AnonymousError;
  } else if (anonymous.Answer.Token.empty()) {
    result.Error = "no credentials provided and anonymous token not obtained";
  }
  return result;
}

TokenAttempt AuthPlugin::performAnonymousAuth(const actions::AuthChallenge& request,
                                              const RegistryImage& image, TokenRequestResult& result) const {
  TokenAttempt attempt = requestToken(probes_, request, actions::BasicAuthCredentials());
  const actions::TokenAnswer answer = attempt.Answer;
  if (answer.Err && actions::IsNetworkError(answer.Err)) {
    result.URL = displayURL(attempt.Asked);
    result.Status = answer.Status;
    result.Error = "anonymous token request failed due to network error: " + answer.Err.Message();
    result.FailedDomain = actions::ParseRealmDomain(request.Realm);
    attempt.Answer = {"", answer.Status, answer.Err};
    return attempt;
  }
  // A refusal means that a login is required; any other failure is the
  // token service's fault.
  if (answer.Err && answer.Status != 401 && answer.Status != 403) {
    result.AnonymousError = "anonymous token request failed: " + answer.Err.Message();
  }
  if (!answer.Token.empty()) {
    result.AnonymousTokenValidation =
        probes_.ValidateToken(image.Domain, image.ImagePath, image.Tag, answer.Token);
  }
  attempt.Answer = {answer.Token, answer.Status, core::Error()};
  return attempt;
}

TokenRequestResult AuthPlugin::performCredentialAuth(const actions::AuthChallenge& request,
                                                     const actions::BasicAuthCredentials& credentials,
                                                     const RegistryImage& image,
                                                     const core::ExecutionContext& ctx,
                                                     TokenRequestResult result) const {
  const std::string& realm = request.Realm;
  // Basic credentials over plain HTTP would travel in the clear: they are
  // only ever sent to a token service reached over HTTPS.
  if (!core::EqualFold(realm.substr(0, 8), "https://")) {
    result.Error =
        "token request with credentials failed: refusing to send credentials to a token service "
        "that does not use HTTPS (" +
        realm + ")";
    result.AuthFailed = true;
    return result;
  }

  if (!consentToSend(ctx, credentials, "Send credentials to authentication server to obtain access token",
                     realm)) {
    result.Error = "user declined credential authentication";
    return result;
  }

  result.CredentialRequestSent = true;
  const TokenAttempt attempt = requestToken(probes_, request, credentials);
  const actions::TokenAnswer& answer = attempt.Answer;
  result.URL = displayURL(attempt.Asked);
  result.Status = answer.Status;
  result.PushRefused = attempt.PushRefused;
  if (answer.Err && actions::IsNetworkError(answer.Err)) {
    result.Error = "token request with credentials failed due to network error: " + answer.Err.Message();
    result.FailedDomain = actions::ParseRealmDomain(realm);
  } else if (!answer.Token.empty()) {
    result.Token = answer.Token;
    result.TokenValidation = probes_.ValidateToken(image.Domain, image.ImagePath, image.Tag, answer.Token);
  } else if (answer.Err) {
    result.Error = "token request with credentials failed: " + answer.Err.Message();
    result.AuthFailed = true;
  } else {
    // An answer without a token is a failed login, whatever its status.
    result.Error = "token request with credentials failed: the token service answered " +
                   std::to_string(answer.Status) + " without a token";
    result.AuthFailed = true;
  }
  return result;
}

std::shared_ptr<core::DiagnosticPlugin> NewAuthPlugin() { return std::make_shared<AuthPlugin>(); }

}  // namespace vantrel::builtin
