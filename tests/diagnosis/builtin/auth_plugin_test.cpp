#include "diagnosis/builtin/auth_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/builtin/connectivity_plugin.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/stdio_testing.h"
#include "support/https_fixture.h"

namespace vantrel::builtin {
namespace {

using actions::TokenAnswer;
using actions::TokenValidationResult;

const char kChallenge[] =
    "Bearer realm=\"https://auth.test/token\",service=\"registry.test\",scope=\"repository:team/app:pull\"";
const char kAnonURL[] = "https://auth.test/token?service=registry.test&scope=repository:team/app:pull";
const char kUser[] = "alice";
const char kPassword[] = "s3cret";

const char kDeniedMessage[] =
    "Token validation failed: ORVEK permission denied. Please check if the user has sufficient "
    "permissions for this repository";
const char kNotFoundMessage[] =
    "Manifest not found: the specified image or tag does not exist in this repository";

TokenAnswer tokenOK(const std::string& token) { return {token, 200, core::Error()}; }
TokenAnswer refused() {
  return {"", 0,
          core::Error::Network(
              "Get \"https://auth.test/token\": dial tcp 127.0.0.1:443: connect: connection refused", 111)};
}
TokenAnswer unauthorized() {
  return {"", 401, core::Error::New("token request failed with status 401: {\"errors\":[\"UNAUTHORIZED\"]}")};
}

// A refusal unless told otherwise: a failed check with 401 or 403.
TokenValidationResult verdict(bool valid, const std::string& message, int status,
                              std::optional<bool> denied = std::nullopt) {
  TokenValidationResult v;
  v.URL = "https://registry.test/v2/team/app/manifests/1.0";
  v.Status = status;
  v.Valid = valid;
  v.Message = message;
  v.AccessDenied = denied.value_or(!valid && (status == 401 || status == 403));
  return v;
}

// Stand-ins for the network: scripted answers, and a log of every call in
// the order the step made it.
struct FakeNetwork {
  actions::DigResult dig;
  std::string actual_ip;
  std::string actual_ip_type;
  core::Error lookup_err = core::Error::New("no IP addresses found for auth.test");
  TokenAnswer anonymous = unauthorized();
  TokenAnswer credential;
  // Answers for one scope, by "anonymous <scope>" or "credentials <scope>";
  // any other request gets `anonymous` or `credential`.
  std::map<std::string, TokenAnswer> by_scope;
  // Verdict per token handed to the registry check.
  std::map<std::string, TokenValidationResult> verdicts;
  // The manifest check of a registry that asks for no token.
  TokenValidationResult without_token;
  // The requests to a registry whose login is HTTP Basic, without and with
  // the credentials.
  TokenValidationResult basic_anonymous;
  TokenValidationResult basic_credentials;

  std::vector<std::string> calls;
  struct TokenCall {
    std::string realm, service, scope, username, password;
  };
  std::vector<TokenCall> token_calls;
  std::vector<std::string> validated;  // "domain repo tag token"

  AuthProbes probes() {
    AuthProbes p;
    p.DigDomain = [this](const std::string& host) {
      calls.push_back("dig " + host);
      return dig;
    };
    p.GetActualIP = [this](const std::string& host) {
      calls.push_back("lookup " + host);
      return std::make_tuple(lookup_err ? "" : actual_ip, lookup_err ? "" : actual_ip_type, lookup_err);
    };
    p.RequestToken = [this](const actions::AuthChallenge& request,
                            const actions::BasicAuthCredentials& credentials) {
      bool with_credentials = !credentials.Username.empty() && !credentials.Password.empty();
      calls.push_back(with_credentials ? "token credentials" : "token anonymous");
      token_calls.push_back(
          {request.Realm, request.Service, request.Scope, credentials.Username, credentials.Password});
      auto it = by_scope.find((with_credentials ? "credentials " : "anonymous ") + request.Scope);
      if (it != by_scope.end()) return it->second;
      return with_credentials ? credential : anonymous;
    };
    p.ValidateToken = [this](const std::string& domain, const std::string& repository, const std::string& tag,
                             const std::string& token) {
      calls.push_back("validate " + token);
      validated.push_back(domain + " " + repository + " " + tag + " " + token);
      auto it = verdicts.find(token);
      return it != verdicts.end() ? it->second : verdict(false, kDeniedMessage, 401);
    };
    p.CheckManifestWithoutToken = [this](const std::string& domain, const std::string& repository,
                                         const std::string& tag) {
      calls.push_back("manifest without token");
      validated.push_back(domain + " " + repository + " " + tag);
      return without_token;
    };
    p.CheckBasicAccess = [this](const std::string& domain, const std::string& repository,
                                const std::string& tag, const actions::BasicAuthCredentials* credentials) {
      calls.push_back(credentials ? "basic credentials" : "basic anonymous");
      validated.push_back(domain + " " + repository + " " + tag +
                          (credentials ? " " + credentials->Username + ":" + credentials->Password : ""));
      return credentials ? basic_credentials : basic_anonymous;
    };
    return p;
  }
};

struct Confirmer {
  std::optional<bool> answer;  // nullopt: no handler in the context
  std::vector<std::string> asked;
  core::ConfirmDetails details;
  std::string description;

