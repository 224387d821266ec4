// Redirects: where a Location leads, and which credentials go along.
#pragma once

#include <string>

#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions {

// Whether the Authorization header may follow a redirect: to the same host or
// one of its subdomains on the same port, and never from https down to plain
// http. The ports are the effective ones (443 for https, 80 for http when the
// URL writes none): another port may be another service. The upgrade of
// the same host from http on 80 to https on 443 keeps the header.
bool KeepAuthorizationOnRedirect(const std::string& from_scheme, const std::string& from_host, int from_port,
                                 const std::string& to_scheme, const std::string& to_host, int to_port);

namespace internal {

// The next request of a redirect chain.
struct RedirectHop {
  std::string url;            // where the request goes next, without user information (query kept)
  Headers headers;            // Authorization and Cookie dropped unless they may follow
  bool auth_dropped = false;  // an Authorization header was sent and may not follow
};

// A redirect target as every text shows it: its scheme, host, port and
// path, without user information, query or fragment (a pre-signed URL
// carries its credentials in the query: X-Amz-Signature, sig, …). A target
// that does not parse is cut before its first "?" or "#".
std::string ShownRedirectTarget(const std::string& url);

// Where the redirect from `url` (named `name` in messages) to `location`
// leads, with the headers that may go there; an error of the network kind,
// which shows the location as ShownRedirectTarget does, when the location
// does not parse.
std::pair<RedirectHop, core::Error> FollowRedirect(const std::string& name, const std::string& url,
                                                   const std::string& location, const Headers& headers);

}  // namespace internal

}  // namespace vantrel::actions
