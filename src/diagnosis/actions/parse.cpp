#include "diagnosis/actions/parse.h"

#include <fmt/format.h>

#include <cstdlib>

#include "diagnosis/actions/host_name.h"
#include "diagnosis/actions/http/http_request_checks.h"
#include "diagnosis/actions/http/url.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {
namespace {

constexpr std::string_view kHTTPS = "https://";
constexpr std::string_view kDigest = "sha256:";

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a leading "scheme://" (RFC 3986 scheme syntax), or 0.
size_t schemePrefixLength(std::string_view s) {
  const size_t pos = s.find("://");
  if (pos == std::string_view::npos || pos == 0 || !isAlpha(s[0])) {
    return 0;
  }
  for (size_t i = 1; i < pos; ++i) {
    const char c = s[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return pos + 3;
}

constexpr const char* kNoHost = "it names no host";
constexpr const char* kBadPort = "its port is not a number from 1 to 65535";

// The host part of a realm by its text alone: one leading "https://" (in
// any case) dropped, cut before the first "/", and without what stands up
// to an "@" (user information is never shown).
std::string textualHost(std::string_view realm) {
  if (core::EqualFold(realm.substr(0, kHTTPS.size()), kHTTPS)) realm.remove_prefix(kHTTPS.size());
  realm = realm.substr(0, realm.find('/'));
  const size_t at = realm.rfind('@');
  if (at != std::string_view::npos) realm.remove_prefix(at + 1);
  return std::string(realm);
}

// Why the HTTPS client cannot send a request to the realm, given libcurl's
// reading of it; "" when nothing found so far stands in the way.
std::string unusableReason(std::string_view realm, CURLUcode rc) {
  for (char c : realm) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') return "it contains a blank";
    if (u < 0x20 || u == 0x7F) return "it contains a control character";
  }
  const size_t scheme_len = schemePrefixLength(realm);
  if (scheme_len == 0) return "it does not begin with \"https://\" or \"http://\"";
  const std::string scheme = core::ToLower(std::string(realm.substr(0, scheme_len - 3)));
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme " + core::Quote(scheme);
  // libcurl (7.88) reads "https:///x" as the host "x"; the realm names none.
  if (scheme_len == realm.size() ||
      std::string_view("/?#").find(realm[scheme_len]) != std::string_view::npos) {
    return kNoHost;
  }
  switch (rc) {
    case CURLUE_OK:
      return "";
    case CURLUE_BAD_PORT_NUMBER:
      return kBadPort;
    case CURLUE_NO_HOST:
      return kNoHost;
    default:
      return core::ToLower(curl_url_strerror(rc));
  }
}

}  // namespace

bool isValidTagFormat(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '_' && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

std::pair<std::string, std::string> extractImagePathAndTag(std::string_view path_part) {
  if (path_part.find(':') == std::string_view::npos) {
    return {std::string(path_part), std::string()};
  }

  const size_t digest_pos = path_part.find(kDigest);
  if (digest_pos != std::string_view::npos && digest_pos > 0) {
    std::string_view before = path_part.substr(0, digest_pos);
    std::string tag = std::string(kDigest) + std::string(path_part.substr(digest_pos + kDigest.size()));
    const size_t colon = before.rfind(':');
    if (colon != std::string_view::npos) {
      // name:sha256:HEX, or name:tag@sha256:HEX where the digest replaces the tag.
      return {std::string(before.substr(0, colon)), std::move(tag)};
    }
    if (!before.empty() && before.back() == '@') {
      before.remove_suffix(1);
    }
    return {std::string(before), std::move(tag)};
  }

  const size_t colon = path_part.rfind(':');
  std::string_view candidate = path_part.substr(colon + 1);
  if (isValidTagFormat(candidate)) {
    return {std::string(path_part.substr(0, colon)), std::string(candidate)};
  }
  return {std::string(path_part), std::string()};
}

ParsedInput ParseInputDomainWithTag(std::string_view input) {
  if (core::HasPrefix(input, kHTTPS)) {
    input.remove_prefix(kHTTPS.size());
  }
  ParsedInput out;
  const size_t slash = input.find('/');
  if (slash == std::string_view::npos) {
    out.Domain = std::string(input);
    return out;
  }
  out.Domain = std::string(input.substr(0, slash));
  auto [image_path, tag] = extractImagePathAndTag(input.substr(slash + 1));
  out.ImagePath = std::move(image_path);
  out.Tag = std::move(tag);
  if (!out.ImagePath.empty()) {
    out.Scope = "repository:" + out.ImagePath + ":pull,push";
  }
  return out;
}

namespace {

// Characters that a URL reads as other than part of a path: a query, a
// fragment, an escape, user information, a separator some clients turn
// into "/", and what cannot stand in a request line at all.
bool endsThePath(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F || c == ' ' || c == '?' || c == '#' || c == '%' || c == '@' || c == '\\';
}

// Why a part of the request path cannot stand as written, or "".
std::string pathPartProblem(std::string_view text, std::string_view what) {
  for (char c : text) {
    if (endsThePath(c)) return fmt::format("the {} contains {}", what, core::QuoteChar(c));
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    const std::string_view segment = text.substr(start, slash - start);
    if (segment == "." || segment == "..") {
      return fmt::format("the {} contains the path segment {}", what, core::Quote(segment));
    }
    if (slash == std::string_view::npos) return "";
    start = slash + 1;
  }
}

}  // namespace

core::Error CheckParsedInput(const ParsedInput& parsed) {
  if (parsed.Domain.empty()) {
    return core::Error::New("requires a domain argument: the argument names no registry host");
  }
  // Nothing of the domain is shown: what stands before an "@" is a user
  // name and maybe a password.
  if (parsed.Domain.find('@') != std::string::npos) {
    return core::Error::New("invalid registry host: it contains '@' (user information is not allowed)");
  }
  // A "%" escape would make the request's host another name than the one
  // looked up; only the zone of an IPv6 address in brackets holds one, and
  // only inside the brackets ("[::1]%41:1" is no host and port).
  const std::size_t zone_end = parsed.Domain.front() == '[' ? parsed.Domain.find(']') : 0;
  for (std::size_t i = 0; i < parsed.Domain.size(); ++i) {
    const char c = parsed.Domain[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ' || c == '?' || c == '#' || c == '\\' ||
        (c == '%' && (zone_end == std::string::npos || i >= zone_end))) {
      return core::Error::New("invalid registry host: it contains " + core::QuoteChar(c));
    }
  }
  // The zone of an address in brackets names the device to connect by.
  const std::string host = core::SplitHostPort(parsed.Domain).Host;
  if (const ZonedHost zoned = SplitZone(host); zoned.HasZone) {
    if (std::string problem = ZoneProblem(zoned.Zone); !problem.empty())
      return core::Error::New("invalid registry host: " + problem);
  }
  if (const ASCIIHost ascii = HostToASCII(host); !ascii.ok()) {
    return core::Error::New("invalid registry host: " + ascii.Reason);
  }
  if (std::string problem = pathPartProblem(parsed.ImagePath, "repository path"); !problem.empty()) {
    return core::Error::New("invalid image reference: " + problem);
  }
  const bool digest = core::HasPrefix(parsed.Tag, kDigest);
  if (std::string problem = pathPartProblem(parsed.Tag, digest ? "digest" : "tag"); !problem.empty()) {
    return core::Error::New("invalid image reference: " + problem);
  }
  return core::Error();
}

std::pair<ParsedInput, core::Error> ParseInput(std::string_view input) {
  ParsedInput parsed = ParseInputDomainWithTag(input);
  core::Error err = CheckParsedInput(parsed);
  return {std::move(parsed), std::move(err)};
}

RealmURL ParseRealm(std::string_view realm) {
  // libcurl takes the URL as a C string: what follows a NUL never counts.
  realm = realm.substr(0, realm.find('\0'));
  RealmURL out;
  out.URL = std::string(realm);
  out.Shown = textualHost(realm);

  // The flags of the HTTPS client, which refuses every scheme but http and
  // https itself and never requests a URL without "scheme://". libcurl's
  // default scheme only names the host of such a realm.
  URLHandle url;
  const CURLUcode rc = url.Set(out.URL, CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME);
  out.Reason = unusableReason(realm, rc);
  if (rc != CURLUE_OK) return out;
  std::string host;
  if (!url.Get(CURLUPART_HOST, &host) || host.empty()) {
    if (out.Reason.empty()) out.Reason = kNoHost;
    return out;
  }
  // A name in UTF-8 is asked for by its ASCII form; one that has none is
  // never requested.
  if (const ASCIIHost ascii = HostToASCII(host); !ascii.ok() && out.Reason.empty()) out.Reason = ascii.Reason;
  // A zone that can name no device (libcurl takes nearly any text up to
  // the "]" for one, "@" and ":" included) names no host.
  std::string zone;
  bool zone_names_a_device = true;
  if (url.Get(CURLUPART_ZONEID, &zone) && !zone.empty() && host.back() == ']') {
    const std::string problem = ZoneProblem(zone);
    zone_names_a_device = problem.empty();
    if (out.Reason.empty()) out.Reason = problem;
    host.insert(host.size() - 1, "%" + zone);
  }
  std::string port;
  if (url.Get(CURLUPART_PORT, &port) && !port.empty()) {
    host += ":" + port;
    if (out.Reason.empty() && std::strtol(port.c_str(), nullptr, 10) == 0) out.Reason = kBadPort;
  }
  if (zone_names_a_device) out.Host = std::move(host);

  out.HadUserInfo = url.HasUserInfo();
  if (out.HadUserInfo && schemePrefixLength(realm) > 0) {
    url.DropUserInfo();
    constexpr const char* kNotWithout = "it cannot be written back without its user information";
    // Should libcurl fail to write the URL back, nothing is requested.
    if (!url.Get(CURLUPART_URL, &out.URL)) {
      out.URL.clear();
      if (out.Reason.empty()) out.Reason = kNotWithout;
    } else {
      // The host is the one the written-back URL names: libcurl writes a
      // host it decoded from %-escapes as plain text, which it may then read
      // as another host ("%320" becomes "20", read back as 0.0.0.20).
      RealmURL written = ParseRealm(out.URL);
      out.Host = std::move(written.Host);
      if (out.Reason.empty()) out.Reason = std::move(written.Reason);
      // A zone holding an "@" is written back as user information again:
      // such a URL is never requested, nor kept.
      if (written.HadUserInfo) {
        out.URL.clear();
        out.Host.clear();
        if (out.Reason.empty()) out.Reason = kNotWithout;
      }
    }
  }
  out.Usable = out.Reason.empty();
  if (out.Usable) out.Shown = out.Host;
  return out;
}

std::string RealmForDisplay(std::string_view realm) { return internal::RedactUserInfo(std::string(realm)); }

std::string ParseRealmDomain(std::string_view realm) { return ParseRealm(realm).Host; }

}  // namespace vantrel::actions
