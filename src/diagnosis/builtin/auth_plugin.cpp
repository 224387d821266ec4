#include "diagnosis/builtin/auth_plugin.h"

#include <utility>

#include "diagnosis/actions/auth.h"
#include "diagnosis/actions/connectivity.h"
#include "diagnosis/actions/context.h"
#include "diagnosis/actions/parse.h"

namespace vantrel::builtin {

namespace {

constexpr char kName[] = "auth-flow";

// The token request as shown to the user: never escaped, both keys named.
std::string displayURL(const std::string& realm, const std::string& service, const std::string& scope) {
  return realm + "?service=" + service + "&scope=" + scope;
}

// An optional input: its text when present and a text, else "".
std::string optionalText(const core::ValueMap& inputs, const std::string& key) {
  return core::ReadString(core::Lookup(inputs, key).first);
}

// A required text input. Returns the failure text, or "" when it is usable.
std::string requiredText(const core::ValueMap& inputs, const std::string& key, std::string& value) {
  auto [v, present] = core::Lookup(inputs, key);
  if (!present) return "missing required input: " + key;
  const std::string* text = v.AsText();
  if (text == nullptr || text->empty()) return "invalid " + key + " input";
  value = *text;
  return "";
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

AuthProbes DefaultAuthProbes() {
  AuthProbes p;
  p.DigDomain = [](const std::string& host) { return actions::DigDomain(host); };
  p.GetActualIP = [](const std::string& host) { return actions::GetActualIP(host); };
  p.RequestToken = [](const std::string& realm, const std::string& service, const std::string& scope,
                      const std::string& username, const std::string& password) {
    return actions::RequestToken(realm, service, scope, username, password);
  };
  p.ValidateToken = [](const std::string& domain, const std::string& repository, const std::string& tag,
                       const std::string& token) {
    return actions::NewRegistryClient().ValidateToken(actions::Context::Background(), domain, repository, tag,
                                                      token);
  };
  return p;
}

AuthPlugin::AuthPlugin() : probes_(DefaultAuthProbes()) {}
AuthPlugin::AuthPlugin(AuthProbes probes) : probes_(std::move(probes)) {}

core::PluginCategory AuthPlugin::Category() const { return "auth"; }

std::string AuthPlugin::Description() const {
  return "Docker Registry V2 authentication flow diagnosis, including Token request and validation";
}

std::string AuthPlugin::Name() const { return kName; }
int AuthPlugin::Priority() const { return 30; }
bool AuthPlugin::RequiresConfirmation() const { return false; }
bool AuthPlugin::ShouldRun(const core::ExecutionContext&) const { return true; }

core::PluginIO AuthPlugin::IO() const {
  core::PluginIO io;
  io.Inputs = {
      {"domain", "string", true, core::Value(), "Target domain"},
      {"www_auth", "string", true, core::Value(), "WWW-Authenticate header"},
      {"username", "string", false, core::Value(), "Username"},
      {"password", "string", false, core::Value(), "Password"},
      {"scope", "string", false, core::Value(), "Authentication scope"},
      {"image_path", "string", false, core::Value(), "Image path"},
      {"tag", "string", false, core::Value(), "Image tag"},
  };
  io.Outputs = {
      {"realm_domain", "string", "Authentication service domain"},
      {"realm_ips", "[]string", "Authentication service DNS resolution result"},
      {"realm_actual_ip", "string", "Authentication service actual connection IP"},
      {"realm_ip_match", "bool", "Whether authentication service IP matches"},
      {"token_obtained", "bool", "Whether Token was successfully obtained"},
      {"token_status", "int", "Token request status code"},
      {"domain", "string", "Domain being tested"},
      {"failed_domain", "string", "Failed domain"},
      {"error", "string", "Error message"},
  };
  return io;
}

std::pair<std::shared_ptr<core::ExecutionResult>, core::Error> AuthPlugin::Execute(
    core::ValueMap inputs, core::ExecutionContext& ctx) {
  auto result = core::NewExecutionResult(kName);

  std::string domain;
  std::string www_auth;
  if (std::string failure = requiredText(inputs, "domain", domain); !failure.empty()) {
    result->SetError(failure);
    return {result, core::Error()};
  }
  if (std::string failure = requiredText(inputs, "www_auth", www_auth); !failure.empty()) {
    result->SetError(failure);
    return {result, core::Error()};
  }
  const std::string username = optionalText(inputs, "username");
  const std::string password = optionalText(inputs, "password");
  const std::string input_scope = optionalText(inputs, "scope");
  const std::string image_path = optionalText(inputs, "image_path");
  const std::string tag = optionalText(inputs, "tag");

  result->SetOutput("domain", domain);
  result->SetOutput("realm_domain", "");

  auto [challenge_realm, service, challenge_scope, parse_err] = actions::ParseAuthHeader(www_auth);
  if (parse_err) {
    std::string text = "failed to parse auth header: " + parse_err.Message();
    result->SetOutput("error", text);
    result->SetError(text);
    return {result, core::Error()};
  }

  // The realm as the token client reads it: the host shown, resolved,
  // compared and named on failure is the host its requests go to, and user
  // information in the realm is neither sent nor shown.
  const actions::RealmURL parsed_realm = actions::ParseRealm(challenge_realm);
  const std::string& realm = parsed_realm.URL;
  const std::string& realm_host = parsed_realm.Host;
  result->SetOutput("realm_domain", realm_host);

  // Where the token service's name leads: its DNS answers and the address a
  // connection would use. Neither lookup fails the step.
  actions::DigResult dns = probes_.DigDomain(realm_host);
  core::TextList realm_ips = dns.ResolvedIPv4;
  realm_ips.insert(realm_ips.end(), dns.ResolvedIPv6.begin(), dns.ResolvedIPv6.end());
  result->SetOutput("realm_ips", realm_ips);

  auto [actual_ip, actual_ip_type, lookup_err] = probes_.GetActualIP(realm_host);
  if (!lookup_err) {
    result->SetOutput("realm_actual_ip", actual_ip);
    result->SetOutput("realm_actual_ip_type", actual_ip_type);
    result->SetOutput("realm_ip_match", actions::CheckIPMatch(actual_ip, dns));
  }

  const std::string& scope = challenge_scope.empty() ? input_scope : challenge_scope;
  TokenRequestResult flow =
      performTokenRequestNew(realm, service, scope, username, password, domain, image_path, tag, ctx);

  result->SetOutput("token_status", flow.Status);
  result->SetOutput("token_request_status", flow.Status);
  result->SetOutput("token_request_url", flow.URL);
  if (!flow.Error.empty()) result->SetOutput("token_request_error", flow.Error);
  if (!flow.FailedDomain.empty()) result->SetOutput("failed_domain", flow.FailedDomain);
  if (flow.AnonymousTokenValidation) {
    result->SetOutput("anonymous_token_validation_success", flow.AnonymousTokenValidation->Valid);
    result->SetOutput("anonymous_token_validation_message", flow.AnonymousTokenValidation->Message);
  }
  if (flow.TokenValidation) {
    result->SetOutput("token_validation_success", flow.TokenValidation->Valid);
    result->SetOutput("token_validation_message", flow.TokenValidation->Message);
  }

  if (!flow.Error.empty() && !flow.FailedDomain.empty()) {
    result->SetOutput("error", flow.Error);
    result->SetError(flow.Error);
    return {result, core::Error()};
  }
  if (!flow.Error.empty() && flow.AuthFailed) {
    result->SetOutput("error", flow.Error);
    result->SetOutput("auth_failed", true);
    result->SetError(flow.Error);
    return {result, core::Error()};
  }
  if (!flow.Token.empty()) {
    result->SetOutput("token_obtained", true);
    result->Success = !(flow.TokenValidation && !flow.TokenValidation->Valid);
  } else {
    // No token, or the user declined: the reason stays in
    // "token_request_error" and the step itself ran fine.
    result->SetOutput("token_obtained", false);
    result->Success = true;
  }
  return {result, core::Error()};
}

TokenRequestResult AuthPlugin::performTokenRequestNew(const std::string& realm, const std::string& service,
                                                      const std::string& scope, const std::string& username,
                                                      const std::string& password, const std::string& domain,
                                                      const std::string& image_path, const std::string& tag,
                                                      const core::ExecutionContext& ctx) const {
  TokenRequestResult result;
  auto [anonymous_token, anonymous_status, network_err] =
      performAnonymousAuth(realm, service, scope, domain, image_path, tag, result);

  // The token service could not be reached: credentials are not sent and
  // the user is not asked.
  if (network_err) return result;

  if (!username.empty() && !password.empty()) {
    return performCredentialAuth(realm, service, scope, username, password, domain, image_path, tag, ctx,
                                 std::move(result));
  }

  result.Token = anonymous_token;
  result.URL = displayURL(realm, service, scope);
  result.Status = anonymous_status;
  if (anonymous_token.empty()) result.Error = "no credentials provided and anonymous token not obtained";
  return result;
}

std::tuple<std::string, int, core::Error> AuthPlugin::performAnonymousAuth(
    const std::string& realm, const std::string& service, const std::string& scope, const std::string& domain,
    const std::string& image_path, const std::string& tag, TokenRequestResult& result) const {
  auto [token, status, err] = probes_.RequestToken(realm, service, scope, "", "");
  if (err && actions::IsNetworkError(err)) {
    result.URL = displayURL(realm, service, scope);
    result.Status = status;
    result.Error = "anonymous token request failed due to network error: " + err.Message();
    result.FailedDomain = actions::ParseRealmDomain(realm);
    return {"", status, err};
  }
  // Any other failure only means there is no anonymous token.
  if (!token.empty()) result.AnonymousTokenValidation = probes_.ValidateToken(domain, image_path, tag, token);
  return {token, status, core::Error()};
}

TokenRequestResult AuthPlugin::performCredentialAuth(const std::string& realm, const std::string& service,
                                                     const std::string& scope, const std::string& username,
                                                     const std::string& password, const std::string& domain,
                                                     const std::string& image_path, const std::string& tag,
                                                     const core::ExecutionContext& ctx,
                                                     TokenRequestResult result) const {
  // Basic credentials over plain HTTP would travel in the clear: they are
  // only ever sent to a token service reached over HTTPS.
  if (!startsWith(realm, "https://")) {
    result.Error =
        "token request with credentials failed: refusing to send credentials to a token service "
        "that does not use HTTPS (" +
        realm + ")";
    result.AuthFailed = true;
    return result;
  }

  if (ctx.Confirm) {
    core::ConfirmDetails details = {
        {"operation", "Send credentials to authentication server to obtain access token"},
        {"username", username},
        {"auth_server", realm},
    };
    auto [agreed, save_path] =
        ctx.Confirm("credential_auth", "Use your provided credentials for authentication test", details);
    (void)save_path;
    if (!agreed) {
      result.Error = "user declined credential authentication";
      return result;
    }
  }

  auto [token, status, err] = probes_.RequestToken(realm, service, scope, username, password);
  result.URL = displayURL(realm, service, scope);
  result.Status = status;
  if (err && actions::IsNetworkError(err)) {
    result.Error = "token request with credentials failed due to network error: " + err.Message();
    result.FailedDomain = actions::ParseRealmDomain(realm);
  } else if (!token.empty()) {
    result.Token = token;
    result.TokenValidation = probes_.ValidateToken(domain, image_path, tag, token);
  } else if (err) {
    result.Error = "token request with credentials failed: " + err.Message();
    result.AuthFailed = true;
  }
  return result;
}

std::shared_ptr<core::DiagnosticPlugin> NewAuthPlugin() { return std::make_shared<AuthPlugin>(); }

}  // namespace vantrel::builtin