  void install(core::ExecutionContext& ctx) {
    if (!answer) return;
    ctx.Confirm = [this](const std::string& action, const std::string& desc, const core::ConfirmDetails& d) {
      asked.push_back(action);
      description = desc;
      details = d;
      return std::make_pair(*answer, std::string("/ignored/path"));
    };
  }
};

core::ValueMap baseInputs(bool with_credentials) {
  core::ValueMap in = {
      {"domain", "registry.test"}, {"www_auth", kChallenge}, {"scope", "repository:team/app:pull,push"},
      {"image_path", "team/app"},  {"tag", "1.0"},
  };
  if (with_credentials) {
    in["username"] = kUser;
    in["password"] = kPassword;
  }
  return in;
}

struct StepRun {
  std::shared_ptr<core::ExecutionResult> result;
  std::string stdout_text;
};

StepRun execute(FakeNetwork& net, Confirmer& confirm, const core::ValueMap& inputs) {
  std::ostringstream out;
  core::ScopedStdio io(&out, nullptr);
  AuthPlugin plugin(net.probes());
  core::ExecutionContext ctx = core::NewExecutionContext();
  confirm.install(ctx);
  auto [result, err] = plugin.Execute(inputs, ctx);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(ctx.Results.empty());
  return {result, out.str()};
}

std::string plainOutputs(const core::ExecutionResult& r) { return core::Plain(core::Value(*r.Outputs)); }

// The outputs every row writes after a valid challenge (the address lookup
// fails in these fakes, so no realm_actual_ip keys), plus the row's own.
std::string outputs(const std::string& url, int status, core::ValueMap extra) {
  core::ValueMap m = {
      {"domain", "registry.test"}, {"realm_domain", "auth.test"},    {"realm_ips", core::TextList{}},
      {"token_status", status},    {"token_request_status", status}, {"token_request_url", url},
  };
  for (auto& [key, value] : extra) m[key] = value;
  return core::Plain(core::Value(m));
}

// One row per outcome of the flow. The expected outputs are the whole map,
// so a key written where it should not be fails the row.
TEST(AuthPluginFlow, EveryOutcome) {
  struct Case {
    const char* name;
    TokenAnswer anonymous;
    bool credentials;
    std::optional<bool> confirm;
    TokenAnswer credential;
    std::vector<std::string> want_calls;
    bool want_success;
    std::string want_error;
    std::string want_outputs;
  };
  const std::string refused_text =
      "Get \"https://auth.test/token\": dial tcp 127.0.0.1:443: connect: connection refused";
  const std::string unauthorized_text =
      "token request failed with status 401: {\"errors\":[\"UNAUTHORIZED\"]}";
  const std::string anon_network = "anonymous token request failed due to network error: " + refused_text;
  const std::string cred_network =
      "token request with credentials failed due to network error: " + refused_text;
  const std::string cred_401 = "token request with credentials failed: " + unauthorized_text;
  const core::ValueMap anon_check = {{"anonymous_token_validation_success", false},
                                     {"anonymous_token_validation_message", kDeniedMessage},
                                     {"anonymous_token_access_denied", true}};
  const std::string unchecked_message =
      "Token validation failed: Get \"https://registry.test/v2/team/app/manifests/1.0\": EOF";
  const std::string invalid_message = "Token validation failed: the registry rejected the token as invalid";
  const std::string busy_text = "token request failed with status 503: busy";
  const std::string anon_busy = "anonymous token request failed: " + busy_text;
  const std::string no_token_text = "no token found in response: {}";
  const std::string anon_no_token = "anonymous token request failed: " + no_token_text;
  const std::string cred_no_token =
      "token request with credentials failed: the token service answered 200 without a token";
  auto merged = [](core::ValueMap a, const core::ValueMap& b) {
    for (const auto& [key, value] : b) a[key] = value;
    return a;
  };
  auto calls = [](std::vector<std::string> rest) {
    std::vector<std::string> all = {"dig auth.test", "lookup auth.test"};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };

  const Case cases[] = {
      {"anonymous network error with credentials: nothing sent with them, nobody asked", refused(), true,
       true, tokenOK("cred-token"), calls({"token anonymous"}), false, anon_network,
       outputs(
           kAnonURL, 0,
           {{"token_request_error", anon_network}, {"failed_domain", "auth.test"}, {"error", anon_network}})},
      {"anonymous token, no credentials: success whatever the registry says",
       tokenOK("anon-token"),
       false,
       std::nullopt,
       {},
       calls({"token anonymous", "validate anon-token"}),
       true,
       "",
       outputs(kAnonURL, 200, merged(anon_check, {{"token_obtained", true}}))},
      {"anonymous 401, no credentials",
       unauthorized(),
       false,
       std::nullopt,
       {},
       calls({"token anonymous"}),
       true,
       "",
       outputs(kAnonURL, 401,
               {{"token_request_error", "no credentials provided and anonymous token not obtained"},
                {"token_obtained", false}})},
      {"credentials declined", tokenOK("anon-token"), true, false, tokenOK("cred-token"),
       calls({"token anonymous", "validate anon-token"}), true, "",
       outputs("", 0,
               merged(anon_check, {{"token_request_error", "user declined credential authentication"},
                                   {"token_obtained", false}}))},
      {"credentials accepted, manifest missing counts as valid", unauthorized(), true, true,
       tokenOK("cred-token"), calls({"token anonymous", "token credentials", "validate cred-token"}), true,
       "",
       outputs(kAnonURL, 200,
               {{"token_validation_success", true},
                {"token_validation_message", kNotFoundMessage},
                {"token_access_denied", false},
                {"token_obtained", true}})},
      {"credential token refused by the registry: failure without an error text", unauthorized(), true, true,
       tokenOK("denied-token"), calls({"token anonymous", "token credentials", "validate denied-token"}),
       false, "",
       outputs(kAnonURL, 200,
               {{"token_validation_success", false},
                {"token_validation_message", kDeniedMessage},
                {"token_access_denied", true},
                {"token_obtained", true}})},
      {"credential request network error", tokenOK("anon-token"), true, true, refused(),
       calls({"token anonymous", "validate anon-token", "token credentials"}), false, cred_network,
       outputs(kAnonURL, 0,
               merged(anon_check, {{"token_request_error", cred_network},
                                   {"failed_domain", "auth.test"},
                                   {"error", cred_network}}))},
      {"credentials answered 401: auth_failed", unauthorized(), true, true, unauthorized(),
       calls({"token anonymous", "token credentials"}), false, cred_401,
       outputs(kAnonURL, 401,
               {{"token_request_error", cred_401}, {"error", cred_401}, {"auth_failed", true}})},
      // A 200 without a token is a failed login, not a pass.
      {"credential request gives an empty token and no error", unauthorized(), true, true, tokenOK(""),
       calls({"token anonymous", "token credentials"}), false, cred_no_token,
       outputs(kAnonURL, 200,
               {{"token_request_error", cred_no_token}, {"error", cred_no_token}, {"auth_failed", true}})},
      {"no confirmation handler: credentials sent without asking", unauthorized(), true, std::nullopt,
       tokenOK("cred-token"), calls({"token anonymous", "token credentials", "validate cred-token"}), true,
       "",
       outputs(kAnonURL, 200,
               {{"token_validation_success", true},
                {"token_validation_message", kNotFoundMessage},
                {"token_access_denied", false},
                {"token_obtained", true}})},
      // The token service refusing the anonymous request means a login is
      // required; any other failure is its fault and fails the step.
      {"anonymous 403, no credentials: login required",
       {"", 403, core::Error::New("token request failed with status 403: denied")},
       false,
       std::nullopt,
       {},
       calls({"token anonymous"}),
       true,
       "",
       outputs(kAnonURL, 403,
               {{"token_request_error", "no credentials provided and anonymous token not obtained"},
                {"token_obtained", false}})},
      {"anonymous 503, no credentials",
       {"", 503, core::Error::New(busy_text)},
       false,
       std::nullopt,
       {},
       calls({"token anonymous"}),
       false,
       anon_busy,
       outputs(kAnonURL, 503,
               {{"token_request_error", anon_busy}, {"error", anon_busy}, {"token_obtained", false}})},
      // With credentials the verdict is theirs; the anonymous failure is
      // kept apart for its own block.
      {"anonymous answer without a token, credentials accepted: the credentials decide",
       {"", 200, core::Error::New(no_token_text)},
       true,
       true,
       tokenOK("cred-token"),
       calls({"token anonymous", "token credentials", "validate cred-token"}),
       true,
       "",
       outputs(kAnonURL, 200,
               {{"token_validation_success", true},
                {"token_validation_message", kNotFoundMessage},
                {"token_access_denied", false},
                {"token_obtained", true},
                {"anonymous_token_error", anon_no_token}})},
      {"anonymous 503, credentials accepted: the credentials decide",
       {"", 503, core::Error::New(busy_text)},
       true,
       true,
       tokenOK("cred-token"),
       calls({"token anonymous", "token credentials", "validate cred-token"}),
       true,
       "",
       outputs(kAnonURL, 200,
               {{"token_validation_success", true},
                {"token_validation_message", kNotFoundMessage},
                {"token_access_denied", false},
                {"token_obtained", true},
                {"anonymous_token_error", anon_busy}})},
      {"anonymous 503, credential token refused: the credentials decide",
       {"", 503, core::Error::New(busy_text)},
       true,
       true,
       tokenOK("denied-token"),
       calls({"token anonymous", "token credentials", "validate denied-token"}),
       false,
       "",
       outputs(kAnonURL, 200,
               {{"token_validation_success", false},
                {"token_validation_message", kDeniedMessage},
                {"token_access_denied", true},
                {"token_obtained", true},
                {"anonymous_token_error", anon_busy}})},
      // A declined login sends no credentials, so they decide nothing: the
      // anonymous attempt does, as without them.
      {"anonymous 503, credentials declined: the anonymous failure decides",
       {"", 503, core::Error::New(busy_text)},
       true,
       false,
       tokenOK("cred-token"),
       calls({"token anonymous"}),
       false,
       anon_busy,
       outputs("", 0,
               {{"token_request_error", "user declined credential authentication"},
                {"token_obtained", false},
                {"error", anon_busy}})},
      {"anonymous token check without an answer, credentials declined: the anonymous check decides",
       tokenOK("unchecked-token"), true, false, tokenOK("cred-token"),
       calls({"token anonymous", "validate unchecked-token"}), false, "",
       outputs("", 0,
               {{"anonymous_token_validation_success", false},
                {"anonymous_token_validation_message", unchecked_message},
                {"anonymous_token_access_denied", false},
                {"token_request_error", "user declined credential authentication"},
                {"token_obtained", false}})},
      // An anonymous token check that is not a refusal fails the step,
      // without an error text: its block names the reason.
      {"anonymous token check without an answer",
       tokenOK("unchecked-token"),
       false,
       std::nullopt,
       {},
       calls({"token anonymous", "validate unchecked-token"}),
       false,
       "",
       outputs(kAnonURL, 200,
               {{"anonymous_token_validation_success", false},
                {"anonymous_token_validation_message", unchecked_message},
                {"anonymous_token_access_denied", false},
                {"token_obtained", true}})},
      // With credentials, the token obtained with them decides, as a pull
      // with them would: the anonymous failure is shown, not the verdict.
      {"anonymous token rejected as invalid, credential token fine: the credentials decide",
       tokenOK("invalid-token"), true, true, tokenOK("cred-token"),
       calls({"token anonymous", "validate invalid-token", "token credentials", "validate cred-token"}), true,
       "",
       outputs(kAnonURL, 200,
               {{"anonymous_token_validation_success", false},
                {"anonymous_token_validation_message", invalid_message},
                {"anonymous_token_access_denied", false},
                {"token_validation_success", true},
                {"token_validation_message", kNotFoundMessage},
                {"token_access_denied", false},
                {"token_obtained", true}})},
      {"credential token check without an answer", unauthorized(), true, true, tokenOK("unchecked-token"),
       calls({"token anonymous", "token credentials", "validate unchecked-token"}), false, "",
       outputs(kAnonURL, 200,
               {{"token_validation_success", false},
                {"token_validation_message", unchecked_message},
                {"token_access_denied", false},
                {"token_obtained", true}})},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    net.anonymous = c.anonymous;
    net.credential = c.credential;
    net.verdicts["anon-token"] = verdict(false, kDeniedMessage, 401);
    net.verdicts["cred-token"] = verdict(true, kNotFoundMessage, 404);
    net.verdicts["denied-token"] = verdict(false, kDeniedMessage, 401);
    net.verdicts["unchecked-token"] = verdict(false, unchecked_message, 0);
    net.verdicts["invalid-token"] = verdict(false, invalid_message, 401, false);
    Confirmer confirm{c.confirm};

    StepRun run = execute(net, confirm, baseInputs(c.credentials));
    EXPECT_EQ(net.calls, c.want_calls);
    EXPECT_EQ(run.result->Success, c.want_success);
    EXPECT_EQ(run.result->Error, c.want_error);
    EXPECT_EQ(plainOutputs(*run.result), c.want_outputs);
    EXPECT_EQ(run.result->PluginName, "auth-flow");

    // The password only ever goes to the request made with credentials.
    for (const auto& call : net.token_calls) {
      bool with = !call.password.empty();
      EXPECT_EQ(with, call.username == kUser);
    }
    bool asked_expected = c.credentials && c.confirm.has_value() && !c.anonymous.Err.IsNetworkKind();
    EXPECT_EQ(confirm.asked,
              asked_expected ? std::vector<std::string>{"credential_auth"} : std::vector<std::string>{});
  }
}

TEST(AuthPluginFlow, ConfirmationNamesTheOperationUserAndServer) {
  FakeNetwork net;
  net.credential = tokenOK("cred-token");
  Confirmer confirm{true};
  core::ValueMap in = baseInputs(true);
  in["www_auth"] = "Bearer realm=\"HTTPS://Auth.Test/Token\",service=\"registry.test\"";
  execute(net, confirm, in);
  EXPECT_EQ(confirm.description, "Use your provided credentials for authentication test");
  EXPECT_EQ(
      confirm.details,
      (core::ConfirmDetails{{"auth_server", "HTTPS://Auth.Test/Token"},
                            {"operation", "Send credentials to authentication server to obtain access token"},
                            {"username", kUser}}));
}

TEST(AuthPluginFlow, ScopeComesFromTheChallengeWhenItHasOne) {
  struct Case {
    const char* challenge;
    const char* want_scope;
    const char* want_url;
  } cases[] = {
      {"Bearer realm=\"https://auth.test/token\",service=\"registry.test\"", "repository:team/app:pull,push",
       "https://auth.test/token?service=registry.test&scope=repository:team/app:pull,push"},
      {"Bearer realm=\"https://auth.test/token\",service=\"registry.test\",scope=\"repository:other:pull\"",
       "repository:other:pull", "https://auth.test/token?service=registry.test&scope=repository:other:pull"},
      {"Bearer realm=\"https://auth.test/token\"", "repository:team/app:pull,push",
       "https://auth.test/token?service=&scope=repository:team/app:pull,push"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    FakeNetwork net;
    net.anonymous = tokenOK("anon-token");
    Confirmer confirm;
    core::ValueMap in = baseInputs(false);
    in["www_auth"] = c.challenge;
    StepRun run = execute(net, confirm, in);
    ASSERT_EQ(net.token_calls.size(), 1u);
    EXPECT_EQ(net.token_calls[0].scope, c.want_scope);
    EXPECT_EQ(run.result->GetOutputString("token_request_url"), c.want_url);
  }
}

// Parameter names and the scheme are read without case; the values are
// used, and shown, as the challenge writes them.
TEST(AuthPluginFlow, ChallengeValuesKeepTheirCase) {
  struct Case {
    std::string challenge;
    std::string host, realm, service, scope, url;
  };
  const std::vector<Case> cases = {
      {"BEARER REALM=\"HTTPS://AUTH.TEST/TOKEN\",SERVICE=\"REGISTRY.TEST\",SCOPE=\"REPOSITORY:APP:PULL\"",
       "AUTH.TEST", "HTTPS://AUTH.TEST/TOKEN", "REGISTRY.TEST", "REPOSITORY:APP:PULL",
       "HTTPS://AUTH.TEST/TOKEN?service=REGISTRY.TEST&scope=REPOSITORY:APP:PULL"},
      {"Bearer realm=\"https://auth.test/Auth/Token\",service=\"Docker registry\"", "auth.test",
       "https://auth.test/Auth/Token", "Docker registry", "repository:team/app:pull,push",
       "https://auth.test/Auth/Token?service=Docker registry&scope=repository:team/app:pull,push"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    FakeNetwork net;
    net.anonymous = refused();
    Confirmer confirm;
    core::ValueMap in = baseInputs(false);
    in["www_auth"] = c.challenge;
    StepRun run = execute(net, confirm, in);
    EXPECT_EQ(net.calls.front(), "dig " + c.host);
    ASSERT_EQ(net.token_calls.size(), 1u);
    EXPECT_EQ(net.token_calls[0].realm, c.realm);
    EXPECT_EQ(net.token_calls[0].service, c.service);
    EXPECT_EQ(net.token_calls[0].scope, c.scope);
    EXPECT_EQ(run.result->GetOutputString("realm_domain"), c.host);
    EXPECT_EQ(run.result->GetOutputString("failed_domain"), c.host);
    EXPECT_EQ(run.result->GetOutputString("token_request_url"), c.url);
  }
}

// What the step shows, resolves, names on failure, asks about and requests
// is the host the token client connects to; user information in a realm is
// neither sent nor shown. The prompt names a host in UTF-8 with the ASCII
// form the credentials go to beside it.
TEST(AuthPluginFlow, RealmHostIsTheHostContacted) {
  struct Case {
    std::string realm;   // as the challenge gives it
    std::string host;    // "" when the realm names none
    std::string sent;    // the realm the token requests and the prompt use
    std::string prompt;  // what the prompt shows, when not `sent`
  };
  // "registry.example" with a Cyrillic "i" (U+0456).
  const std::string lookalike =
      "reg\xd1\x96"
      "stry.example";
  const std::vector<Case> cases = {
      {"https://auth.test/token", "auth.test", "https://auth.test/token"},
      {"https://auth.test@other.test/token", "other.test", "https://other.test/token"},
      {"https://Alice:S3cret@other.test:8443/token", "other.test:8443", "https://other.test:8443/token"},
      {"https://other.test\\\\@auth.test/token", "auth.test", "https://auth.test/token"},
      // The realm's query is kept; the parameters shown join it.
      {"https://auth.test?x=@other.test", "auth.test", "https://auth.test?x=@other.test"},
      {"https://[::1]:8443/token", "[::1]:8443", "https://[::1]:8443/token"},
      {"https://" + lookalike + "/token", lookalike, "https://" + lookalike + "/token",
       "https://" + lookalike + "/token (xn--regstry-tog.example)"},
      {"https://" + lookalike + ":8443/token", lookalike + ":8443", "https://" + lookalike + ":8443/token",
       "https://" + lookalike + ":8443/token (xn--regstry-tog.example)"},
  };
  for (const auto& c : cases) {
    FakeNetwork net;
    net.credential = refused();
    Confirmer confirm{true};
    core::ValueMap in = baseInputs(true);
    in["www_auth"] = "Bearer realm=\"" + c.realm + "\",service=\"registry.test\"";
    StepRun run = execute(net, confirm, in);
    const core::ExecutionResult& r = *run.result;
    EXPECT_EQ(r.GetOutputString("realm_domain"), c.host) << c.realm;
    // The anonymous refusal of "pull,push" is asked again for pull alone.
    EXPECT_EQ(net.calls, (std::vector<std::string>{"dig " + c.host, "lookup " + c.host, "token anonymous",
                                                   "token anonymous", "token credentials"}))
        << c.realm;
    ASSERT_EQ(net.token_calls.size(), 3u) << c.realm;
    for (const auto& call : net.token_calls) EXPECT_EQ(call.realm, c.sent) << c.realm;
    EXPECT_EQ(confirm.details.at("auth_server"), c.prompt.empty() ? c.sent : c.prompt) << c.realm;
    const char* const join = c.sent.find('?') == std::string::npos ? "?" : "&";
    EXPECT_EQ(r.GetOutputString("token_request_url"),
              c.sent + join + "service=registry.test&scope=repository:team/app:pull,push")
        << c.realm;
    EXPECT_EQ(r.GetOutput("failed_domain").second, !c.host.empty()) << c.realm;
    EXPECT_EQ(r.GetOutputString("failed_domain"), c.host) << c.realm;
    EXPECT_EQ(plainOutputs(r).find("s3cret"), std::string::npos) << c.realm;
  }
}

TEST(AuthPluginFlow, TokenChecksUseTheRegistryImageAndTag) {
  FakeNetwork net;
  net.anonymous = tokenOK("anon-token");
  net.credential = tokenOK("cred-token");
  Confirmer confirm{true};
  execute(net, confirm, baseInputs(true));
  EXPECT_EQ(net.validated, (std::vector<std::string>{"registry.test team/app 1.0 anon-token",
                                                     "registry.test team/app 1.0 cred-token"}));
}

TEST(AuthPluginFlow, RealmAddressAgainstItsDNSAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> v4, v6;
    std::string actual_ip, actual_type;
    bool lookup_fails;
    std::string want;  // realm_* keys of the outputs, in key order
  } cases[] = {
      {"match after trimming",
       {" 10.0.0.5 "},
       {"fd00::5"},
       "10.0.0.5",
       "IPv4",
       false,
       "realm_actual_ip:10.0.0.5 realm_actual_ip_type:IPv4 realm_domain:auth.test realm_ip_match:true "
       "realm_ips:[ 10.0.0.5  fd00::5]"},
      {"IPv6 answer matches",
       {"10.0.0.5"},
       {"fd00::5"},
       "fd00::5",
       "IPv6",
       false,
       "realm_actual_ip:fd00::5 realm_actual_ip_type:IPv6 realm_domain:auth.test realm_ip_match:true "
       "realm_ips:[10.0.0.5 fd00::5]"},
      {"hosts file points elsewhere",
       {"10.0.0.5"},
       {},
       "127.0.0.9",
       "IPv4",
       false,
       "realm_actual_ip:127.0.0.9 realm_actual_ip_type:IPv4 realm_domain:auth.test realm_ip_match:false "
       "realm_ips:[10.0.0.5]"},
      {"lookup fails: no address keys",
       {"10.0.0.5"},
       {},
       "",
       "",
       true,
       "realm_domain:auth.test realm_ips:[10.0.0.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    net.dig.ResolvedIPv4 = c.v4;
    net.dig.ResolvedIPv6 = c.v6;
    net.actual_ip = c.actual_ip;
    net.actual_ip_type = c.actual_type;
    if (!c.lookup_fails) net.lookup_err = core::Error();
    Confirmer confirm;
    StepRun run = execute(net, confirm, baseInputs(false));
    std::string got;
    for (const auto& [key, value] : *run.result->Outputs) {
      if (key.rfind("realm_", 0) != 0) continue;
      if (!got.empty()) got += " ";
      got += key + ":" + core::Plain(value);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_NE(run.result->Outputs->count("realm_ips"), 0u);
    EXPECT_EQ(run.result->Outputs->count("realm_dns_mismatch"), 0u);
  }
}

TEST(AuthPluginInputs, RequiredInputsAndUnparsableChallenge) {
  struct Case {
    const char* name;
    core::ValueMap inputs;
    std::string want_error;
    std::string want_outputs;
  } cases[] = {
      {"domain missing", {{"www_auth", kChallenge}}, "missing required input: domain", "map[]"},
      {"domain empty", {{"domain", ""}, {"www_auth", kChallenge}}, "invalid domain input", "map[]"},
      {"domain not a text", {{"domain", 5}, {"www_auth", kChallenge}}, "invalid domain input", "map[]"},
      {"domain absent value",
       {{"domain", core::Value()}, {"www_auth", kChallenge}},
       "invalid domain input",
       "map[]"},
      {"challenge missing", {{"domain", "registry.test"}}, "missing required input: www_auth", "map[]"},
      {"challenge empty", {{"domain", "registry.test"}, {"www_auth", ""}}, "invalid www_auth input", "map[]"},
      {"challenge not a text",
       {{"domain", "registry.test"}, {"www_auth", core::TextList{"x"}}},
       "invalid www_auth input",
       "map[]"},
      {"challenge whose realm is not closed",
       {{"domain", "registry.test"},
        {"www_auth", "Bearer Service=\"Registry.Test\",realm=\"https://auth.test"}},
       "failed to parse auth header: no realm found in auth header: Bearer "
       "Service=\"Registry.Test\",realm=\"https://auth.test",
       "map[domain:registry.test error:failed to parse auth header: no realm found in auth header: Bearer "
       "Service=\"Registry.Test\",realm=\"https://auth.test realm_domain:]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    Confirmer confirm{true};
    StepRun run = execute(net, confirm, c.inputs);
    EXPECT_FALSE(run.result->Success);
    EXPECT_EQ(run.result->Error, c.want_error);
    EXPECT_EQ(plainOutputs(*run.result), c.want_outputs);
    EXPECT_TRUE(net.calls.empty());
  }
}

TEST(AuthPluginInputs, OptionalInputsOfAnotherKindCountAsEmpty) {
  FakeNetwork net;
  net.anonymous = tokenOK("anon-token");
  Confirmer confirm{true};
  core::ValueMap in = baseInputs(false);
  in["username"] = kUser;
  in["password"] = 1234;  // not a text: no credentials
  in["tag"] = core::Value();
  StepRun run = execute(net, confirm, in);
  EXPECT_TRUE(confirm.asked.empty());
  EXPECT_EQ(net.token_calls.size(), 1u);
  EXPECT_EQ(net.validated, (std::vector<std::string>{"registry.test team/app  anon-token"}));
  EXPECT_TRUE(run.result->Success);
}

// A /v2/ answer without a challenge. A 2xx answer asks for no token: no
// token service is looked up or asked, the image's manifest is checked
// without a token, and the step passes on 200 or 404, and on a refusal when
// no credentials were given. Any other /v2/ status fails the step naming it.
TEST(AuthPluginFlow, RegistryWithoutChallenge) {
  const std::string manifest_url = "https://registry.test/v2/team/app/manifests/1.0";
  const TokenValidationResult open = verdict(true, "Manifest is accessible without a token", 200);
  const TokenValidationResult missing = verdict(true, kNotFoundMessage, 404);
  const TokenValidationResult refused =
      verdict(false, "Manifest access without a token refused with status 401", 401, true);
  const TokenValidationResult broken =
      verdict(false, "Manifest check failed with unexpected status 500", 500);
  auto checked = [&](const TokenValidationResult& v, core::ValueMap extra = {}) {
    core::ValueMap m = {
        {"domain", "registry.test"},           {"realm_domain", ""},
        {"token_not_required", true},          {"manifest_check_url", manifest_url},
        {"manifest_check_status", v.Status},   {"manifest_check_success", v.Valid},
        {"manifest_check_message", v.Message}, {"manifest_check_access_denied", v.AccessDenied}};
    for (auto& [key, value] : extra) m[key] = value;
    return core::Plain(core::Value(m));
  };
  const std::string no_challenge_404 =
      "the registry answered /v2/ with status 404 and no WWW-Authenticate challenge, so no token can be "
      "requested";
  const std::string refused_with_credentials =
      "Manifest access without a token refused with status 401 (the registry sent no challenge, so the "
      "credentials were not used)";
  struct Case {
    const char* name;
    int v2_status;
    bool image, credentials;
    TokenValidationResult check;
    bool success;
    std::string error;
    std::string outputs;
  } cases[] = {
      {"200, manifest served", 200, true, false, open, true, "", checked(open)},
      {"204, manifest served", 204, true, false, open, true, "", checked(open)},
      {"200 with credentials, manifest served", 200, true, true, open, true, "", checked(open)},
      {"200, manifest missing", 200, true, false, missing, true, "", checked(missing)},
      {"200, no image: nothing more to ask", 200, false, false, open, true, "",
       "map[domain:registry.test realm_domain: token_not_required:true]"},
      {"200, manifest refused without credentials", 200, true, false, refused, true, "", checked(refused)},
      {"200, manifest refused with credentials", 200, true, true, refused, false, refused_with_credentials,
       checked(refused, {{"error", refused_with_credentials}})},
      {"200, manifest answered 500", 200, true, false, broken, false, broken.Message,
       checked(broken, {{"error", broken.Message}})},
      {"404 without a challenge", 404, true, false, open, false, no_challenge_404,
       "map[domain:registry.test error:" + no_challenge_404 + " realm_domain:]"},
      {"401 without a challenge", 401, true, true, open, false,
       "the registry answered /v2/ with status 401 and no WWW-Authenticate challenge, so no token can be "
       "requested",
       "map[domain:registry.test error:the registry answered /v2/ with status 401 and no WWW-Authenticate "
       "challenge, so no token can be requested realm_domain:]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    net.without_token = c.check;
    net.without_token.URL = manifest_url;
    Confirmer confirm{true};
    core::ValueMap in = baseInputs(c.credentials);
    in["www_auth"] = "";
    in["v2_status"] = c.v2_status;
    if (!c.image) in.erase("image_path");
    StepRun run = execute(net, confirm, in);
    EXPECT_EQ(run.result->Success, c.success);
    EXPECT_EQ(run.result->Error, c.error);
    EXPECT_EQ(plainOutputs(*run.result), c.outputs);
    // No token service to ask: nothing is looked up, requested or confirmed.
    const bool asked = c.image && c.v2_status / 100 == 2;
    EXPECT_EQ(net.calls,
              asked ? std::vector<std::string>{"manifest without token"} : std::vector<std::string>{});
    if (asked) {
      EXPECT_EQ(net.validated, (std::vector<std::string>{"registry.test team/app 1.0"}));
    }
    EXPECT_TRUE(confirm.asked.empty());
  }
}

// A challenge of another scheme, or a realm that no request can be sent
// to, fails the step before anything is looked up or requested, with or
// without credentials; "realm_domain" shows what the registry sent.
TEST(AuthPluginFlow, ChallengesThatNameNoUsableTokenService) {
  struct Case {
    std::string challenge;
    std::string error;
    std::string realm_domain;
  };
  auto realm = [](const std::string& r) { return "Bearer realm=\"" + r + "\",service=\"registry.test\""; };
  auto cannot = [](const std::string& r, const std::string& why) {
    return "cannot request a token from the realm \"" + r + "\": " + why;
  };
  const std::string no_scheme = "it does not begin with \"https://\" or \"http://\"";
  const std::string bad_port = "its port is not a number from 1 to 65535";
  const std::vector<Case> cases = {
      {"Digest realm=\"r\", nonce=\"n\"",
       "the registry uses the \"Digest\" authentication scheme, which has no token service", ""},
      {realm("https://auth.test:99999/token"), cannot("https://auth.test:99999/token", bad_port),
       "auth.test:99999"},
      {realm("https://auth test/token"), cannot("https://auth test/token", "it contains a blank"),
       "auth test"},
      {realm("https:host/token"), cannot("https:host/token", no_scheme), "https:host"},
      {realm("https:/127.0.0.2/token"), cannot("https:/127.0.0.2/token", no_scheme), "https:"},
      {realm("/token"), cannot("/token", no_scheme), ""},
      {realm("ftp://auth.test/token"), cannot("ftp://auth.test/token", "unsupported protocol scheme \"ftp\""),
       "ftp:"},
      {realm("https:///token"), cannot("https:///token", "it names no host"), ""},
      // User information is neither shown nor quoted.
      {realm("https://alice:pw@auth.test:99999/token"), cannot("https://auth.test:99999/token", bad_port),
       "auth.test:99999"},
      // A realm that is not quoted is the token it begins with, as the
      // pull clients read it.
      {"Bearer realm=https://auth.example/token,service=registry.example", cannot("https", no_scheme),
       "https"},
      {"Bearer realm=https://x/t,service=y", cannot("https", no_scheme), "https"},
  };
  for (const auto& c : cases) {
    for (bool with_credentials : {false, true}) {
      SCOPED_TRACE(c.challenge + (with_credentials ? " with credentials" : ""));
      FakeNetwork net;
      net.anonymous = tokenOK("anon-token");
      net.credential = tokenOK("cred-token");
      Confirmer confirm{true};
      core::ValueMap in = baseInputs(with_credentials);
      in["www_auth"] = c.challenge;
      StepRun run = execute(net, confirm, in);
      EXPECT_FALSE(run.result->Success);
      EXPECT_EQ(run.result->Error, c.error);
      core::ValueMap want = {
          {"domain", "registry.test"}, {"realm_domain", c.realm_domain}, {"error", c.error}};
      EXPECT_EQ(plainOutputs(*run.result), core::Plain(core::Value(want)));
      EXPECT_TRUE(net.calls.empty());
      EXPECT_TRUE(confirm.asked.empty());
    }
  }
}

// A registry whose login is HTTP Basic has no token service: nothing is
// looked up and no token is asked for. The registry itself is asked without
// the credentials and then, with the user's consent, with them; the request
// with them decides when it was sent, else the one without. A refusal fails
// the step and names it; a registry that could not be reached is the failed
// domain, and then the credentials are neither confirmed nor sent.
TEST(AuthPluginFlow, BasicRegistryEveryOutcome) {
  const std::string url = "https://registry.test/v2/team/app/manifests/1.0";
  const TokenValidationResult served = verdict(true, "Manifest is accessible without credentials", 200);
  const TokenValidationResult refused =
      verdict(false, "Access without credentials refused with status 401", 401);
  const TokenValidationResult valid =
      verdict(true, "Credentials are valid and have appropriate permissions", 200);
  const TokenValidationResult missing = verdict(true, kNotFoundMessage, 404);
  const TokenValidationResult wrong =
      verdict(false, "Access with the credentials refused with status 401", 401);
  const TokenValidationResult forbidden =
      verdict(false, "Access with the credentials refused with status 403", 403);
  const TokenValidationResult broken =
      verdict(false, "Access check without credentials failed with unexpected status 500", 500);
  TokenValidationResult unreachable = verdict(false, "Access check failed: connection refused", 0);
  unreachable.Unreachable = true;
  unreachable.Error = "failed to access manifest: connection refused";
  const std::string anonymous_refused =
      "the registry refused the request without credentials with status 401";
  const std::string credentials_refused =
      "the registry refused the credentials sent with HTTP Basic authentication with status ";
  struct Case {
    const char* name;
    bool credentials;
    bool agree;
    TokenValidationResult anonymous, credential;
    bool success;
    std::string error;
    core::ValueMap extra;  // outputs beside the two checks'
  };
  const std::vector<Case> cases = {
      {"no credentials, served", false, true, served, valid, true, "", {{"token_obtained", false}}},
      {"no credentials, refused",
       false,
       true,
       refused,
       valid,
       false,
       anonymous_refused + " (no credentials provided)",
       {}},
      {"no credentials, manifest check broken", false, true, broken, valid, false, broken.Message, {}},
      {"credentials declined: the anonymous request decides",
       true,
       false,
       refused,
       valid,
       false,
       anonymous_refused + " (the user declined to send the credentials)",
       {}},
      {"credentials valid", true, true, refused, valid, true, "", {{"token_obtained", false}}},
      {"credentials valid, manifest missing",
       true,
       true,
       refused,
       missing,
       true,
       "",
       {{"token_obtained", false}}},
      {"credentials refused with 401",
       true,
       true,
       refused,
       wrong,
       false,
       credentials_refused + "401",
       {{"auth_failed", true}}},
      {"credentials refused with 403",
       true,
       true,
       refused,
       forbidden,
       false,
       credentials_refused + "403",
       {{"auth_failed", true}}},
      {"registry unreachable: credentials neither confirmed nor sent",
       true,
       true,
       unreachable,
       valid,
       false,
       "anonymous access check failed due to network error: failed to access manifest: connection refused",
       {{"failed_domain", "registry.test"}}},
      {"registry unreachable with the credentials",
       true,
       true,
       refused,
       unreachable,
       false,
       "access check with credentials failed due to network error: failed to access manifest: connection "
       "refused",
       {{"failed_domain", "registry.test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    net.basic_anonymous = c.anonymous;
    net.basic_credentials = c.credential;
    Confirmer confirm{c.agree};
    core::ValueMap in = baseInputs(c.credentials);
    in["www_auth"] = "Basic realm=\"https://registry.test/\",service=\"registry.test\"";
    StepRun run = execute(net, confirm, in);
    const bool confirmed = c.credentials && !c.anonymous.Unreachable;
    const bool sent = confirmed && c.agree;
    std::vector<std::string> want_calls = {"basic anonymous"};
    std::vector<std::string> want_validated = {"registry.test team/app 1.0"};
    if (sent) {
      want_calls.push_back("basic credentials");
      want_validated.push_back("registry.test team/app 1.0 alice:s3cret");
    }
    EXPECT_EQ(net.calls, want_calls);
    EXPECT_EQ(net.validated, want_validated);
    EXPECT_EQ(confirm.asked,
              confirmed ? std::vector<std::string>{"credential_auth"} : std::vector<std::string>{});
    if (confirmed) {
      EXPECT_EQ(confirm.details,
                (core::ConfirmDetails{
                    {"operation", "Send credentials to the registry with HTTP Basic authentication"},
                    {"username", kUser},
                    {"auth_server", "https://registry.test"}}));
    }
    EXPECT_EQ(run.result->Success, c.success);
    EXPECT_EQ(run.result->Error, c.error);
    core::ValueMap want = {{"domain", "registry.test"},
                           {"realm_domain", ""},
                           {"basic_auth", true},
                           {"basic_check_url", url},
                           {"anonymous_token_validation_success", c.anonymous.Valid},
                           {"anonymous_token_validation_message", c.anonymous.Message},
                           {"anonymous_token_access_denied", c.anonymous.AccessDenied}};
    if (sent) {
      want["token_validation_success"] = c.credential.Valid;
      want["token_validation_message"] = c.credential.Message;
      want["token_access_denied"] = c.credential.AccessDenied;
    }
    if (!c.error.empty()) want["error"] = c.error;
    for (const auto& [key, value] : c.extra) want[key] = value;
    EXPECT_EQ(plainOutputs(*run.result), core::Plain(core::Value(want)));
  }
}

TEST(AuthPluginFlow, CredentialsNeverGoToAPlainHTTPTokenService) {
  FakeNetwork net;
  net.anonymous = tokenOK("anon-token");
  net.credential = tokenOK("cred-token");
  Confirmer confirm{true};
  core::ValueMap in = baseInputs(true);
  in["www_auth"] = "Bearer realm=\"http://auth.test/token\",service=\"registry.test\"";
  StepRun run = execute(net, confirm, in);
  ASSERT_EQ(net.token_calls.size(), 1u);
  EXPECT_EQ(net.token_calls[0].password, "");
  EXPECT_TRUE(confirm.asked.empty());
  EXPECT_FALSE(run.result->Success);
  EXPECT_TRUE(run.result->GetOutputBool("auth_failed"));
  EXPECT_EQ(
      run.result->Error,
      "token request with credentials failed: refusing to send credentials to a token service that does "
      "not use HTTPS (http://auth.test/token)");
  EXPECT_EQ(run.result->GetOutputInt("token_status"), 0);
  EXPECT_EQ(run.result->GetOutputString("token_request_url"), "");
}

// The token request asks for "pull,push". A token service that refuses the
// whole request when the user may only pull is asked once more for pull
// alone; a token granted then is the step's, and the result says that push
// was refused. With credentials only a 403 is asked again: a 401 is the
// refusal of the credentials, and a second request would be a second
// failed login. Without them a 401 is asked again too, as a pull asks for
// pull alone. Any other failure, and a refusal of pull, is final.
TEST(AuthPluginFlow, PushRefusedPullGranted) {
  const std::string pull_push = "repository:team/app:pull,push";
  const std::string pull = "repository:team/app:pull";
  const std::string no_scope = "Bearer realm=\"https://auth.test/token\",service=\"registry.test\"";
  const std::string url = "https://auth.test/token?service=registry.test&scope=";
  auto refused_push = [](int status) {
    return "the token service refused the scope \"repository:team/app:pull,push\" with status " +
           std::to_string(status) + " and granted \"repository:team/app:pull\"";
  };
  const TokenAnswer forbidden = {"", 403, core::Error::New("token request failed with status 403: denied")};
  const TokenAnswer busy = {"", 503, core::Error::New("token request failed with status 503: busy")};
  const TokenAnswer withheld = {
      "", 401,
      core::Error::New("the token service redirected the request to https://other.test/token and the "
                       "credentials were not sent")};
  struct Case {
    const char* name;
    std::string challenge;
    bool credentials;
    std::map<std::string, TokenAnswer> answers;
    std::vector<std::string> want_requests;  // "<who> <scope>" in order
    bool success;
    std::string error;
    std::string push_refused;
    std::string want_url;
    int want_status;
  };
  const std::vector<Case> cases = {
      {"credentials: push refused, pull granted",
       no_scope,
       true,
       {{"credentials " + pull_push, forbidden}, {"credentials " + pull, tokenOK("cred-token")}},
       {"anonymous " + pull_push, "anonymous " + pull, "credentials " + pull_push, "credentials " + pull},
       true,
       "",
       refused_push(403),
       url + pull,
       200},
      {"credentials: 401 is their refusal, asked once",
       no_scope,
       true,
       {{"credentials " + pull_push, unauthorized()}, {"credentials " + pull, tokenOK("cred-token")}},
       {"anonymous " + pull_push, "anonymous " + pull, "credentials " + pull_push},
       false,
       "token request with credentials failed: token request failed with status 401: "
       "{\"errors\":[\"UNAUTHORIZED\"]}",
       "",
       url + pull_push,
       401},
      {"credentials: pull refused too",
       no_scope,
       true,
       {{"credentials " + pull_push, forbidden}, {"credentials " + pull, unauthorized()}},
       {"anonymous " + pull_push, "anonymous " + pull, "credentials " + pull_push, "credentials " + pull},
       false,
       "token request with credentials failed: token request failed with status 401: "
       "{\"errors\":[\"UNAUTHORIZED\"]}",
       "",
       url + pull,
       401},
      {"anonymous: push refused, pull granted",
       no_scope,
       false,
       {{"anonymous " + pull, tokenOK("anon-token")}},
       {"anonymous " + pull_push, "anonymous " + pull},
       true,
       "",
       refused_push(401),
       url + pull,
       200},
      {"not a refusal: asked once",
       no_scope,
       true,
       {{"credentials " + pull_push, busy}},
       {"anonymous " + pull_push, "anonymous " + pull, "credentials " + pull_push},
       false,
       "token request with credentials failed: token request failed with status 503: busy",
       "",
       url + pull_push,
       503},
      {"credentials withheld on a redirect: asked once",
       no_scope,
       true,
       {{"credentials " + pull_push, withheld}},
       {"anonymous " + pull_push, "anonymous " + pull, "credentials " + pull_push},
       false,
       "token request with credentials failed: " + withheld.Err.Message(),
       "",
       url + pull_push,
       401},
      {"a scope of pull alone: its refusal is final",
       kChallenge,
       true,
       {},
       {"anonymous " + pull, "credentials " + pull},
       false,
       "token request with credentials failed: token request failed with status 401: "
       "{\"errors\":[\"UNAUTHORIZED\"]}",
       "",
       url + pull,
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    net.credential = unauthorized();
    net.by_scope = c.answers;
    net.verdicts["cred-token"] = verdict(true, kNotFoundMessage, 404);
    Confirmer confirm{true};
    core::ValueMap in = baseInputs(c.credentials);
    in["www_auth"] = c.challenge;
    StepRun run = execute(net, confirm, in);
    std::vector<std::string> requests;
    for (const auto& call : net.token_calls) {
      requests.push_back((call.password.empty() ? "anonymous " : "credentials ") + call.scope);
    }
    EXPECT_EQ(requests, c.want_requests);
    const core::ExecutionResult& r = *run.result;
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.GetOutputString("token_request_push_refused"), c.push_refused);
    EXPECT_EQ(r.GetOutput("token_request_push_refused").second, !c.push_refused.empty());
    EXPECT_EQ(r.GetOutputString("token_request_url"), c.want_url);
    EXPECT_EQ(r.GetOutputInt("token_status"), c.want_status);
  }
}

// /v2/ answers 2xx without a challenge, but the manifest is refused with
// one: that challenge is the registry's, and the step follows it as a pull
// does. The step names the shape and the challenge, never "no challenge".
TEST(AuthPluginFlow, ManifestChallengeIsFollowed) {
  const std::string manifest_url = "https://registry.test/v2/team/app/manifests/1.0";
  const std::string refused_message = "Manifest access without a token refused with status 401";
  const std::string basic_refused = "Access without credentials refused with status 401";
  const std::string basic_valid = "Credentials are valid and have appropriate permissions";
  struct Case {
    const char* name;
    std::string challenge;
    bool credentials;
    std::vector<std::string> want_calls;
    bool success;
    std::string error;
    core::ValueMap want_extra;  // outputs besides the manifest check's
  };
  const std::vector<Case> cases = {
      {"bearer, no credentials: the anonymous attempt",
       kChallenge,
       false,
       {"manifest without token", "dig auth.test", "lookup auth.test", "token anonymous"},
       true,
       "",
       {{"realm_domain", "auth.test"},
        {"realm_ips", core::TextList{}},
        {"token_status", 401},
        {"token_request_status", 401},
        {"token_request_url", kAnonURL},
        {"token_request_error", "no credentials provided and anonymous token not obtained"},
        {"token_obtained", false}}},
      {"bearer, credentials: their token decides",
       kChallenge,
       true,
       {"manifest without token", "dig auth.test", "lookup auth.test", "token anonymous", "token credentials",
        "validate cred-token"},
       true,
       "",
       {{"realm_domain", "auth.test"},
        {"realm_ips", core::TextList{}},
        {"token_status", 200},
        {"token_request_status", 200},
        {"token_request_url", kAnonURL},
        {"token_validation_success", true},
        {"token_validation_message", kNotFoundMessage},
        {"token_access_denied", false},
        {"token_obtained", true}}},
      {"basic: no token service, the registry asked with the credentials",
       "Basic realm=\"registry\"",
       true,
       {"manifest without token", "basic anonymous", "basic credentials"},
       true,
       "",
       {{"realm_domain", ""},
        {"basic_auth", true},
        {"basic_check_url", manifest_url},
        {"anonymous_token_validation_success", false},
        {"anonymous_token_validation_message", basic_refused},
        {"anonymous_token_access_denied", true},
        {"token_validation_success", true},
        {"token_validation_message", basic_valid},
        {"token_access_denied", false},
        {"token_obtained", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork net;
    net.credential = tokenOK("cred-token");
    net.verdicts["cred-token"] = verdict(true, kNotFoundMessage, 404);
    net.without_token = verdict(false, refused_message, 401, true);
    net.without_token.URL = manifest_url;
    net.without_token.Challenge = c.challenge;
    net.basic_anonymous = verdict(false, basic_refused, 401, true);
    net.basic_credentials = verdict(true, basic_valid, 200);
    Confirmer confirm{true};
    core::ValueMap in = baseInputs(c.credentials);
    in["www_auth"] = "";
    in["v2_status"] = 200;
    StepRun run = execute(net, confirm, in);
    EXPECT_EQ(net.calls, c.want_calls);
    EXPECT_EQ(run.result->Success, c.success);
    EXPECT_EQ(run.result->Error, c.error);
    core::ValueMap want = {{"domain", "registry.test"},           {"manifest_challenge", c.challenge},
                           {"manifest_check_url", manifest_url},  {"manifest_check_status", 401},
                           {"manifest_check_success", false},     {"manifest_check_message", refused_message},
                           {"manifest_check_access_denied", true}};
    for (const auto& [key, value] : c.want_extra) want[key] = value;
    EXPECT_EQ(plainOutputs(*run.result), core::Plain(core::Value(want)));
    EXPECT_EQ(plainOutputs(*run.result).find("no challenge"), std::string::npos);
  }
}

TEST(AuthPluginContract, Declaration) {
  AuthPlugin plugin(FakeNetwork().probes());
  EXPECT_EQ(plugin.Name(), "auth-flow");
  EXPECT_EQ(plugin.Category(), "auth");
  EXPECT_EQ(plugin.Priority(), 30);
  EXPECT_FALSE(plugin.RequiresConfirmation());
  EXPECT_TRUE(plugin.ShouldRun(core::NewExecutionContext()));
  EXPECT_EQ(plugin.Description(),
            "Docker Registry V2 authentication flow diagnosis, including Token request and validation");
  core::PluginIO io = plugin.IO();
  std::vector<std::string> inputs;
  for (const auto& in : io.Inputs) {
    inputs.push_back(in.Name);
    EXPECT_EQ(in.Type, in.Name == "v2_status" ? "int" : in.Name == "www_auth_fields" ? "[]string" : "string");
    EXPECT_TRUE(in.Default.IsAbsent());
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"domain", "www_auth", "username", "password", "scope",
                                              "image_path", "tag", "v2_status", "www_auth_fields"}));
  EXPECT_EQ(io.GetRequiredInputs(), (std::vector<std::string>{"domain", "www_auth"}));
  EXPECT_EQ(io.GetOutputNames(),
            (std::vector<std::string>{"realm_domain", "realm_ips", "realm_actual_ip", "realm_ip_match",
                                      "token_obtained", "token_status", "domain", "failed_domain", "error"}));
}

// The real token client and registry checks against a local token service
// and registry stand-in on 127.0.0.1. Only the two lookups of the realm host
// are scripted, since "127.0.0.1:<port>" is no name to ask DNS about.
class AuthPluginLocalServer : public ::testing::Test {
 protected:
  AuthPluginLocalServer() : env_(vantrel::testing::TrustTestCA()) {}

  AuthProbes probes() {
    AuthProbes p = DefaultAuthProbes();
    p.DigDomain = [](const std::string&) {
      actions::DigResult r;
      r.ResolvedIPv4 = {"127.0.0.1"};
      return r;
    };
    p.GetActualIP = [](const std::string&) {
      return std::make_tuple(std::string("127.0.0.1"), std::string("IPv4"), core::Error());
    };
    return p;
  }

  // The inputs for the image a/b:1.0 on the server with the challenge
  // `www_auth`, and the user's credentials when `with_credentials`.
  core::ValueMap inputs(const std::string& www_auth, bool with_credentials) const {
    core::ValueMap in = {
        {"domain", server_.host()},
        {"www_auth", www_auth},
        {"image_path", "a/b"},
        {"tag", "1.0"},
    };
    if (with_credentials) {
      in["username"] = kUser;
      in["password"] = kPassword;
    }
    return in;
  }

  std::shared_ptr<core::ExecutionResult> run(const std::string& realm, bool with_credentials,
                                             std::vector<std::string>* asked = nullptr) {
    return run(inputs("Bearer realm=\"" + realm + "\",service=\"Fixture\",scope=\"repository:a/b:pull\"",
                      with_credentials),
               asked);
  }

  std::shared_ptr<core::ExecutionResult> run(const core::ValueMap& in, std::vector<std::string>* asked) {
    std::ostringstream out;
    core::ScopedStdio io(&out, nullptr);
    core::ExecutionContext ctx = core::NewExecutionContext();
    if (asked) {
      ctx.Confirm = [asked](const std::string& action, const std::string&, const core::ConfirmDetails&) {
        asked->push_back(action);
        return std::make_pair(true, std::string());
      };
    }
    AuthPlugin plugin(probes());
    return plugin.Execute(in, ctx).first;
  }

  // The step with the user's credentials, a challenge without a scope for
  // the token service at `token_path`, and the input scope for pull and
  // push.
  std::shared_ptr<core::ExecutionResult> runPullPush(const std::string& token_path) {
    core::ValueMap in =
        inputs("Bearer realm=\"" + server_.base() + token_path + "\",service=\"Fixture\"", true);
    in["scope"] = "repository:a/b:pull,push";
    return run(in, nullptr);
  }

  // Path and Authorization header of every request the server received.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& line : server_.Log()) {
      auto entry = nlohmann::json::parse(line);
      std::string auth = entry["headers"].value("authorization", "");
      out.push_back(entry["path"].get<std::string>() + (auth.empty() ? "" : " " + auth));
    }
    return out;
  }

  vantrel::testing::ScopedEnv env_;
  vantrel::testing::HTTPSFixture server_;
};

// "alice:s3cret" in Basic form.
const char kBasic[] = "Basic YWxpY2U6czNjcmV0";

TEST_F(AuthPluginLocalServer, AnonymousTokenRefusedByTheRegistry) {
  auto r = run(server_.base() + "/token/token", false);
  EXPECT_TRUE(r->Success) << r->Error;
  EXPECT_TRUE(r->GetOutputBool("token_obtained"));
  EXPECT_EQ(r->GetOutputInt("token_status"), 200);
  EXPECT_EQ(r->GetOutputString("realm_domain"), server_.host());
  EXPECT_TRUE(r->GetOutputBool("realm_ip_match"));
  EXPECT_EQ(r->GetOutputString("token_request_url"),
            server_.base() + "/token/token?service=Fixture&scope=repository:a/b:pull");
  EXPECT_FALSE(r->GetOutputBool("anonymous_token_validation_success"));
  EXPECT_EQ(r->GetOutputString("anonymous_token_validation_message"), kDeniedMessage);
  EXPECT_EQ(requests(),
            (std::vector<std::string>{"/token/token?scope=repository%3Aa%2Fb%3Apull&service=Fixture",
                                      "/v2/a/b/manifests/1.0 Bearer abc"}));
}

TEST_F(AuthPluginLocalServer, CredentialsAnswered401) {
  std::vector<std::string> asked;
  auto r = run(server_.base() + "/token/401", true, &asked);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error,
            "token request with credentials failed: token request failed with status 401: "
            "{\"details\":\"unauthorized\"}");
  EXPECT_EQ(r->GetOutputString("error"), r->Error);
  EXPECT_TRUE(r->GetOutputBool("auth_failed"));
  EXPECT_EQ(r->GetOutputInt("token_status"), 401);
  EXPECT_FALSE(r->GetOutput("failed_domain").second);
  EXPECT_FALSE(r->GetOutput("token_obtained").second);
  EXPECT_EQ(asked, std::vector<std::string>{"credential_auth"});
  const std::string path = "/token/401?scope=repository%3Aa%2Fb%3Apull&service=Fixture";
  EXPECT_EQ(requests(), (std::vector<std::string>{path, path + " " + kBasic}));
}

TEST_F(AuthPluginLocalServer, CredentialTokenRefusedByTheRegistry) {
  // The echo case hands back the Authorization header it got as the token:
  // empty for the anonymous request, the Basic form for the other.
  auto r = run(server_.base() + "/token/echo", true);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "");
  EXPECT_TRUE(r->GetOutputBool("token_obtained"));
  EXPECT_FALSE(r->GetOutput("anonymous_token_validation_success").second);
  EXPECT_FALSE(r->GetOutputBool("token_validation_success"));
  EXPECT_EQ(r->GetOutputString("token_validation_message"), kDeniedMessage);
}

// A realm with user information before the fixture's address: both token
// requests reach 127.0.0.1, the anonymous one without any Authorization
// header, the other with the user's own credentials only; the step names
// 127.0.0.1:PORT everywhere.
TEST_F(AuthPluginLocalServer, UserInformationInTheRealmIsNeverSent) {
  std::vector<std::string> asked;
  core::ConfirmDetails details;
  const std::string realm = "https://auth.test:pw@" + server_.host() + "/token/echo";
  core::ValueMap in = {
      {"domain", server_.host()},
      {"www_auth", "Bearer realm=\"" + realm + "\",service=\"Fixture\",scope=\"repository:a/b:pull\""},
      {"image_path", "a/b"},
      {"tag", "1.0"},
      {"username", kUser},
      {"password", kPassword},
  };
  std::ostringstream out;
  core::ScopedStdio io(&out, nullptr);
  core::ExecutionContext ctx = core::NewExecutionContext();
  ctx.Confirm = [&](const std::string& action, const std::string&, const core::ConfirmDetails& d) {
    asked.push_back(action);
    details = d;
    return std::make_pair(true, std::string());
  };
  AuthPlugin plugin(probes());
  auto r = plugin.Execute(in, ctx).first;

  EXPECT_EQ(r->GetOutputString("realm_domain"), server_.host());
  EXPECT_EQ(asked, std::vector<std::string>{"credential_auth"});
  EXPECT_EQ(details.at("auth_server"), server_.base() + "/token/echo");
  EXPECT_EQ(r->GetOutputString("token_request_url"),
            server_.base() + "/token/echo?service=Fixture&scope=repository:a/b:pull");
  // The echo answer hands back the Authorization header it received.
  EXPECT_FALSE(r->GetOutput("anonymous_token_validation_success").second);
  EXPECT_TRUE(r->GetOutputBool("token_obtained"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("Requesting token from " + server_.host() + " "));

  const std::vector<std::string> heads = server_.RawHeads();
  ASSERT_EQ(heads.size(), 3u);  // anonymous, with credentials, manifest check
  const std::string line = "GET /token/echo?scope=repository%3Aa%2Fb%3Apull&service=Fixture HTTP/1.1\r\n";
  EXPECT_THAT(heads[0], ::testing::StartsWith(line));
  EXPECT_THAT(heads[0], ::testing::HasSubstr("\nHost: " + server_.host() + "\n"));
  EXPECT_THAT(heads[0], ::testing::Not(::testing::HasSubstr("Authorization")));
  EXPECT_THAT(heads[1], ::testing::StartsWith(line));
  EXPECT_THAT(heads[1], ::testing::HasSubstr(std::string("\nAuthorization: ") + kBasic + "\n"));
  for (const auto& head : heads) {
    // "auth.test:pw" in Basic form, alone or after the user's.
    EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("YXV0aC50ZXN0OnB3"))) << head;
    EXPECT_EQ(head.find("Authorization"), head.rfind("Authorization")) << head;
  }
}

TEST_F(AuthPluginLocalServer, UnreachableTokenServiceGetsNoCredentials) {
  std::vector<std::string> asked;
  const std::string host = "127.0.0.1:" + std::to_string(vantrel::testing::ClosedPort());
  auto r = run("https://" + host + "/token", true, &asked);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error.rfind("anonymous token request failed due to network error: ", 0), 0u) << r->Error;
  EXPECT_EQ(r->GetOutputString("failed_domain"), host);
  EXPECT_EQ(r->GetOutputInt("token_status"), 0);
  EXPECT_FALSE(r->GetOutput("token_obtained").second);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(requests().empty());
}

// Runs the step with `probes` on `in`, the confirmation answered with
// `agree`; the actions asked about are added to `asked`.
std::shared_ptr<core::ExecutionResult> executeAnswering(const AuthProbes& probes, const core::ValueMap& in,
                                                        bool agree, std::vector<std::string>* asked) {
  std::ostringstream out;
  core::ScopedStdio io(&out, nullptr);
  core::ExecutionContext ctx = core::NewExecutionContext();
  ctx.Confirm = [=](const std::string& action, const std::string&, const core::ConfirmDetails&) {
    asked->push_back(action);
    return std::make_pair(agree, std::string());
  };
  return AuthPlugin(probes).Execute(in, ctx).first;
}

// The real clients against scripted answers: what is not a refusal fails
// the step, and says why.
TEST(AuthPluginScriptedServer, FailuresThatAreNotRefusals) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::Script script;
  script["/token/busy"] = {503, {}, "busy", ""};
  script["/v2/a/b/manifests/closed"] = {200, {}, "", "close"};
  script["/v2/a/b/manifests/invalid"] = {
      401, {{"WWW-Authenticate", "Bearer realm=\"r\",error=\"invalid_token\""}}, "", ""};
  vantrel::testing::HTTPSFixture server(script);
  AuthProbes probes = DefaultAuthProbes();
  probes.DigDomain = [](const std::string&) { return actions::DigResult(); };
  probes.GetActualIP = [](const std::string&) {
    return std::make_tuple(std::string(), std::string(), core::Error::New("no address"));
  };
  struct Case {
    std::string token_path, tag;
    bool success;
    std::string error;
    std::string anonymous_message;  // the start of it
    bool denied;
  };
  const std::vector<Case> cases = {
      {"/token/busy", "1.0", false,
       "anonymous token request failed: token request failed with status 503: busy", "", false},
      {"/token/token", "closed", false, "",
       "Token validation failed: Get \"" + server.base() + "/v2/a/b/manifests/closed\": ", false},
      {"/token/token", "invalid", false, "",
       "Token validation failed: the registry rejected the token as invalid", false},
      // The stand-in refuses a token it does not know with a bare 401.
      {"/token/token", "1.0", true, "", kDeniedMessage, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_path + " " + c.tag);
    core::ValueMap in = {
        {"domain", server.host()},
        {"www_auth", "Bearer realm=\"" + server.base() + c.token_path + "\",service=\"Fixture\""},
        {"image_path", "a/b"},
        {"tag", c.tag},
    };
    std::ostringstream out;
    core::ScopedStdio io(&out, nullptr);
    core::ExecutionContext ctx = core::NewExecutionContext();
    auto r = AuthPlugin(probes).Execute(in, ctx).first;
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->Error, c.error);
    EXPECT_THAT(r->GetOutputString("anonymous_token_validation_message"),
                ::testing::StartsWith(c.anonymous_message));
    EXPECT_EQ(r->GetOutputBool("anonymous_token_access_denied"), c.denied);
  }
}

// The registry's challenge as real installations write it, kept by the
// connectivity step and read by the real token client: the token service is
// asked exactly what the challenge names (the realm's path and query, the
// service in its case), and a Bearer challenge is used wherever it stands,
// in one field or in a field of its own after a Basic one, whose unclosed
// quote ends with its field.
TEST(AuthPluginScriptedServer, ChallengesAsRegistriesWriteThem) {
  auto env = vantrel::testing::TrustTestCA();
  const std::string bearer = R"(Bearer realm="{BASE}/Auth/Token",service="Docker registry")";
  struct Case {
    std::string name;
    std::vector<std::string> fields;  // the WWW-Authenticate fields of /v2/
    std::string request;              // what the token service was asked
    std::string shown;                // the URL shown, after the server's base
  };
  const std::vector<Case> cases = {
      {"case kept",
       {R"(Bearer realm="{BASE}/Auth/Token",service="Docker registry",scope="repository:a/b:pull")"},
       "/Auth/Token?scope=repository%3Aa%2Fb%3Apull&service=Docker+registry",
       "/Auth/Token?service=Docker registry&scope=repository:a/b:pull"},
      {"realm with a query",
       {R"(Bearer realm="{BASE}/Auth/Token?client=x",service="Docker registry")"},
       "/Auth/Token?client=x&service=Docker+registry",
       "/Auth/Token?client=x&service=Docker registry&scope="},
      {"Bearer after Basic",
       {R"(Basic realm="Registry", )" + bearer},
       "/Auth/Token?service=Docker+registry",
       "/Auth/Token?service=Docker registry&scope="},
      {"Bearer in a field of its own",
       {R"(Basic realm="Registry")", bearer},
       "/Auth/Token?service=Docker+registry",
       "/Auth/Token?service=Docker registry&scope="},
      {"Bearer after a field whose quote is never closed",
       {R"(Basic realm="unclosed)", bearer},
       "/Auth/Token?service=Docker+registry",
       "/Auth/Token?service=Docker registry&scope="},
  };
  AuthProbes probes = DefaultAuthProbes();
  probes.DigDomain = [](const std::string&) { return actions::DigResult(); };
  probes.GetActualIP = [](const std::string&) {
    return std::make_tuple(std::string(), std::string(), core::Error::New("no address"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel::testing::Script script;
    script["/v2/"] = {401, {}, "{}", ""};
    for (const auto& field : c.fields) script["/v2/"].Headers.push_back({"WWW-Authenticate", field});
    script["/Auth/Token"] = {200, {}, R"({"token":"good"})", ""};
    vantrel::testing::HTTPSFixture server(script);
    std::ostringstream out;
    core::ScopedStdio io(&out, nullptr);
    core::ExecutionContext ctx = core::NewExecutionContext();
    // The challenge as the connectivity step keeps it, wired as the mode
    // table wires it.
    auto conn =
        ConnectivityPlugin()
            .Execute({{"domain", server.host()}, {"ipv4_addresses", core::TextList{"127.0.0.1"}}}, ctx)
            .first;
    ASSERT_TRUE(conn->Success) << conn->Error;
    core::ValueMap in = {
        {"domain", server.host()},
        {"www_auth", conn->GetOutput("www_auth").first},
        {"www_auth_fields", conn->GetOutput("www_auth_fields").first},
        {"v2_status", conn->GetOutput("v2_status").first},
        {"image_path", "a/b"},
        {"tag", "1.0"},
    };
    auto r = AuthPlugin(probes).Execute(in, ctx).first;
    EXPECT_TRUE(r->Success) << r->Error;
    EXPECT_EQ(r->Error, "");
    EXPECT_TRUE(r->GetOutputBool("token_obtained"));
    EXPECT_TRUE(r->GetOutputBool("anonymous_token_validation_success"));
    EXPECT_EQ(r->GetOutputString("token_request_url"), server.base() + c.shown);
    std::vector<std::string> paths;
    for (const auto& line : server.Log())
      paths.push_back(nlohmann::json::parse(line)["path"].get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/v2/", c.request, "/v2/a/b/manifests/1.0"}));
  }
}

// With credentials, the real clients against scripted answers: a login
// that was never checked (the credentials withheld on a redirect, an answer
// without a token) is a failure that says why, never a verdict on the user.
TEST(AuthPluginScriptedServer, CredentialsThatWereNeverChecked) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::HTTPSFixture other;
  const std::string other_base = "https://localhost:" + std::to_string(other.port());
  vantrel::testing::Script script;
  script["/token/elsewhere"] = {307, {{"Location", other_base + "/token/token"}}, "", ""};
  vantrel::testing::HTTPSFixture server(script);
  AuthProbes probes = DefaultAuthProbes();
  probes.DigDomain = [](const std::string&) { return actions::DigResult(); };
  probes.GetActualIP = [](const std::string&) {
    return std::make_tuple(std::string(), std::string(), core::Error::New("no address"));
  };
  struct Case {
    std::string token_path, tag;
    std::string error;
    std::string validation_message;  // "" when no credential token was checked
  };
  const std::vector<Case> cases = {
      {"/token/elsewhere", "1.0",
       "token request with credentials failed: the token service redirected the request to " + other_base +
           "/token/token and the credentials were not sent",
       ""},
      {"/token/empty", "1.0",
       "token request with credentials failed: the token service answered 200 without a token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_path + " " + c.tag);
    core::ValueMap in = {
        {"domain", server.host()},
        {"www_auth", "Bearer realm=\"" + server.base() + c.token_path + "\",service=\"Fixture\""},
        {"image_path", "a/b"},
        {"tag", c.tag},
        {"username", kUser},
        {"password", kPassword},
    };
    std::ostringstream out;
    core::ScopedStdio io(&out, nullptr);
    core::ExecutionContext ctx = core::NewExecutionContext();
    auto r = AuthPlugin(probes).Execute(in, ctx).first;
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Error, c.error);
    EXPECT_EQ(r->GetOutputBool("auth_failed"), !c.error.empty());
    EXPECT_EQ(r->GetOutputString("token_validation_message"), c.validation_message);
    EXPECT_FALSE(r->GetOutputBool("token_access_denied"));
  }
  for (const auto& head : other.RawHeads()) {
    EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("Authorization"))) << head;
  }
}

// A login the user declined sends no credentials, so they decide nothing:
// a token service that fails the anonymous request fails the step, as it
// does without credentials. Only a request sent with them makes them
// decide.
TEST(AuthPluginScriptedServer, DeclinedLoginDecidesNothing) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::Script script;
  script["/token/broken"] = {500, {}, "boom", ""};
  vantrel::testing::HTTPSFixture server(script);
  AuthProbes probes = DefaultAuthProbes();
  probes.DigDomain = [](const std::string&) { return actions::DigResult(); };
  probes.GetActualIP = [](const std::string&) {
    return std::make_tuple(std::string(), std::string(), core::Error::New("no address"));
  };
  const std::string anonymous_500 =
      "anonymous token request failed: token request failed with status 500: boom";
  struct Case {
    const char* name;
    bool credentials;
    bool agree;
    std::string error;
    std::vector<std::string> authorizations;  // of the token requests, in order
    bool anonymous_error_apart;
  };
  const std::vector<Case> cases = {
      {"no credentials", false, true, anonymous_500, {""}, false},
      {"credentials, login declined", true, false, anonymous_500, {""}, false},
      {"credentials, login sent: they decide",
       true,
       true,
       "token request with credentials failed: token request failed with status 500: boom",
       {"", kBasic},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t seen = server.Log().size();
    core::ValueMap in = {
        {"domain", server.host()},
        {"www_auth", "Bearer realm=\"" + server.base() + "/token/broken\",service=\"Fixture\""},
        {"image_path", "a/b"},
        {"tag", "1.0"},
    };
    if (c.credentials) {
      in["username"] = kUser;
      in["password"] = kPassword;
    }
    std::vector<std::string> asked;
    auto r = executeAnswering(probes, in, c.agree, &asked);
    EXPECT_FALSE(r->Success);
    EXPECT_EQ(r->Error, c.error);
    EXPECT_EQ(r->GetOutputString("error"), c.error);
    EXPECT_EQ(r->GetOutput("anonymous_token_error").second, c.anonymous_error_apart);
    EXPECT_EQ(asked,
              c.credentials ? std::vector<std::string>{"credential_auth"} : std::vector<std::string>{});
    std::vector<std::string> authorizations;
    const std::vector<std::string> log = server.Log();
    for (size_t i = seen; i < log.size(); ++i) {
      authorizations.push_back(nlohmann::json::parse(log[i])["headers"].value("authorization", ""));
    }
    EXPECT_EQ(authorizations, c.authorizations);
  }
}

// A token check that the registry redirects to another host goes on
// without the token, and what answers there decides, as for a pull: a
// manifest served there passes and says so; a refusal there fails and
// names the withheld token.
TEST(AuthPluginScriptedServer, RedirectedTokenChecksAreJudgedByTheirAnswer) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::Script other_script;
  other_script["/v2/a/b/manifests/ok"] = {200, {}, "{}", ""};
  other_script["/v2/a/b/manifests/no"] = {401, {}, "", ""};
  vantrel::testing::HTTPSFixture other(other_script);
  const std::string other_base = "https://localhost:" + std::to_string(other.port());
  vantrel::testing::Script script;
  script["/v2/a/b/manifests/moved"] = {307, {{"Location", other_base + "/v2/a/b/manifests/ok"}}, "", ""};
  script["/v2/a/b/manifests/moved-no"] = {307, {{"Location", other_base + "/v2/a/b/manifests/no"}}, "", ""};
  vantrel::testing::HTTPSFixture server(script);
  AuthProbes probes = DefaultAuthProbes();
  probes.DigDomain = [](const std::string&) { return actions::DigResult(); };
  probes.GetActualIP = [](const std::string&) {
    return std::make_tuple(std::string(), std::string(), core::Error::New("no address"));
  };
  const std::string served = "The registry redirected the request to " + other_base +
                             "/v2/a/b/manifests/ok, which served the manifest without the token";
  const std::string withheld = "Token validation failed: the registry redirected the request to " +
                               other_base + "/v2/a/b/manifests/no and the token was not sent";
  const std::string valid = "Token is valid and has appropriate permissions";
  struct Case {
    const char* name;
    std::string tag;
    bool credentials;
    bool success;
    std::string message;  // of the check that decides
    std::string note;
  };
  const std::vector<Case> cases = {
      {"served elsewhere, credentials", "moved", true, true, valid, served},
      {"served elsewhere, anonymous", "moved", false, true, valid, served},
      {"refused elsewhere, credentials", "moved-no", true, false, withheld, ""},
      {"refused elsewhere, anonymous", "moved-no", false, false, withheld, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ValueMap in = {
        {"domain", server.host()},
        {"www_auth", "Bearer realm=\"" + server.base() + "/token/token\",service=\"Fixture\""},
        {"image_path", "a/b"},
        {"tag", c.tag},
    };
    if (c.credentials) {
      in["username"] = kUser;
      in["password"] = kPassword;
    }
    std::ostringstream out;
    core::ScopedStdio io(&out, nullptr);
    core::ExecutionContext ctx = core::NewExecutionContext();
    auto r = AuthPlugin(probes).Execute(in, ctx).first;
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->Error, "");
    const std::string prefix = c.credentials ? "token_" : "anonymous_token_";
    EXPECT_EQ(r->GetOutputString(prefix + "validation_message"), c.message);
    EXPECT_EQ(r->GetOutputString(prefix + "validation_redirect"), c.note);
    EXPECT_FALSE(r->GetOutputBool(prefix + "access_denied"));
  }
  for (const auto& head : other.RawHeads()) {
    EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("Authorization"))) << head;
  }
}

