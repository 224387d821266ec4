// libcurl's process-wide set-up and the URL helpers that every part of the
// HTTPS client reads URLs with.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <string>

#include "diagnosis/core/error.h"

namespace vantrel::actions::internal {

// The libcurl calls whose failure the client carries to its result, each
// failing the request by name. The client makes them through this table, so
// that a test can put a failing stand-in in the place of one (and put the
// real one back) while no request runs.
struct LibcurlCalls {
  std::atomic<CURLcode (*)(long)> global_init{&curl_global_init};
  std::atomic<CURL* (*)()> easy_init{&curl_easy_init};
  std::atomic<CURLSH* (*)()> share_init{&curl_share_init};
  std::atomic<curl_slist* (*)(curl_slist*, const char*)> slist_append{&curl_slist_append};
};
LibcurlCalls& Libcurl();

// Sets libcurl up for the process, once; whatever uses libcurl calls it
// first. The error, when the set-up failed, is kept and given to every
// later caller: no request may be sent then.
core::Error GlobalInit();

struct URLParts {
  std::string scheme;
  std::string host;  // without brackets, lower-cased
  int port = 0;
};

// Whether `url` begins with a scheme and "://".
bool HasScheme(const std::string& url);
// The lower-cased scheme of `url`, or "" when it names none.
std::string SchemeOf(const std::string& url);
// Splits `url` as libcurl reads it, the port filled in from the scheme;
// false, with libcurl's reason in `why`, when it does not parse.
bool SplitURL(const std::string& url, URLParts* out, std::string* why);

// "host:port", with an IPv6 address in brackets: "[::1]:443".
std::string JoinHostPort(const std::string& host, long port);

// Whether `host` lies under `domain`: it ends in "." followed by `domain`.
bool IsSubdomainOf(const std::string& host, const std::string& domain);

}  // namespace vantrel::actions::internal
