/*
 * Chooses the proxy a URL goes through from the environment and decides which hosts bypass it.
 * ProxyForURL splits the URL and reads the proxy variable for its scheme. It then lets
 * IsThisMachine and NoProxyMatches send loopback and listed hosts direct. NoProxyMatches
 * normalises the host once and walks the comma list through entryMatches, which hands address
 * ranges to inCIDR and names or addresses to nameMatches, all resting on parseIP. ProxyPort and
 * ProxyEnvironmentHoldsUserInfo read proxy settings on their own.
 */
#include "diagnosis/actions/http/http_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "diagnosis/actions/http/http_url.h"
#include "diagnosis/actions/http/url.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

// Tries IPv4 first, then IPv6; on success `out` holds the address in network byte order, 4 bytes
// for IPv4 or 16 for IPv6, so callers must compare by family.
bool parseIP(const std::string& text, unsigned char out[16], int* family) {
  if (inet_pton(AF_INET, text.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

bool inCIDR(const std::string& cidr, const std::string& host) {
  auto slash = cidr.find('/');
  unsigned char net[16] = {0}, ip[16] = {0};
  int nf = 0, hf = 0;
  if (!parseIP(cidr.substr(0, slash), net, &nf) || !parseIP(host, ip, &hf) || nf != hf) return false;
  const int max_bits = nf == AF_INET ? 32 : 128;
  char* end = nullptr;
  long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
  if (end == cidr.c_str() + slash + 1 || *end != '\0' || bits < 0 || bits > max_bits) return false;
  for (int i = 0; i < bits; ++i) {
    // Compares bit by bit from the most significant: for /12, bits 0-7 cover all of byte 0 and
    // bits 8-11 the top four bits of byte 1 (masks 0x80, 0x40, 0x20, 0x10). A /0 skips the loop
    // and matches every host of the family.
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((net[i / 8] & mask) != (ip[i / 8] & mask)) return false;
  }
  return true;
}

// Whether `name` (an entry without its port) names `host`: the same
// address, the name itself, or a domain above it.
bool nameMatches(std::string name, const std::string& host) {
  unsigned char buf[16];
  int fam = 0;
  // An address entry matches only the very same address, compared over 4 or 16 bytes by family; it
  // never matches by suffix.
  if (parseIP(name, buf, &fam)) {
    unsigned char hb[16];
    int hfam = 0;
    return parseIP(host, hb, &hfam) && hfam == fam && std::memcmp(buf, hb, fam == AF_INET ? 4 : 16) == 0;
  }
  // "*.example.test" becomes ".example.test", which the branch below treats as subdomains only.
  if (core::HasPrefix(name, "*.")) name = name.substr(1);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name.front() == '.') {
    // ".example.test" matches the subdomains only.
    return host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0;
  }
  // Without a leading dot, the name matches itself and its subdomains: "example.test" matches
  // "a.example.test" but not "badexample.test".
  return host == name || internal::IsSubdomainOf(host, name);
}

// Whether one lower-cased, trimmed NO_PROXY entry matches.
bool entryMatches(const std::string& entry, const std::string& host, int port) {
  // A lone "*" sends every host direct.
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return inCIDR(entry, host);
  // An optional port: "name:port", "[v6]:port"; a bare IPv6 address has
  // several colons and no port.
  const core::HostPort split = core::SplitHostPort(entry);
  // atoi gives 0 both for no port and for a port that is not a number, and 0 means any port;
  // "host:8080" matches only port 8080.
  const int entry_port = std::atoi(split.Port.c_str());
  if (entry_port != 0 && entry_port != port) return false;
  return nameMatches(split.Host, host);
}

}  // namespace

bool NoProxyMatches(const std::string& no_proxy, const std::string& host_in, int port) {
  std::string host = core::ToLower(host_in);
  // Drops IPv6 brackets and a trailing dot so the host compares with entries the way parseIP and
  // the name rules expect.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::size_t start = 0;
  // The loop runs once past the last comma so that the final entry is read; setting `start` to
  // size + 1 ends it. Empty entries from ",," or a trailing comma are skipped.
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    std::string entry = core::ToLower(core::TrimSpace(
        no_proxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? no_proxy.size() + 1 : comma + 1;
    if (!entry.empty() && entryMatches(entry, host, port)) return true;
  }
  return false;
}

// When given, `getenv_fn` replaces std::getenv for every variable read here.
std::string ProxyForURL(const std::string& url, const std::function<const char*(const char*)>& getenv_fn) {
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  // The upper-case variable wins unless it is empty, in which case the lower-case one is used.
  auto any = [&](const char* upper, const char* lower) {
    std::string v = env(upper);
    return v.empty() ? env(lower) : v;
  };
  internal::URLParts parts;
  // A URL that does not split gets no proxy; schemes other than http and https leave `proxy` empty
  // and so go direct.
  if (!internal::SplitURL(url, &parts, nullptr)) return "";
  std::string proxy;
  if (parts.scheme == "https") {
    proxy = any("HTTPS_PROXY", "https_proxy");
  } else if (parts.scheme == "http") {
    proxy = any("HTTP_PROXY", "http_proxy");
  }
  proxy = core::TrimSpace(proxy);
  if (proxy.empty()) return "";
  // The loopback check comes before NO_PROXY and does not depend on it, so this machine is never
  // proxied even with an empty list.
  if (internal::IsThisMachine(parts.host)) return "";
  if (NoProxyMatches(any("NO_PROXY", "no_proxy"), parts.host, parts.port)) return "";
  if (!internal::HasScheme(proxy)) proxy = "http://" + proxy;
  return proxy;
}

bool ProxyEnvironmentHoldsUserInfo(const std::function<const char*(const char*)>& getenv_fn) {
  // The variables ProxyForURL reads, for either scheme.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
    if (v != nullptr && std::strchr(v, '@') != nullptr) return true;
  }
  return false;
}

namespace internal {

int ProxyPort(const std::string& proxy, const std::string& scheme) {
  URLHandle u;
  // A port written in the proxy URL wins; a URL that does not parse or names no port falls back to
  // `scheme` below, and any other scheme, such as socks5, to 1080.
  if (u.Set(proxy, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    const std::string port = u.Part(CURLUPART_PORT);
    if (!port.empty()) return std::atoi(port.c_str());
  }
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 1080;
}

bool IsThisMachine(const std::string& host) {
  if (host == "localhost" || host == "localhost.") return true;
  unsigned char ip[16];
  int family = 0;
  if (!parseIP(host, ip, &family)) return false;
  if (family == AF_INET) return ip[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip, kLoopback6, 16) == 0) return true;
  // The first 12 bytes must be the IPv4-mapped prefix, ten zero bytes and then two 0xff bytes.
  return std::memcmp(ip, kMapped, 12) == 0 && ip[12] == 127;  // ::ffff:127.x.y.z
}

}  // namespace internal

}  // namespace vantrel::actions