// A token service that grants pull to a login and refuses the whole request
// that asks for push too: the step asks again for pull alone, goes on with
// that token, and says that push was refused.
TEST_F(AuthPluginLocalServer, PushRefusedPullGranted) {
  auto r = runPullPush("/token/pullonly");
  EXPECT_TRUE(r->Success) << r->Error;
  EXPECT_TRUE(r->GetOutputBool("token_obtained"));
  EXPECT_TRUE(r->GetOutputBool("token_validation_success"));
  EXPECT_EQ(r->GetOutputInt("token_status"), 200);
  EXPECT_EQ(r->GetOutputString("token_request_url"),
            server_.base() + "/token/pullonly?service=Fixture&scope=repository:a/b:pull");
  EXPECT_EQ(r->GetOutputString("token_request_push_refused"),
            "the token service refused the scope \"repository:a/b:pull,push\" with status 403 and granted "
            "\"repository:a/b:pull\"");
  const std::string pull_push = "/token/pullonly?scope=repository%3Aa%2Fb%3Apull%2Cpush&service=Fixture";
  const std::string pull = "/token/pullonly?scope=repository%3Aa%2Fb%3Apull&service=Fixture";
  EXPECT_EQ(requests(), (std::vector<std::string>{pull_push, pull, pull_push + " " + kBasic,
                                                  pull + " " + kBasic, "/v2/a/b/manifests/1.0 Bearer good"}));
}

