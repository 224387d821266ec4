#include "diagnosis/actions/registry.h"

#include <fmt/format.h>

#include "diagnosis/actions/useragent.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

constexpr const char* kValidMessage = "Token is valid and has appropriate permissions";
constexpr const char* kDeniedMessage =
    "Token validation failed: ORVEK permission denied. Please check if the user has sufficient permissions";
constexpr const char* kNotFoundMessage =
    "Manifest not found: the specified image or tag does not exist in this repository";
// Every kind of manifest a pull takes, the Docker schema 2 manifest first: a
// registry answers 404 to a request that does not accept the kind it holds.
constexpr const char* kManifestAccept =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.oci.image.index.v1+json";

std::string errorToString(const core::Error& err) { return err ? err.Message() : std::string(); }

std::string unexpectedStatus(int status) {
  return fmt::format("Token validation failed with unexpected status {}", status);
}

// The verdict when the client refused to send the request at all (a token
// that cannot travel in a header): every failure to reach the registry is
// of the network kind, this one is not. Empty for any other failure.
std::string refusedMessage(const core::Error& err) {
  if (!err || err.IsNetworkKind()) return "";
  core::Error reason = err;
  while (reason.Cause()) reason = reason.Cause();
  return "Token validation failed: the token was not sent: " + reason.Message();
}

struct Verdict {
  bool valid = false;
  bool denied = false;
  std::string message;
  std::string redirect_note;
};

// The verdict on an answer that the token was sent with.
Verdict judgeAnswer(int status, const std::string& challenge, bool manifest) {
  Verdict v;
  switch (status) {
    case 200:
      v.valid = true;
      v.message = kValidMessage;
      return v;
    case 404:
      v.valid = manifest;
      v.message = manifest ? kNotFoundMessage : unexpectedStatus(status);
      return v;
    case 401:
    case 403: {
      // RFC 6750: a refusal names no error, or an insufficient scope.
      const std::optional<std::string> code = ChallengeParam(challenge, "error");
      const std::string lower = code ? core::ToLower(*code) : std::string();
      if (!code || lower == "insufficient_scope") {
        v.denied = true;
        v.message = status == 403 ? unexpectedStatus(status)
                                  : std::string(kDeniedMessage) + (manifest ? " for this repository" : "");
      } else if (lower == "invalid_token") {
        v.message = "Token validation failed: the registry rejected the token as invalid";
      } else {
        v.message =
            "Token validation failed: the registry rejected the request with error " + core::Quote(*code);
      }
      // The registry's own words on why, when it gave them (RFC 6750).
      if (!v.denied) {
        const std::optional<std::string> why = ChallengeParam(challenge, "error_description");
        if (why && !why->empty()) v.message += " (" + *why + ")";
      }
      return v;
    }
    default:
      v.message = unexpectedStatus(status);
      return v;
  }
}

// Where the manifest of `repository` at `tag` ("latest" when empty) is asked for.
std::string manifestURL(const std::string& domain, const std::string& repository, const std::string& tag) {
  return fmt::format("https://{}/v2/{}/manifests/{}", domain, repository, tag.empty() ? "latest" : tag);
}

// Where a redirect took the request, as the verdicts name it.
std::string redirectTarget(const std::string& withheld) {
  return core::HasPrefix(withheld, "http://") ? "plain HTTP (" + withheld + ")" : withheld;
}

// The note on a check that a redirect took where `what` was withheld and
// whose answer there still decided it.
std::string redirectNote(const std::string& withheld, int status, bool manifest, const std::string& what) {
  const std::string answered =
      status == 200 && manifest ? "served the manifest" : fmt::format("answered {}", status);
  return "The registry redirected the request to " + redirectTarget(withheld) + ", which " + answered +
         " without " + what;
}

// The verdict on an answer to a request made with the token. `manifest`
// tells the manifest request from the API base: a missing manifest still
// proves the token, and the refusal names the repository. `withheld` is the
// redirect the token was withheld from, "" when none.
Verdict judge(int status, const std::string& challenge, const std::string& withheld, bool manifest) {
  if (withheld.empty()) return judgeAnswer(status, challenge, manifest);
  Verdict v;
  // The client withholds the token from another host or port and on the
  // way down to plain HTTP. The registry took the token and handed the
  // request on, as registries do to their storage hosts: what answered
  // there decides, except that a refusal there was never shown the token.
  if (status == 401 || status == 403) {
    v.message = "Token validation failed: the registry redirected the request to " +
                redirectTarget(withheld) + " and the token was not sent";
    return v;
  }
  v = judgeAnswer(status, challenge, manifest);
  v.redirect_note = redirectNote(withheld, status, manifest, "the token");
  return v;
}

