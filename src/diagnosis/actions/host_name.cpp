/*
 * Gives host names and URL hosts their IDNA ASCII form through libidn2, and writes that form
 * beside the name as given for messages. URLToASCII parses with libcurl's URL handle, converts
 * only the host with HostToASCII, and rebuilds the URL. The message helpers call those converters
 * and fall back to the text as given. SplitZone and ZoneProblem split and check the zone of an
 * IPv6 address.
 */
#include "diagnosis/actions/host_name.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "diagnosis/actions/http/http_url.h"
#include "diagnosis/actions/http/url.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {
namespace {

// Compares bytes as unsigned so UTF-8 bytes count as non-ASCII; an empty view counts as ASCII.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { idn2_free(p); }
};

}  // namespace

ASCIIHost HostToASCII(std::string_view host) {
  ASCIIHost out;
  if (isASCII(host)) {
    out.Name = std::string(host);
    return out;
  }
  const std::string text(host);
  // A NUL byte would end the name early for libidn2: the name as a whole
  // has no ASCII form.
  if (text.find('\0') != std::string::npos) {
    out.Reason = "cannot convert the host name to ASCII (IDNA): it contains a NUL byte";
    return out;
  }
  std::uint8_t* converted = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), &converted,
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Taken before the result is checked, so libidn2's buffer is freed on the failure path too.
  std::unique_ptr<std::uint8_t, FreeDeleter> owned(converted);
  if (rc != IDN2_OK || converted == nullptr) {
    out.Reason = std::string("cannot convert the host name to ASCII (IDNA): ") + idn2_strerror(rc);
    return out;
  }
  out.Name = reinterpret_cast<const char*>(converted);
  return out;
}

ASCIIURL URLToASCII(const std::string& url) {
  ASCIIURL out;
  out.URL = url;
  // libcurl reads %-escapes in a host name: such a URL is read too.
  if (isASCII(url) && url.find('%') == std::string::npos) return out;
  internal::GlobalInit();
  URLHandle u;
  // A URL libcurl cannot parse is returned as given, with no Reason, so libcurl's own check
  // reports it later.
  if (u.Set(url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return out;
  const std::string host = u.Part(CURLUPART_HOST);
  // A host that is ASCII once libcurl has read it keeps the URL as given.
  if (isASCII(host)) return out;
  const ASCIIHost ascii = HostToASCII(host);
  if (!ascii.ok()) {
    out.Reason = ascii.Reason;
    return out;
  }
  std::string rebuilt;
  // Left empty if setting the host fails or libcurl writes no URL, which both count as failure
  // below.
  if (u.SetPart(CURLUPART_HOST, ascii.Name) == CURLUE_OK) rebuilt = u.Part(CURLUPART_URL);
  if (rebuilt.empty()) {
    out.Reason = "cannot write the URL with the ASCII form of its host name";
    return out;
  }
  out.URL = std::move(rebuilt);
  return out;
}

std::string HostWithASCIIForm(std::string_view host) {
  const std::string name = core::SplitHostPort(host).Host;
  // Only the name is checked, and the port stays in the output: "bücher.example:5000" checks
  // "bücher.example".
  if (isASCII(name)) return std::string(host);
  const ASCIIHost ascii = HostToASCII(name);
  if (!ascii.ok()) return std::string(host);
  return std::string(host) + " (" + ascii.Name + ")";
}

std::string ASCIIFormBesideURL(const std::string& url) {
  const ASCIIURL wire = URLToASCII(url);
  // Nothing is added when conversion failed or left the URL unchanged; the converted URL is parsed
  // again only to read its host.
  if (!wire.Reason.empty() || wire.URL == url) return "";
  URLHandle u;
  if (u.Set(wire.URL, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  const std::string host = u.Part(CURLUPART_HOST);
  return host.empty() ? "" : " (" + host + ")";
}

std::string URLWithASCIIForm(const std::string& url) { return url + ASCIIFormBesideURL(url); }

ZonedHost SplitZone(std::string_view host) {
  ZonedHost out;
  const std::size_t percent = host.find('%');
  out.Address = std::string(host.substr(0, percent));
  if (percent == std::string_view::npos) return out;
  out.HasZone = true;
  std::string_view zone = host.substr(percent + 1);
  // "25eth0" gives the zone "eth0", while "25" alone stays "25" because only a longer zone loses
  // the prefix.
  if (zone.size() > 2 && zone.substr(0, 2) == "25") zone.remove_prefix(2);
  out.Zone = std::string(zone);
  return out;
}

std::string ZoneProblem(std::string_view zone) {
  if (zone.empty()) return "the zone of its IPv6 address is empty";
  for (char c : zone) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Checked before the allowed-character test, so a non-ASCII byte gets its own message.
    if (static_cast<unsigned char>(c) >= 0x80)
      return "the zone of its IPv6 address contains a character outside ASCII";
    if (!alnum && c != '-' && c != '_' && c != '.')
      return "the zone of its IPv6 address contains " + core::QuoteChar(c);
  }
  return "";
}

}  // namespace vantrel::actions