// /v2/ open, the manifest refused with a bearer challenge: the step follows
// the manifest's challenge to the token service, as a pull does, and its
// token is checked on the manifest.
TEST_F(AuthPluginLocalServer, ManifestChallengeIsFollowed) {
  const std::string challenge = "Bearer realm=\"" + server_.base() +
                                "/token/token\",service=\"Fixture\",scope=\"repository:guarded:pull\"";
  for (bool with_credentials : {false, true}) {
    SCOPED_TRACE(with_credentials ? "with credentials" : "without credentials");
    const size_t seen = server_.Log().size();
    core::ValueMap in = {
        {"domain", server_.host()}, {"www_auth", ""}, {"v2_status", 200},
        {"image_path", "guarded"},  {"tag", "1.0"},
    };
    if (with_credentials) {
      in["username"] = kUser;
      in["password"] = kPassword;
    }
    std::ostringstream out;
    core::ScopedStdio io(&out, nullptr);
    core::ExecutionContext ctx = core::NewExecutionContext();
    auto r = AuthPlugin(probes()).Execute(in, ctx).first;
    EXPECT_TRUE(r->Success) << r->Error;
    EXPECT_EQ(r->GetOutputString("manifest_challenge"), challenge);
    EXPECT_EQ(r->GetOutputInt("manifest_check_status"), 401);
    EXPECT_FALSE(r->GetOutput("token_not_required").second);
    EXPECT_EQ(r->GetOutputString("realm_domain"), server_.host());
    EXPECT_TRUE(r->GetOutputBool("token_obtained"));
    EXPECT_EQ(r->GetOutputString("anonymous_token_validation_message"),
              "Token is valid and has appropriate permissions");
    EXPECT_EQ(r->GetOutputBool("token_validation_success"), with_credentials);
    std::vector<std::string> got = requests();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(seen));
    const std::string token = "/token/token?scope=repository%3Aguarded%3Apull&service=Fixture";
    std::vector<std::string> want = {"/v2/guarded/manifests/1.0", token,
                                     "/v2/guarded/manifests/1.0 Bearer abc"};
    if (with_credentials) {
      want.push_back(token + " " + kBasic);
      want.push_back("/v2/guarded/manifests/1.0 Bearer abc");
    }
    EXPECT_EQ(got, want);
  }
}

