// The trust store linked against a libcurl whose TLS backend is not OpenSSL
// (the build refuses such a libcurl; a system can still swap the library
// underneath): handing out the TLS context fails, and says why, instead of
// every server reading as untrusted.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "diagnosis/actions/http/trust_store.h"

namespace vantrel::actions {
namespace {

TEST(TrustStoreBackendTest, ALibcurlWithoutOpenSSLIsAnError) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  ASSERT_EQ(std::string(info->ssl_version).find("OpenSSL"), std::string::npos) << info->ssl_version;

  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  ASSERT_NE(h, nullptr);
  TrustUse use{CurrentTrustSources(), {}, nullptr};
  const core::Error err = UseSharedTrustStore(h.get(), &use);
  EXPECT_EQ(err.Message(),
            std::string("libcurl cannot hand over its TLS context (CURLOPT_SSL_CTX_FUNCTION: ") +
                curl_easy_strerror(CURLE_NOT_BUILT_IN) +
                "): this program needs a libcurl built with OpenSSL");
  curl_global_cleanup();
}

}  // namespace
}  // namespace vantrel::actions
