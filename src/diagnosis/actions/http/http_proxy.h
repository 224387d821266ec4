// The proxy a request goes through, as the environment names it.
#pragma once

#include <functional>
#include <string>

namespace vantrel::actions {

// Proxy choice for `url` from the environment, as read by `getenv`:
// https URLs use HTTPS_PROXY then https_proxy, http URLs HTTP_PROXY then
// http_proxy; hosts matched by NO_PROXY (or no_proxy) go direct, and so
// does this machine itself, whatever the lists say: "localhost" (any port)
// and the loopback addresses (127.0.0.0/8, ::1). Returns the proxy URL, or
// "" for a direct connection.
std::string ProxyForURL(const std::string& url,
                        const std::function<const char*(const char*)>& getenv_fn = nullptr);

// Whether a proxy variable that ProxyForURL reads (HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy) holds user information, which may be a password:
// any "@" counts, since a "/", "?" or "#" in a password ends what a URL
// reader takes for the authority before it.
bool ProxyEnvironmentHoldsUserInfo(const std::function<const char*(const char*)>& getenv_fn = nullptr);

// Whether `host` is matched by a NO_PROXY list ("*", exact names, domain
// suffixes with or without a leading dot, IP addresses, address ranges
// such as "10.0.0.0/8", optional ports).
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, int port);

namespace internal {

// The port of a proxy: the one its URL names, else its scheme's own: 80
// for http, 443 for https, 1080 for the SOCKS schemes. libcurl is told it,
// so that the port shown is the port used (left to itself, libcurl takes
// 1080 for an http proxy).
int ProxyPort(const std::string& proxy, const std::string& scheme);

// Whether `host` (lower-cased, without brackets) is this machine:
// "localhost" or a loopback address.
bool IsThisMachine(const std::string& host);

}  // namespace internal

}  // namespace vantrel::actions
