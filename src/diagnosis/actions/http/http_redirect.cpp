#include "diagnosis/actions/http/http_redirect.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "diagnosis/actions/http/http_request_checks.h"
#include "diagnosis/actions/http/http_url.h"
#include "diagnosis/actions/http/url.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

// Resolves a Location value against the URL that answered with it.
bool resolveLocation(const std::string& base, const std::string& location, std::string* out) {
  URLHandle u;
  if (u.Set(base, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  if (u.Set(location, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  *out = u.Part(CURLUPART_URL);
  return !out->empty();
}

}  // namespace

bool KeepAuthorizationOnRedirect(const std::string& from_scheme, const std::string& from_host,
                                 const std::string& to_scheme, const std::string& to_host) {
  // Credentials never follow a redirect from https down to plain http.
  if (core::EqualFold(from_scheme, "https") && !core::EqualFold(to_scheme, "https")) return false;
  const std::string from = core::ToLower(from_host), to = core::ToLower(to_host);
  return from == to || internal::IsSubdomainOf(to, from);
}

namespace internal {

std::pair<RedirectHop, core::Error> FollowRedirect(const std::string& name, const std::string& url,
                                                   const std::string& location, const Headers& headers) {
  std::string next;
  if (!resolveLocation(url, location, &next)) {
    return {RedirectHop(), core::Error::Network(fmt::format("{}: failed to parse Location header \"{}\"",
                                                            name, RedactUserInfo(location)))};
  }
  RedirectHop hop;
  hop.headers = headers;
  URLParts from, to;
  SplitURL(url, &from, nullptr);
  SplitURL(next, &to, nullptr);
  if (!KeepAuthorizationOnRedirect(from.scheme, from.host, to.scheme, to.host)) {
    hop.auth_dropped = headers.Has("Authorization");
    hop.headers.Del("Authorization");
    hop.headers.Del("Cookie");
  }
  hop.url = StripUserInfo(next);
  return {hop, core::Error()};
}

}  // namespace internal

}  // namespace vantrel::actions
