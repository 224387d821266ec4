#include "diagnosis/actions/http/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// A directory of its own holding `ca_pem` under the name OpenSSL looks it
// up by (its subject's hash), as a hashed certificate directory holds it.
void hashedDir(const std::string& dir, const std::string& ca_pem) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(ca_pem.c_str(), "r"), &std::fclose);
  ASSERT_TRUE(in);
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(cert);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  std::filesystem::copy_file(ca_pem, dir + "/" + name);
}

// A bundle that cannot be loaded (missing, empty, a directory, no PEM in
// it) and a directory that gives no certificate either: the TLS connection
// fails with the bundle's reason, in both setups.
TEST(TrustStoreTest, UnreadableSourcesFailTheConnection) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  vantrel::testing::TempDir dir;
  vantrel::testing::TempDir empty_dir;
  vantrel::testing::ScopedEnv no_certificates("SSL_CERT_DIR", empty_dir.path());
  const std::string not_pem = dir.path() + "/not-a-bundle.pem";
  { std::ofstream(not_pem) << "no certificates here\n"; }
  const std::string empty = dir.path() + "/empty.pem";
  { std::ofstream{empty}; }
  for (const std::string& file : {std::string("/nonexistent/ca.pem"), not_pem, empty, dir.path()}) {
    vantrel::testing::ScopedEnv env_file("SSL_CERT_FILE", file);
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      auto [resp, err] = get(client, server.base() + "/");
      ASSERT_TRUE(err) << file;
      // The reason reads in lower case, the path included.
      EXPECT_EQ(err.Message(), "Get \"" + server.base() + "/\": tls: cannot load the trusted certificates: " +
                                   core::ToLower("error setting certificate file: " + file));
      EXPECT_TRUE(err.IsNetworkKind());
    }
  }
}

// A bundle that cannot be loaded leaves the certificates of the directory
// (SSL_CERT_DIR, or the system's), read on its own as the clients that pull
// read it: a server it trusts is reached; a failed certificate check names
// the bundle that could not be loaded, and why.
TEST(TrustStoreTest, DirectoryServesWhenTheBundleCannotBeLoaded) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  vantrel::testing::TempDir files, trusted, rogue;
  hashedDir(trusted.path(), vantrel::testing::CertDir() + "/ca.pem");
  hashedDir(rogue.path(), vantrel::testing::CertDir() + "/rogue-ca.pem");
  const std::string not_pem = files.path() + "/not-a-bundle.pem";
  { std::ofstream(not_pem) << "no certificates here\n"; }
  const std::string empty = files.path() + "/empty.pem";
  { std::ofstream{empty}; }
  struct Case {
    std::string file, why;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/ca.pem", "no such file or directory"},
      {empty, "no certificate could be read from it"},
      {not_pem, "no certificate could be read from it"},
      {files.path(), "is a directory"},
  };
  const std::string unknown =
      "tls: failed to verify certificate: certificate signed by unknown authority (unable to get local "
      "issuer "
      "certificate); the trusted certificate file ";
  for (const auto& c : cases) {
    vantrel::testing::ScopedEnv env_file("SSL_CERT_FILE", c.file);
    for (HTTPClient client :
         {HTTPClient::Shared(std::chrono::seconds(5)), HTTPClient::Fresh(std::chrono::seconds(5), false)}) {
      {
        vantrel::testing::ScopedEnv env_dir("SSL_CERT_DIR", trusted.path());
        auto [resp, err] = get(client, server.base() + "/");
        EXPECT_FALSE(err) << c.file << ": " << err.Message();
        EXPECT_EQ(resp.StatusCode, 200) << c.file;
      }
      // SSL_CERT_DIR unset: the system's directory, which does not trust
      // the test CA; and a directory of another CA.
      for (const std::optional<std::string>& d :
           {std::optional<std::string>(), std::optional(rogue.path())}) {
        vantrel::testing::ScopedEnv env_dir("SSL_CERT_DIR", d);
        auto [resp, err] = get(client, server.base() + "/");
        ASSERT_TRUE(err) << c.file << " " << d.value_or("(system)");
        EXPECT_EQ(err.Message(), "Get \"" + server.base() + "/\": " + unknown + c.file +
                                     " could not be loaded (" + c.why + ")");
        EXPECT_TRUE(err.IsNetworkKind());
      }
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
