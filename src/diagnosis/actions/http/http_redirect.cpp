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

bool KeepAuthorizationOnRedirect(const std::string& from_scheme, const std::string& from_host, int from_port,
                                 const std::string& to_scheme, const std::string& to_host, int to_port) {
  // Credentials never follow a redirect from https down to plain http.
  const std::string from_s = core::ToLower(from_scheme), to_s = core::ToLower(to_scheme);
  if (from_s == "https" && to_s != "https") return false;
  // Another port may be another service. The one move across ports that
  // keeps them is a host's upgrade from http on 80 to its https on 443,
  // where the header already went to that host in the clear.
  const bool upgrade = from_s == "http" && from_port == 80 && to_s == "https" && to_port == 443;
  if (from_port != to_port && !upgrade) return false;
  const std::string from = core::ToLower(from_host), to = core::ToLower(to_host);
  return from == to || internal::IsSubdomainOf(to, from);
}

namespace internal {

std::string ShownRedirectTarget(const std::string& url) {
  GlobalInit();
  URLHandle u;
  if (u.Set(url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    u.DropUserInfo();
    u.DropQueryAndFragment();
    const std::string shown = u.Part(CURLUPART_URL);
    if (!shown.empty()) return shown;
  }
  const std::string redacted = RedactUserInfo(url);
  return redacted.substr(0, redacted.find_first_of("?#"));
}

std::pair<RedirectHop, core::Error> FollowRedirect(const std::string& name, const std::string& url,
                                                   const std::string& location, const Headers& headers) {
  std::string next;
  if (!resolveLocation(url, location, &next)) {
    return {RedirectHop(), core::Error::Network(fmt::format("{}: failed to parse Location header \"{}\"",
                                                            name, ShownRedirectTarget(location)))};
  }
  RedirectHop hop;
  hop.headers = headers;
  URLParts from, to;
  SplitURL(url, &from, nullptr);
  SplitURL(next, &to, nullptr);
  if (!KeepAuthorizationOnRedirect(from.scheme, from.host, from.port, to.scheme, to.host, to.port)) {
    hop.auth_dropped = headers.Has("Authorization");
    hop.headers.Del("Authorization");
    hop.headers.Del("Cookie");
  }
  hop.url = StripUserInfo(next);
  return {hop, core::Error()};
}

}  // namespace internal

}  // namespace vantrel::actions
