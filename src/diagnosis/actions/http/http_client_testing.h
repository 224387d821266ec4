// Seams of the HTTPS client for tests; the tool itself never calls them.
#pragma once

#include <curl/curl.h>

#include <atomic>

namespace vantrel::actions {

// Gives later requests of the shared setup a new, empty pool: no pooled
// connection and no stored TLS session of an earlier test is used again.
void EmptySharedPoolForTesting();

namespace internal {

// The libcurl calls whose failure the client carries to its result. The
// client calls them through here, so that a test can put a failing stand-in
// in the place of one (and put the real one back) while no request runs.
struct LibcurlCalls {
  std::atomic<CURLcode (*)(long)> global_init{&curl_global_init};
  std::atomic<CURL* (*)()> easy_init{&curl_easy_init};
  std::atomic<curl_slist* (*)(curl_slist*, const char*)> slist_append{&curl_slist_append};
};
LibcurlCalls& Libcurl();

}  // namespace internal

}  // namespace vantrel::actions
