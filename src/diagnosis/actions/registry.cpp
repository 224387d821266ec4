#include "diagnosis/actions/registry.h"

#include <fmt/format.h>

#include "diagnosis/actions/useragent.h"

namespace vantrel::actions {

namespace {

constexpr const char* kValidMessage = "Token is valid and has appropriate permissions";
constexpr const char* kManifestMediaType = "application/vnd.docker.distribution.manifest.v2+json";

std::string errorToString(const core::Error& err) { return err ? err.Message() : std::string(); }

std::string getValidationMessage(int status) {
  switch (status) {
    case 200:
      return kValidMessage;
    case 401:
      return "Token validation failed: ORVEK permission denied. Please check if the user has sufficient "
             "permissions";
    default:
      return fmt::format("Token validation failed with unexpected status {}", status);
  }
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
  out.Challenge = resp.Header.Get("WWW-Authenticate");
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
  const std::string url =
      fmt::format("https://{}/v2/{}/manifests/{}", domain, repository, tag.empty() ? "latest" : tag);
  auto [req, build_err] = NewRequest(ctx, "GET", url);
  if (build_err) {
    out.Err = core::Error::Wrap("failed to create request: " + build_err.Message(), build_err);
    return out;
  }
  req.Header.Set("Authorization", "Bearer " + token);
  req.Header.Set("Accept", kManifestMediaType);
  if (std::string ua = userAgent(); !ua.empty()) req.Header.Set("User-Agent", ua);
  auto [resp, err] = client_.Do(req);
  if (err) {
    out.Err = core::Error::Wrap("failed to access manifest: " + err.Message(), err);
    return out;
  }
  out.Reached = true;
  out.Status = resp.StatusCode;
  switch (resp.StatusCode) {
    case 200:
      out.Valid = true;
      out.Message = kValidMessage;
      break;
    case 401:
      out.Message =
          "Token validation failed: ORVEK permission denied. Please check if the user has sufficient "
          "permissions for this repository";
      break;
    case 404:
      out.Valid = true;
      out.Message = "Manifest not found: the specified image or tag does not exist in this repository";
      break;
    default:
      out.Message = fmt::format("Token validation failed with unexpected status {}", resp.StatusCode);
      break;
  }
  return out;
}

TokenValidationResult RegistryClient::ValidateToken(const Context& ctx, const std::string& domain,
                                                    const std::string& repository, const std::string& tag,
                                                    const std::string& token) const {
  TokenValidationResult out;
  if (!repository.empty()) {
    out.URL = fmt::format("https://{}/v2/{}/manifests/{}", domain, repository, tag.empty() ? "latest" : tag);
    ManifestCheckResult r = ValidateManifestAccess(ctx, domain, repository, tag, token);
    out.Status = r.Status;
    out.Valid = r.Valid;
    out.Message = r.Err ? refusedMessage(r.Err) : r.Message;
    out.Error = errorToString(r.Err);
    return out;
  }
  out.URL = fmt::format("https://{}/v2/", domain);
  V2CheckResult r = CheckV2EndpointWithToken(ctx, domain, token);
  out.Status = r.Status;
  out.Valid = r.Status == 200;
  out.Message =
      r.Err && !refusedMessage(r.Err).empty() ? refusedMessage(r.Err) : getValidationMessage(r.Status);
  out.Error = errorToString(r.Err);
  return out;
}

}  // namespace vantrel::actions
