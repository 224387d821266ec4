#include "diagnosis/actions/http/http_request_checks.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "diagnosis/actions/http/http_url.h"
#include "diagnosis/actions/http/url.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions::internal {

namespace {

// Where the authority of `url` begins (after "://", else at its start) and
// its text, up to the path, query or fragment.
std::pair<std::size_t, std::string> authorityOf(const std::string& url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  return {start, url.substr(start, end == std::string::npos ? std::string::npos : end - start)};
}

// A proxy setting as it may be shown: everything up to its last "@" cut
// out, the scheme kept. A password may hold "/", "?" or "#", so the
// authority cannot be told from the rest when the text does not parse, and
// a proxy URL has no use for an "@" after its authority.
std::string shownProxy(const std::string& proxy) {
  const auto at = proxy.rfind('@');
  if (at == std::string::npos) return proxy;
  const std::string scheme = HasScheme(proxy) ? proxy.substr(0, proxy.find("://") + 3) : "";
  return scheme + proxy.substr(at + 1);
}

// Whether `text`, percent-decoded, holds a control character: a byte below
// 0x20, or 0x7F.
bool decodesToControl(const std::string& text) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      byte = static_cast<unsigned char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

core::Error CheckHeaders(const std::string& request, const Headers& headers) {
  auto refuse = [&](const std::string& reason) {
    return core::Error::Wrap(fmt::format("{}: refusing to send the request: {}", request, reason),
                             core::Error::New(reason));
  };
  for (const auto& [name, value] : headers.All()) {
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(),
                                                      [](char c) { return core::IsHTTPTokenChar(c); });
    if (!name_ok) return refuse("invalid header name");
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return refuse(fmt::format("the value of header \"{}\" holds a CR, LF or NUL character", name));
    }
  }
  return core::Error();
}

std::string RedactUserInfo(const std::string& url) {
  const auto [start, authority] = authorityOf(url);
  const auto at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + url.substr(start + at + 1);
}

std::string StripUserInfo(const std::string& url) {
  if (RedactUserInfo(url) == url) return url;
  GlobalInit();
  URLHandle u;
  if (u.Set(url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return url;
  u.DropUserInfo();
  std::string out = u.Part(CURLUPART_URL);
  return out.empty() ? url : out;
}

core::Error CheckProxyURL(const std::string& request, const std::string& proxy) {
  if (proxy.empty()) return core::Error();
  GlobalInit();
  const std::string shown = shownProxy(proxy);
  // An "@" after what libcurl read as the authority: most likely a "/",
  // "?" or "#" in the user name or password, which ends the authority early.
  const bool at_after_authority =
      proxy.find('@') != std::string::npos && authorityOf(proxy).second.find('@') == std::string::npos;
  auto invalid = [&](const std::string& why) {
    std::string reason = fmt::format("invalid proxy URL {}: {}", shown, why);
    if (at_after_authority) {
      reason += " (a \"/\", \"?\" or \"#\" in the user name or password must be percent-encoded)";
    }
    return core::Error::WrapNetwork(fmt::format("{}: {}", request, reason), core::Error::Network(reason));
  };
  static const std::array<const char*, 6> kSchemes = {"http",    "https",  "socks4",
                                                      "socks4a", "socks5", "socks5h"};
  auto supported = [](const std::string& scheme) {
    return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
  };
  if (at_after_authority && supported(HasScheme(proxy) ? SchemeOf(proxy) : "http")) {
    // Whatever libcurl makes of the rest (a host and port out of the user
    // information, or a path that holds the proxy's name), the cause is the
    // character that ended the authority early. Only the character is
    // named, never the text around it.
    const std::size_t start = authorityOf(proxy).first;
    const std::string user_info = proxy.substr(start, proxy.rfind('@') - start);
    const auto bad = user_info.find_first_of("/?#");
    if (bad != std::string::npos) {
      return invalid(fmt::format("the user information holds a \"{}\"", user_info[bad]));
    }
  }
  URLHandle u;
  CURLUcode rc = u.Set(proxy, CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_PORT_NUMBER) {
    // libcurl refused the port; the text after the last colon of the
    // authority it read tells a number out of range from one that is no
    // number (only the verdict is shown, never that text).
    const std::string authority = authorityOf(proxy).second;
    const auto colon = authority.rfind(':');
    const std::string port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    return invalid(digits ? "port out of range" : "invalid port");
  }
  if (rc != CURLUE_OK) return invalid(core::ToLower(curl_url_strerror(rc)));
  const std::string scheme = core::ToLower(u.Part(CURLUPART_SCHEME));
  if (!supported(scheme)) {
    return invalid(fmt::format("unsupported proxy scheme \"{}\"", scheme));
  }
  if (u.Part(CURLUPART_HOST).empty()) return invalid("no host");
  // libcurl drops a proxy whose user name or password holds a control
  // character once decoded, and the request goes direct without a word.
  // Only the part that holds one is named, never its text.
  if (decodesToControl(u.Part(CURLUPART_USER))) return invalid("the user name holds a control character");
  if (decodesToControl(u.Part(CURLUPART_PASSWORD))) return invalid("the password holds a control character");
  return core::Error();
}

}  // namespace vantrel::actions::internal
