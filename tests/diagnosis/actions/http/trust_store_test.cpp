#include "diagnosis/actions/http/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/actions/http/trust_store_testing.h"
#include "diagnosis/core/strings.h"
#include "support/https_fixture.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using vantrel::testing::HTTPSFixture;

std::pair<HTTPResponse, core::Error> get(const HTTPClient& client, const std::string& url) {
  auto [req, err] = NewRequest(Context::Background(), "GET", url);
  if (err) return {HTTPResponse(), err};
  return client.Do(req);
}

// Several requests, over new connections of both setups and a reused one,
// read the trusted certificates once; other sources are read once more.
TEST(TrustStoreTest, ReadOncePerProcessForBothSetups) {
  auto env = vantrel::testing::TrustTestCA();
  // A directory of its own makes the sources new to this process.
  vantrel::testing::TempDir dir;
  vantrel::testing::ScopedEnv own_dir("SSL_CERT_DIR", dir.path());
  HTTPSFixture server;
  HTTPSFixture other;
  const int before = TrustStoreLoadsForTesting();
  for (const std::string& url : {server.base() + "/", server.base() + "/v2/", other.base() + "/"}) {
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      auto [resp, err] = get(client, url);
      ASSERT_FALSE(err) << url << ": " << err.Message();
      EXPECT_NE(resp.StatusCode, 0) << url;
    }
  }
  EXPECT_EQ(TrustStoreLoadsForTesting() - before, 1);

  {
    // Another bundle is read when first needed, and verifies on its own.
    vantrel::testing::ScopedEnv rogue("SSL_CERT_FILE", vantrel::testing::CertDir() + "/rogue-ca.pem");
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      auto [resp, err] = get(client, server.base() + "/");
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(),
                  HasSubstr("tls: failed to verify certificate: certificate signed by unknown authority"));
    }
    EXPECT_EQ(TrustStoreLoadsForTesting() - before, 2);
  }
  // Back to the first sources: trusted again.
  auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.base() + "/");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(TrustStoreLoadsForTesting() - before, 3);
}

// The TLS connection to an HTTPS proxy is verified with the same store, and
// libcurl adds nothing to it (left to itself it would read its built-in
// bundle into the shared store there, trusting more than the sources name).
TEST(TrustStoreTest, HTTPSProxyAddsNothingToTheStore) {
  auto env = vantrel::testing::TrustTestCA();
  vantrel::testing::TempDir dir;
  vantrel::testing::ScopedEnv own_dir("SSL_CERT_DIR", dir.path());
  HTTPSFixture server;
  HTTPSFixture proxy;  // speaks TLS; what it answers to CONNECT does not matter
  vantrel::testing::ScopedEnv with_proxy("HTTPS_PROXY", proxy.base());
  const int before = TrustStoreLoadsForTesting();
  auto [resp, err] = get(HTTPClient::Shared(std::chrono::seconds(5)), server.namedBase() + "/");
  (void)resp;
  (void)err;
  EXPECT_EQ(TrustStoreLoadsForTesting() - before, 1);
  EXPECT_EQ(TrustStoreCertificatesForTesting(), 1);  // the test CA alone
}

// A bundle or directory that cannot be read fails the TLS connection with
// the reason, in both setups.
TEST(TrustStoreTest, UnreadableSourcesFailTheConnection) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  vantrel::testing::TempDir dir;
  const std::string not_pem = dir.path() + "/not-a-bundle.pem";
  { std::ofstream(not_pem) << "no certificates here\n"; }
  struct Case {
    std::string file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/ca.pem", "error setting certificate file: /nonexistent/ca.pem"},
      {not_pem, "error setting certificate file: " + not_pem},
  };
  for (const auto& c : cases) {
    vantrel::testing::ScopedEnv file("SSL_CERT_FILE", c.file);
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      auto [resp, err] = get(client, server.base() + "/");
      ASSERT_TRUE(err) << c.file;
      // The reason reads in lower case, the path included.
      EXPECT_EQ(err.Message(), "Get \"" + server.base() + "/\": tls: cannot load the trusted certificates: " +
                                   core::ToLower(c.want));
      EXPECT_TRUE(err.IsNetworkKind());
    }
  }
}

// The sources follow SSL_CERT_FILE and the first directory of SSL_CERT_DIR.
TEST(TrustStoreTest, SourcesFromTheEnvironment) {
  vantrel::testing::ScopedEnv unset({{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
  const TrustSources builtin = CurrentTrustSources();
  struct Case {
    std::optional<std::string> file, dir;
    std::string want_file, want_dir;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, builtin.file, builtin.dir},
      {std::string("/a.pem"), std::nullopt, "/a.pem", builtin.dir},
      {std::string(""), std::string(""), builtin.file, builtin.dir},
      {std::nullopt, std::string("/d1:/d2"), builtin.file, "/d1"},
      {std::string("/a.pem"), std::string("/d1"), "/a.pem", "/d1"},
  };
  for (const auto& c : cases) {
    vantrel::testing::ScopedEnv env({{"SSL_CERT_FILE", c.file}, {"SSL_CERT_DIR", c.dir}});
    const TrustSources got = CurrentTrustSources();
    EXPECT_EQ(got.file, c.want_file) << c.file.value_or("(unset)");
    EXPECT_EQ(got.dir, c.want_dir) << c.dir.value_or("(unset)");
  }
}

// Two requests that need libcurl's built-in certificate paths, the first
// while no libcurl handle can be made to report them; each error goes to
// standard error.
void requestsWithoutBuiltinPaths() {
  {
    vantrel::testing::ScopedEnv env({{"SSL_CERT_FILE", std::nullopt},
                                     {"SSL_CERT_DIR", std::nullopt},
                                     {"HTTPS_PROXY", std::nullopt},
                                     {"https_proxy", std::nullopt}});
    HTTPSFixture server;  // stopped before the exit below
    SetTrustStoreEasyInitForTesting(+[]() -> CURL* { return nullptr; });
    auto [resp, err] = get(HTTPClient::Fresh(std::chrono::seconds(5), false), server.base() + "/");
    std::fprintf(stderr, "[%s]\n", err.Message().c_str());
    SetTrustStoreEasyInitForTesting(&curl_easy_init);
    auto [resp2, err2] = get(HTTPClient::Fresh(std::chrono::seconds(5), false), server.base() + "/");
    std::fprintf(stderr, "[%s]\n", err2.Message().c_str());
  }
  std::exit(0);
}

// When libcurl cannot report its built-in certificate paths, a TLS
// connection that needs them fails with that reason, not as a server that
// could not be verified; the paths are asked for again next time. Run in a
// process of its own, where the paths were never read.
TEST(TrustStoreDeathTest, UnknownBuiltinPathsAreNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      requestsWithoutBuiltinPaths(), ::testing::ExitedWithCode(0),
      "\\[Get \"https://127.0.0.1:[0-9]+/\": tls: cannot load the trusted certificates: libcurl could "
      "not make a handle to report its built-in certificate paths\\]\n"
      "\\[Get \"https://127.0.0.1:[0-9]+/\": tls: failed to verify certificate: certificate signed by "
      "unknown authority");
}

}  // namespace
}  // namespace vantrel::actions