// The values of an answer's WWW-Authenticate fields, in order: a registry
// may send each challenge (Basic, Bearer) in a field of its own, and each
// is read on its own (ChallengeFields).
std::vector<std::string> challengeFields(const Headers& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers.All()) {
    if (core::EqualFold(name, "WWW-Authenticate") && !value.empty()) out.push_back(value);
  }
  return out;
}

// Every challenge of an answer as it is shown: the values of all its
// WWW-Authenticate fields, in order, joined with ", " into the one list
// they stand for (RFC 9110, section 5.3).
std::string challengesOf(const Headers& headers) { return core::Join(challengeFields(headers), ", "); }

}  // namespace

RegistryClient NewRegistryClient() { return RegistryClient(HTTPClient::Shared(std::chrono::seconds(10))); }

namespace {

// GET the API base, with a bearer token when one is given.
V2CheckResult checkV2(const HTTPClient& client, const Context& ctx, const std::string& domain,
                      const std::string* token) {
  V2CheckResult out;
  const std::string url = fmt::format("https://{}/v2/", domain);
  auto [req, build_err] = NewRequest(ctx, "GET", url);
  if (build_err) {
    out.Err = core::Error::Wrap("failed to create request: " + build_err.Message(), build_err);
    return out;
  }
  if (token) req.Header.Set("Authorization", "Bearer " + *token);
  if (std::string ua = userAgent(); !ua.empty()) req.Header.Set("User-Agent", ua);
  auto [resp, err] = client.Do(req);
  if (err) {
    out.Err = core::Error::Wrap(fmt::format("failed to connect to {}: {}", url, err.Message()), err);
    return out;
  }
  out.Reached = true;
  out.Status = resp.StatusCode;
  out.Challenge = challengesOf(resp.Header);
  out.ChallengeFields = challengeFields(resp.Header);
  out.AuthorizationWithheld = resp.AuthorizationWithheld;
  return out;
}

}  // namespace

V2CheckResult RegistryClient::CheckV2Endpoint(const Context& ctx, const std::string& domain) const {
  return checkV2(client_, ctx, domain, nullptr);
}

V2CheckResult RegistryClient::CheckV2EndpointWithToken(const Context& ctx, const std::string& domain,
                                                       const std::string& token) const {
  return checkV2(client_, ctx, domain, &token);
}

ManifestCheckResult RegistryClient::ValidateManifestAccess(const Context& ctx, const std::string& domain,
                                                           const std::string& repository,
                                                           const std::string& tag,
                                                           const std::string& token) const {
  ManifestCheckResult out;
  const std::string url = manifestURL(domain, repository, tag);
  auto [req, build_err] = NewRequest(ctx, "GET", url);
  if (build_err) {
    out.Err = core::Error::Wrap("failed to create request: " + build_err.Message(), build_err);
    return out;
  }
  req.Header.Set("Authorization", "Bearer " + token);
  req.Header.Set("Accept", kManifestAccept);
  if (std::string ua = userAgent(); !ua.empty()) req.Header.Set("User-Agent", ua);
  auto [resp, err] = client_.Do(req);
  if (err) {
    out.Err = core::Error::Wrap("failed to access manifest: " + err.Message(), err);
    return out;
  }
  out.Reached = true;
  out.Status = resp.StatusCode;
  Verdict v =
      judge(resp.StatusCode, ChallengeFields(challengeFields(resp.Header)), resp.AuthorizationWithheld, true);
  out.Valid = v.valid;
  out.AccessDenied = v.denied;
  out.Message = std::move(v.message);
  out.RedirectNote = std::move(v.redirect_note);
  return out;
}

TokenValidationResult RegistryClient::ValidateToken(const Context& ctx, const std::string& domain,
                                                    const std::string& repository, const std::string& tag,
                                                    const std::string& token) const {
  TokenValidationResult out;
  if (!repository.empty()) {
    out.URL = manifestURL(domain, repository, tag);
    ManifestCheckResult r = ValidateManifestAccess(ctx, domain, repository, tag, token);
    out.Status = r.Status;
    out.Valid = r.Valid;
    out.AccessDenied = r.AccessDenied;
    out.Message = r.Message;
    out.RedirectNote = r.RedirectNote;
    if (r.Err) {
      // No answer: the check names the client's reason.
      out.Message = refusedMessage(r.Err);
      if (out.Message.empty()) {
        out.Message = "Token validation failed: " + (r.Err.Cause() ? r.Err.Cause() : r.Err).Message();
      }
    }
    out.Error = errorToString(r.Err);
    return out;
  }
  out.URL = fmt::format("https://{}/v2/", domain);
  V2CheckResult r = CheckV2EndpointWithToken(ctx, domain, token);
  out.Status = r.Status;
  out.Error = errorToString(r.Err);
  if (r.Err) {
    out.Message = refusedMessage(r.Err);
    if (out.Message.empty()) out.Message = unexpectedStatus(r.Status);
    return out;
  }
  Verdict v = judge(r.Status, ChallengeFields(r.ChallengeFields), r.AuthorizationWithheld, false);
  out.Valid = v.valid;
  out.AccessDenied = v.denied;
  out.Message = std::move(v.message);
  out.RedirectNote = std::move(v.redirect_note);
  return out;
}