// A wrong password is one failed login: the token service's 401 to the
// request with the credentials is their refusal and is not asked again for
// pull alone. The anonymous request, whose 401 says nothing of pull, is.
TEST_F(AuthPluginLocalServer, WrongPasswordIsOneLogin) {
  auto r = runPullPush("/token/401");
  EXPECT_FALSE(r->Success);
  EXPECT_TRUE(r->GetOutputBool("auth_failed"));
  EXPECT_EQ(r->Error,
            "token request with credentials failed: token request failed with status 401: "
            "{\"details\":\"unauthorized\"}");
  const std::string pull_push = "/token/401?scope=repository%3Aa%2Fb%3Apull%2Cpush&service=Fixture";
  const std::string pull = "/token/401?scope=repository%3Aa%2Fb%3Apull&service=Fixture";
  EXPECT_EQ(requests(), (std::vector<std::string>{pull_push, pull, pull_push + " " + kBasic}));
}

// A registry whose login is HTTP Basic, with the real registry check: /v2/
// and the manifest challenge with Basic and serve only the right
// credentials. No token is asked for; the credentials go to the registry
// itself, once, only with the user's consent, and never along a redirect
// to another host; the request with them decides when it was sent, else
// the one without.
TEST(AuthPluginScriptedServer, BasicRegistry) {
  auto env = vantrel::testing::TrustTestCA();
  const std::string challenge = R"(Basic realm="{BASE}/",service="Fixture")";
  const std::string wrong = "Basic YWxpY2U6d3Jvbmc=";  // "alice:wrong"
  vantrel::testing::Script other_script;
  other_script["/v2/a/b/manifests/1.0"] = {401, {{"WWW-Authenticate", challenge}}, "", ""};
  other_script["/v2/a/b/manifests/2.0"] = {200, {}, "{}", ""};
  vantrel::testing::HTTPSFixture other(other_script);
  const std::string other_base = "https://localhost:" + std::to_string(other.port());
  const std::string other_url = other_base + "/v2/a/b/manifests/1.0";
  vantrel::testing::Script script;
  for (const std::string path :
       {"/v2/", "/v2/a/b/manifests/1.0", "/v2/a/b/manifests/moved", "/v2/a/b/manifests/served"}) {
    script[path] = {401, {{"WWW-Authenticate", challenge}}, R"({"errors":[{"code":"UNAUTHORIZED"}]})", ""};
  }
  script[std::string("/v2/ ") + kBasic] = {200, {}, "{}", ""};
  script[std::string("/v2/a/b/manifests/1.0 ") + kBasic] = {200, {}, "{}", ""};
  script[std::string("/v2/a/b/manifests/moved ") + kBasic] = {307, {{"Location", other_url}}, "", ""};
  script[std::string("/v2/a/b/manifests/served ") + kBasic] = {
      307, {{"Location", other_base + "/v2/a/b/manifests/2.0"}}, "", ""};
  vantrel::testing::HTTPSFixture server(script);
  const actions::V2CheckResult v2 =
      actions::NewRegistryClient().CheckV2Endpoint(actions::Context::Background(), server.host());
  ASSERT_FALSE(v2.Err) << v2.Err.Message();
  ASSERT_EQ(v2.Status, 401);

  AuthProbes probes = DefaultAuthProbes();
  probes.DigDomain = [](const std::string& host) -> actions::DigResult {
    ADD_FAILURE() << "looked up " << host;
    return {};
  };
  probes.GetActualIP = [](const std::string& host) {
    ADD_FAILURE() << "looked up " << host;
    return std::make_tuple(std::string(), std::string(), core::Error::New("no address"));
  };
  const std::string manifest = "/v2/a/b/manifests/1.0";
  const std::string refused_anonymous =
      "the registry refused the request without credentials with status 401";
  struct Case {
    const char* name;
    std::string image, tag, password;
    bool agree;
    bool success;
    std::string error;
    std::vector<std::string> requests;  // path and Authorization, in order
    std::string redirect_note = "";
  };
  const std::vector<Case> cases = {
      {"valid credentials", "a/b", "1.0", kPassword, true, true, "", {manifest, manifest + " " + kBasic}},
      {"valid credentials, no image: the API base",
       "",
       "",
       kPassword,
       true,
       true,
       "",
       {"/v2/", "/v2/ " + std::string(kBasic)}},
      {"wrong credentials: one request, its 401 named",
       "a/b",
       "1.0",
       "wrong",
       true,
       false,
       "the registry refused the credentials sent with HTTP Basic authentication with status 401",
       {manifest, manifest + " " + wrong}},
      {"no credentials: the anonymous request decides",
       "a/b",
       "1.0",
       "",
       true,
       false,
       refused_anonymous + " (no credentials provided)",
       {manifest}},
      {"declined prompt: the anonymous request decides",
       "a/b",
       "1.0",
       kPassword,
       false,
       false,
       refused_anonymous + " (the user declined to send the credentials)",
       {manifest}},
      {"redirected to another host: the credentials stay behind",
       "a/b",
       "moved",
       kPassword,
       true,
       false,
       "Access check failed: the registry redirected the request to " + other_url +
           " and the credentials were not sent",
       {"/v2/a/b/manifests/moved", "/v2/a/b/manifests/moved " + std::string(kBasic)}},
      {"redirected to another host that serves it: the answer there stands, with a note",
       "a/b",
       "served",
       kPassword,
       true,
       true,
       "",
       {"/v2/a/b/manifests/served", "/v2/a/b/manifests/served " + std::string(kBasic)},
       "The registry redirected the request to " + other_base +
           "/v2/a/b/manifests/2.0, which served the manifest without the credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t seen = server.Log().size();
    core::ValueMap in = {{"domain", server.host()}, {"www_auth", v2.Challenge}, {"v2_status", v2.Status}};
    if (!c.image.empty()) {
      in["image_path"] = c.image;
      in["tag"] = c.tag;
    }
    if (!c.password.empty()) {
      in["username"] = kUser;
      in["password"] = c.password;
    }
    std::vector<std::string> asked;
    auto r = executeAnswering(probes, in, c.agree, &asked);
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->Error, c.error);
    EXPECT_TRUE(r->GetOutputBool("basic_auth"));
    EXPECT_FALSE(r->GetOutputBool("token_obtained"));
    EXPECT_FALSE(r->GetOutput("failed_domain").second);
    EXPECT_FALSE(r->GetOutput("token_status").second);
    EXPECT_EQ(r->GetOutputString("token_validation_redirect"), c.redirect_note);
    EXPECT_EQ(asked,
              c.password.empty() ? std::vector<std::string>{} : std::vector<std::string>{"credential_auth"});
    std::vector<std::string> got;
    const std::vector<std::string> log = server.Log();
    for (size_t i = seen; i < log.size(); ++i) {
      const auto entry = nlohmann::json::parse(log[i]);
      const std::string auth = entry["headers"].value("authorization", "");
      got.push_back(entry["path"].get<std::string>() + (auth.empty() ? "" : " " + auth));
    }
    EXPECT_EQ(got, c.requests);
  }
  for (const auto& head : other.RawHeads()) {
    EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("Authorization"))) << head;
  }
  EXPECT_EQ(other.RawHeads().size(), 2u);
}

}  // namespace
}  // namespace vantrel::builtin
