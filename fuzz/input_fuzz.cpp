// Fuzzes the user-input parser, the realm reader and the User-Agent token
// sanitiser, checking the properties their callers rely on.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnosis/actions/parse.h"
#include "diagnosis/core/strings.h"
#include "diagnosis/useragent.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether the HTTPS client would send a request for the URL: only http and
// https URLs, their scheme in any case, followed by "://".
bool sendable(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  if (scheme.size() == url.size()) return false;
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// A host that is no IPv6 address in brackets ("[...]" or "[...]:port"),
// or one without a zone, or whose zone holds only letters, digits, "-", "_"
// and ".".
bool zoneNamesADevice(const std::string& host_port) {
  if (host_port.empty() || host_port[0] != '[') return true;
  const std::string host = vantrel::core::SplitHostPort(host_port).Host;
  const std::size_t percent = host.find('%');
  if (percent == std::string::npos) return true;
  std::string zone = host.substr(percent + 1);
  if (zone.size() > 2 && zone.compare(0, 2, "25") == 0) zone.erase(0, 2);
  if (zone.empty()) return false;
  for (char c : zone) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const actions::ParsedInput parsed = actions::ParseInputDomainWithTag(text);
  check(parsed.Domain.find('/') == std::string::npos);
  check(parsed.Scope.empty() == parsed.ImagePath.empty());
  if (!parsed.ImagePath.empty()) check(parsed.Scope == "repository:" + parsed.ImagePath + ":pull,push");
  if (!parsed.Tag.empty() && parsed.Tag.rfind("sha256:", 0) != 0)
    check(actions::isValidTagFormat(parsed.Tag));
  check(parsed.Domain.size() + parsed.ImagePath.size() + parsed.Tag.size() <= text.size() + 7);

  // The reading a diagnosis uses: the same split, and when it is accepted,
  // a domain to diagnose without user information and a path and tag that
  // go into a URL unchanged. A refusal names a character, not the input.
  const auto [checked, refusal] = actions::ParseInput(text);
  check(checked.Domain == parsed.Domain && checked.ImagePath == parsed.ImagePath &&
        checked.Scope == parsed.Scope && checked.Tag == parsed.Tag);
  if (!refusal) {
    check(!checked.Domain.empty());
    check(checked.Domain.find('@') == std::string::npos);
    // A "%" only in the zone of an IPv6 address, inside its brackets.
    const std::size_t percent = checked.Domain.find('%');
    if (percent != std::string::npos) check(checked.Domain[0] == '[' && percent < checked.Domain.find(']'));
    // The zone of an address in brackets can name a device.
    check(zoneNamesADevice(checked.Domain));
    for (const std::string* part : {&checked.ImagePath, &checked.Tag}) {
      for (char c : *part) {
        const auto u = static_cast<unsigned char>(c);
        check(u >= 0x20 && u != 0x7F && std::string(" ?#%@\\").find(c) == std::string::npos);
      }
      check(("/" + *part + "/").find("/../") == std::string::npos);
      check(("/" + *part + "/").find("/./") == std::string::npos);
    }
  } else {
    const std::string& m = refusal.Message();
    check(m.rfind("requires a domain argument: ", 0) == 0 || m.rfind("invalid registry host: ", 0) == 0 ||
          m.rfind("invalid image reference: ", 0) == 0);
  }

  // The realm: a host without path, query or user information, named again
  // by the URL to request, which holds no user information when the client
  // would send it; a realm without "@" is requested as it is.
  const actions::RealmURL realm = actions::ParseRealm(text);
  check(realm.Host == actions::ParseRealmDomain(text));
  for (char c : {'/', '?', '#', '@', '\0'}) check(realm.Host.find(c) == std::string::npos);
  check(zoneNamesADevice(realm.Host));
  if (text.find('@') == std::string::npos) check(realm.URL == text.substr(0, text.find('\0')));
  const actions::RealmURL again = actions::ParseRealm(realm.URL);
  check(again.Host == realm.Host);
  if (sendable(realm.URL)) check(!again.HadUserInfo);

  const std::string token = diagnosis::sanitizeUAToken(text);
  check(token.size() <= text.size());
  for (char c : token) check(core::IsHTTPTokenChar(c));
  check(diagnosis::sanitizeUAToken(token) == token);
  return 0;
}