TokenValidationResult RegistryClient::CheckManifestWithoutToken(const Context& ctx, const std::string& domain,
                                                                const std::string& repository,
                                                                const std::string& tag) const {
  TokenValidationResult out;
  out.URL = manifestURL(domain, repository, tag);
  auto [req, build_err] = NewRequest(ctx, "GET", out.URL);
  if (build_err) {
    out.Error = "failed to create request: " + build_err.Message();
    out.Message = "Manifest check failed: " + build_err.Message();
    return out;
  }
  req.Header.Set("Accept", kManifestAccept);
  if (std::string ua = userAgent(); !ua.empty()) req.Header.Set("User-Agent", ua);
  auto [resp, err] = client_.Do(req);
  if (err) {
    out.Error = "failed to access manifest: " + err.Message();
    out.Message = "Manifest check failed: " + err.Message();
    return out;
  }
  out.Status = resp.StatusCode;
  switch (resp.StatusCode) {
    case 200:
      out.Valid = true;
      out.Message = "Manifest is accessible without a token";
      break;
    case 404:
      out.Valid = true;
      out.Message = kNotFoundMessage;
      break;
    case 401:
    case 403:
      out.AccessDenied = true;
      out.Message = fmt::format("Manifest access without a token refused with status {}", resp.StatusCode);
      out.Challenge = challengesOf(resp.Header);
      out.ChallengeFields = challengeFields(resp.Header);
      break;
    default:
      out.Message = fmt::format("Manifest check failed with unexpected status {}", resp.StatusCode);
      break;
  }
  return out;
}

namespace {

// The verdict on an answer to a request to a registry whose login is HTTP
// Basic. `sent` tells the request with the credentials from the one
// without; `withheld` is the redirect the credentials were withheld from,
// "" when none.
Verdict judgeBasicAnswer(int status, bool manifest, bool sent, const std::string& withheld) {
  const std::string asked = sent ? "with the credentials" : "without credentials";
  Verdict v;
  // What answered after the credentials were withheld says nothing about
  // them when it refused; any other answer stands, as for a token.
  if (!withheld.empty() && (status == 401 || status == 403)) {
    v.message = "Access check failed: the registry redirected the request to " + redirectTarget(withheld) +
                " and the credentials were not sent";
    return v;
  }
  switch (status) {
    case 200:
      v.valid = true;
      v.message = sent       ? "Credentials are valid and have appropriate permissions"
                  : manifest ? "Manifest is accessible without credentials"
                             : "The registry API is accessible without credentials";
      break;
    case 401:
    case 403:
      v.denied = true;
      v.message = fmt::format("Access {} refused with status {}", asked, status);
      break;
    default:
      v.valid = status == 404 && manifest;
      v.message = v.valid ? kNotFoundMessage
                          : fmt::format("Access check {} failed with unexpected status {}", asked, status);
      break;
  }
  if (!withheld.empty()) v.redirect_note = redirectNote(withheld, status, manifest, "the credentials");
  return v;
}

}  // namespace

TokenValidationResult RegistryClient::CheckBasicAccess(const Context& ctx, const std::string& domain,
                                                       const std::string& repository, const std::string& tag,
                                                       const BasicAuthCredentials* credentials) const {
  TokenValidationResult out;
  const bool manifest = !repository.empty();
  out.URL = manifest ? manifestURL(domain, repository, tag) : fmt::format("https://{}/v2/", domain);
  auto [req, build_err] = NewRequest(ctx, "GET", out.URL);
  if (build_err) {
    out.Error = "failed to create request: " + build_err.Message();
    out.Message = "Access check failed: " + build_err.Message();
    return out;
  }
  if (credentials) req.Header.Set("Authorization", BasicAuthorization(*credentials));
  if (manifest) req.Header.Set("Accept", kManifestAccept);
  if (std::string ua = userAgent(); !ua.empty()) req.Header.Set("User-Agent", ua);
  auto [resp, err] = client_.Do(req);
  if (err) {
    out.Error =
        (manifest ? "failed to access manifest: " : "failed to connect to " + out.URL + ": ") + err.Message();
    out.Message = "Access check failed: " + err.Message();
    out.Unreachable = err.IsNetworkKind();
    return out;
  }
  out.Status = resp.StatusCode;
  Verdict v = judgeBasicAnswer(resp.StatusCode, manifest, credentials != nullptr, resp.AuthorizationWithheld);
  out.Valid = v.valid;
  out.AccessDenied = v.denied;
  out.Message = std::move(v.message);
  out.RedirectNote = std::move(v.redirect_note);
  return out;
}

}  // namespace vantrel::actions
