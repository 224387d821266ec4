/*
 * Holds libcurl's one-time process set-up and the URL helpers built on it. Libcurl returns a table
 * of function pointers that is never freed, so it outlives static destruction. GlobalInit runs the
 * table's global_init once under call_once and hands the stored result to every caller. SplitURL
 * parses through URLHandle after GlobalInit, while HasScheme, SchemeOf, JoinHostPort and
 * IsSubdomainOf work on the text alone.
 */
#include "diagnosis/actions/http/http_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "diagnosis/actions/http/url.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions::internal {

LibcurlCalls& Libcurl() {
  static LibcurlCalls* calls = new LibcurlCalls();  // lives for the whole process
  return *calls;
}

core::Error GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = Libcurl().global_init.load()(CURL_GLOBAL_DEFAULT); });
  if (rc == CURLE_OK) return core::Error();
  return core::Error::New(
      fmt::format("libcurl could not be set up: {}", core::ToLower(curl_easy_strerror(rc))));
}

bool HasScheme(const std::string& url) {
  auto pos = url.find("://");
  if (pos == std::string::npos || pos == 0) return false;
  for (std::size_t i = 0; i < pos; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return std::isalpha(static_cast<unsigned char>(url[0])) != 0;
}

std::string SchemeOf(const std::string& url) {
  if (!HasScheme(url)) return "";
  return core::ToLower(url.substr(0, url.find("://")));
}

bool SplitURL(const std::string& url, URLParts* out, std::string* why) {
  GlobalInit();
  URLHandle u;
  CURLUcode rc = u.Set(url, CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    if (why) *why = core::ToLower(curl_url_strerror(rc));
    return false;
  }
  out->scheme = core::ToLower(u.Part(CURLUPART_SCHEME));
  // libcurl gives an IPv6 host in brackets, and never a port with it.
  out->host = core::ToLower(core::SplitHostPort(u.Part(CURLUPART_HOST)).Host);
  std::string port = u.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out->port = port.empty() ? 0 : std::atoi(port.c_str());
  return true;
}

std::string JoinHostPort(const std::string& host, long port) {
  // Any colon marks an IPv6 address, so `host` must come without brackets and without a port.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The length check requires at least one character and a dot before `domain`: "a.example.test" is
// under "example.test", while "example.test" itself and "xexample.test" are not.
bool IsSubdomainOf(const std::string& host, const std::string& domain) {
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace vantrel::actions::internal
