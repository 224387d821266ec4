/*
 * Drives the registry client and its challenge readers against scripted HTTPS fixture servers and
 * a small plain-HTTP server, then checks each verdict (status, validity, denial, message, error
 * text and redirect note) and what each server actually received. Each test first holds the guard
 * from TrustTestCA, builds a Script that maps a path to a ScriptedAnswer, starts a fixture, and
 * calls one client method. It then inspects the server's log, whose lines are JSON objects with a
 * path and lowercased header names, or its raw request heads, to see which Authorization and
 * Accept values were sent. Table tests cover the string helpers ChallengeParam, BearerParam and
 * OffersBearer with no server. The last test compares client ports across two requests to see
 * whether a connection was shared.
 */
#include "diagnosis/actions/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_fixture.h"

namespace vantrel::actions {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vantrel::testing::HTTPSFixture;
using vantrel::testing::Script;
using vantrel::testing::ScriptedAnswer;

// The default fixture answers /v2/ with 401 and a Bearer challenge whose realm is its own base
// plus /token/token. The check copies that header value unchanged into Challenge, and the last log
// entry, the /v2/ request, must carry no authorization header.
TEST(CheckV2EndpointTest, KeepsTheChallenge) {
  // Kept in a named local so that it lasts for the whole test, as in every test here that talks to
  // a fixture.
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  V2CheckResult r = NewRegistryClient().CheckV2Endpoint(Context::Background(), server.host());
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_TRUE(r.Reached);
  EXPECT_EQ(r.Status, 401);
  EXPECT_EQ(r.Challenge, "Bearer realm=\"" + server.base() +
                             "/token/token\",service=\"Fixture\",scope=\"repository:a/b:pull\"");
  // The API base is asked without credentials.
  EXPECT_THAT(server.Log().back(), ::testing::Not(HasSubstr("authorization")));
}

// A registry may send each challenge in a WWW-Authenticate field of its
// own: all of them are kept, in order, as the one list they stand for and
// one per field, so that a Bearer challenge after a Basic one is seen, and
// so is the error code of a refusal.
TEST(CheckV2EndpointTest, KeepsEveryChallenge) {
  auto env = vantrel::testing::TrustTestCA();
  // fields are the WWW-Authenticate values the fixture sends, in order; challenge is the single
  // string the check is expected to join them into.
  struct Case {
    std::vector<std::string> fields;
    std::string challenge;
  };
  // Values are joined with ", " in arrival order. The empty field in the third case is dropped
  // without leaving a doubled comma, an unclosed quote is copied as it stands, and no fields at
  // all give an empty Challenge.
  const std::vector<Case> cases = {
      {{R"(Bearer realm="https://auth.test/token",service="Docker registry")"},
       R"(Bearer realm="https://auth.test/token",service="Docker registry")"},
      {{R"(Basic realm="Registry")", R"(Bearer realm="https://auth.test/token",service="reg")"},
       R"(Basic realm="Registry", Bearer realm="https://auth.test/token",service="reg")"},
      {{R"(Negotiate)", "", R"(Basic realm="Registry")", R"(Bearer realm="r")"},
       R"(Negotiate, Basic realm="Registry", Bearer realm="r")"},
      {{R"(Basic realm="unclosed)", R"(Bearer realm="r")"}, R"(Basic realm="unclosed, Bearer realm="r")"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    // The answer is 401 with a "{}" body. The fourth field, empty here, is the one later tests set
    // to "close" or "reset".
    ScriptedAnswer answer{401, {}, "{}", ""};
    for (const auto& field : c.fields) answer.Headers.push_back({"WWW-Authenticate", field});
    Script script;
    // The /v2/ entry is assigned before the invalid_token field is appended, so only the manifest
    // path carries that extra challenge. Swapping these lines would change what CheckV2Endpoint
    // sees.
    script["/v2/"] = answer;
    answer.Headers.push_back({"WWW-Authenticate", R"(Bearer realm="r",error="invalid_token")"});
    script["/v2/a/b/manifests/1.0"] = answer;
    HTTPSFixture server(script);
    V2CheckResult r = NewRegistryClient().CheckV2Endpoint(Context::Background(), server.host());
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Challenge, c.challenge);
    // ChallengeFields keeps one entry per non-empty field, in order. Empty fields are skipped, so
    // the expected list is filtered the same way.
    std::vector<std::string> fields;
    for (const auto& field : c.fields) {
      if (!field.empty()) fields.push_back(field);
    }
    EXPECT_EQ(r.ChallengeFields, fields);
    // Whatever challenges come first, the trailing invalid_token field makes the token check
    // report an invalid token rather than a permission refusal, so AccessDenied stays false in
    // every case.
    ManifestCheckResult m =
        NewRegistryClient().ValidateManifestAccess(Context::Background(), server.host(), "a/b", "1.0", "t");
    EXPECT_EQ(m.Message, "Token validation failed: the registry rejected the token as invalid");
    EXPECT_FALSE(m.AccessDenied);
  }
  // Each field is read on its own: a quote that one never closes does not
  // hide the error code of the next.
  Script script;
  // A raw two-field answer: the first field leaves a quote open and the second gives error as a
  // bare token. Because each field is parsed separately, the error code is still found.
  script["/v2/a/b/manifests/1.0"] = {
      401,
      {{"WWW-Authenticate", R"(Basic realm="unclosed)"}, {"WWW-Authenticate", "Bearer error=invalid_token"}},
      "{}",
      ""};
  HTTPSFixture server(script);
  ManifestCheckResult m =
      NewRegistryClient().ValidateManifestAccess(Context::Background(), server.host(), "a/b", "1.0", "t");
  EXPECT_EQ(m.Message, "Token validation failed: the registry rejected the token as invalid");
  EXPECT_FALSE(m.AccessDenied);
}

// Nothing listens on ClosedPort, so the connection is refused: nothing is reached, the status
// stays 0 and there is no challenge.
TEST(CheckV2EndpointTest, UnreachableRegistry) {
  auto env = vantrel::testing::TrustTestCA();
  const std::string domain = "127.0.0.1:" + std::to_string(vantrel::testing::ClosedPort());
  V2CheckResult r = NewRegistryClient().CheckV2Endpoint(Context::Background(), domain);
  EXPECT_FALSE(r.Reached);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Challenge, "");
  const std::string url = "https://" + domain + "/v2/";
  EXPECT_EQ(r.Err.Message(), "failed to connect to " + url + ": Get \"" + url + "\": dial tcp " + domain +
                                 ": connect: connection refused");
  EXPECT_TRUE(r.Err.IsNetworkKind());
}

// The default fixture answers manifest requests by token: "good" 200, "missing" 404, "forbid" 403,
// "bad" 401. With a repository, an empty tag becomes "latest"; with none, the /v2/ base itself is
// checked.
TEST(ValidateTokenTest, Paths) {
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  const std::string manifests = server.base() + "/v2/team/app/manifests/";
  const std::string denied =
      "Token validation failed: ORVEK permission denied. Please check if the user has sufficient permissions";
  struct Case {
    std::string repository, tag, token;
    std::string url;
    int status;
    bool valid;
    std::string message;
  };
  // A 404 is valid on a manifest, because the token was accepted and only the tag is absent, but
  // not on the base. A 403 is reported as an unexpected status. A 401 is the permission refusal,
  // with " for this repository" added only when a repository was named.
  const std::vector<Case> cases = {
      {"team/app", "1.0", "good", manifests + "1.0", 200, true,
       "Token is valid and has appropriate permissions"},
      {"team/app", "", "good", manifests + "latest", 200, true,
       "Token is valid and has appropriate permissions"},
      {"team/app", "1.0", "missing", manifests + "1.0", 404, true,
       "Manifest not found: the specified image or tag does not exist in this repository"},
      {"team/app", "1.0", "forbid", manifests + "1.0", 403, false,
       "Token validation failed with unexpected status 403"},
      {"team/app", "1.0", "bad", manifests + "1.0", 401, false, denied + " for this repository"},
      {"", "", "good", server.base() + "/v2/", 200, true, "Token is valid and has appropriate permissions"},
      {"", "", "missing", server.base() + "/v2/", 404, false,
       "Token validation failed with unexpected status 404"},
      {"", "", "bad", server.base() + "/v2/", 401, false, denied},
  };
  // One client serves every case, so no verdict may depend on the calls made before it.
  RegistryClient client = NewRegistryClient();
  for (const auto& c : cases) {
    TokenValidationResult r =
        client.ValidateToken(Context::Background(), server.host(), c.repository, c.tag, c.token);
    EXPECT_EQ(r.URL, c.url);
    EXPECT_EQ(r.Status, c.status) << c.url;
    EXPECT_EQ(r.Valid, c.valid) << c.url;
    EXPECT_EQ(r.Message, c.message) << c.url;
    EXPECT_EQ(r.Error, "") << c.url;
  }
  // The manifest request carries the token and the manifest media types.
  bool seen = false;
  // Only the tag 1.0 requests are inspected; log header names are lowercase, which is why the
  // substrings are too.
  for (const auto& line : server.Log()) {
    if (line.find("/manifests/1.0") == std::string::npos) continue;
    seen = true;
    // The schema 2 type first; the other kinds follow (EveryManifestKindIsAccepted).
    EXPECT_THAT(line, HasSubstr(R"("accept": "application/vnd.docker.distribution.manifest.v2+json, )"));
    EXPECT_THAT(line, HasSubstr(R"("authorization": "Bearer )"));
  }
  // Without this flag, the loop would pass even if no manifest request had been logged.
  EXPECT_TRUE(seen);
}

// The exact Accept value of every manifest check: schema 2 manifest, manifest list, OCI image
// manifest and OCI image index, in that order, joined by ", ".
const char kAcceptEveryKind[] =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json";

// The Accept header of each manifest request the server received, by path.
std::vector<std::string> manifestAccepts(const HTTPSFixture& server) {
  std::vector<std::string> out;
  for (const auto& line : server.Log()) {
    auto entry = nlohmann::json::parse(line);
    const std::string path = entry["path"].get<std::string>();
    if (path.find("/manifests/") == std::string::npos) continue;
    out.push_back(path + " " + entry["headers"].value("accept", "<none>"));
  }
  return out;
}

// A registry answers 404 to a manifest request that does not accept the kind
// it holds: the token check accepts every kind a pull takes, the Docker
// schema 2 manifest first.
TEST(ValidateTokenTest, EveryManifestKindIsAccepted) {
  // The fixture repositories "oci-image" and "oci-index" hold only OCI kinds. They answer 200 only
  // because the Accept list names those kinds.
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  RegistryClient client = NewRegistryClient();
  for (const char* repository : {"oci-image", "oci-index"}) {
    SCOPED_TRACE(repository);
    TokenValidationResult r =
        client.ValidateToken(Context::Background(), server.host(), repository, "1.0", "good");
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(r.Valid);
    EXPECT_EQ(r.Message, "Token is valid and has appropriate permissions");
  }
  // Exactly two manifest requests, in call order, each carrying the full Accept list.
  EXPECT_EQ(manifestAccepts(server),
            (std::vector<std::string>{"/v2/oci-image/manifests/1.0 " + std::string(kAcceptEveryKind),
                                      "/v2/oci-index/manifests/1.0 " + std::string(kAcceptEveryKind)}));
}

// A registry that asks for no token: the manifest is asked for without any
// Authorization header, accepting every kind; 200 and 404 are valid, a 401
// is a refusal, anything else neither.
TEST(CheckManifestWithoutTokenTest, Verdicts) {
  // denied is the expected AccessDenied. As in ValidateToken, an empty tag becomes "latest".
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  const std::string base = server.base() + "/v2/";
  struct Case {
    std::string repository, tag;
    std::string url;
    int status;
    bool valid, denied;
    std::string message;
  } cases[] = {
      {"oci-index", "", base + "oci-index/manifests/latest", 200, true, false,
       "Manifest is accessible without a token"},
      {"oci-image", "1.0", base + "oci-image/manifests/1.0", 200, true, false,
       "Manifest is accessible without a token"},
      {"team/app", "1.0", base + "team/app/manifests/1.0", 401, false, true,
       "Manifest access without a token refused with status 401"},
      {"guarded", "1.0", base + "guarded/manifests/1.0", 401, false, true,
       "Manifest access without a token refused with status 401"},
  };
  RegistryClient client = NewRegistryClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TokenValidationResult r =
        client.CheckManifestWithoutToken(Context::Background(), server.host(), c.repository, c.tag);
    EXPECT_EQ(r.URL, c.url);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Valid, c.valid);
    EXPECT_EQ(r.AccessDenied, c.denied);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Error, "");
    // A refusal keeps its challenge, which a pull would follow.
    EXPECT_EQ(r.Challenge, c.repository == "guarded"
                               ? "Bearer realm=\"" + server.base() +
                                     "/token/token\",service=\"Fixture\",scope=\"repository:"
                                     "guarded:pull\""
                               : "");
  }
  // No request made by the credential-free check may carry an authorization header.
  for (const auto& line : server.Log()) EXPECT_THAT(line, Not(HasSubstr("authorization"))) << line;
  EXPECT_EQ(manifestAccepts(server),
            (std::vector<std::string>{"/v2/oci-index/manifests/latest " + std::string(kAcceptEveryKind),
                                      "/v2/oci-image/manifests/1.0 " + std::string(kAcceptEveryKind),
                                      "/v2/team/app/manifests/1.0 " + std::string(kAcceptEveryKind),
                                      "/v2/guarded/manifests/1.0 " + std::string(kAcceptEveryKind)}));

  // An unreachable registry is neither valid nor denied. Status stays 0, Message puts "Manifest
  // check failed: " before the transport error, and Error puts "failed to access manifest: "
  // before it.
  const std::string closed = "127.0.0.1:" + std::to_string(vantrel::testing::ClosedPort());
  TokenValidationResult unreachable =
      client.CheckManifestWithoutToken(Context::Background(), closed, "a", "");
  EXPECT_EQ(unreachable.Status, 0);
  EXPECT_FALSE(unreachable.Valid);
  EXPECT_FALSE(unreachable.AccessDenied);
  EXPECT_THAT(unreachable.Message, StartsWith("Manifest check failed: Get \"https://" + closed));
  EXPECT_THAT(unreachable.Error, StartsWith("failed to access manifest: Get "));
}

// A registry whose login is HTTP Basic: the manifest (the API base without
// a repository) asked without credentials, or with them in Basic form, and
// judged as a pull judges it. No answer for a network reason says that the
// registry could not be reached.
TEST(CheckBasicAccessTest, Verdicts) {
  auto env = vantrel::testing::TrustTestCA();
  const std::string login = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret
  // Every manifest path answers a request without credentials with this Basic challenge, so only
  // the credentialed keys below reach 200, 404, 403 or 503.
  const ScriptedAnswer challenge = {401, {{"WWW-Authenticate", R"(Basic realm="Registry")"}}, "", ""};
  Script script;
  script["/v2/"] = challenge;
  // A key of the form path, a space, then an Authorization value answers only requests that carry
  // that value. With credentials, the base therefore gets 404, which the last case expects to be
  // unexpected rather than valid.
  script["/v2/ " + login] = {404, {}, "", ""};
  for (const std::string path : {"ok", "gone", "forbidden", "busy"})
    script["/v2/a/manifests/" + path] = challenge;
  // "open" has no credentialed key and answers 200 to a request without credentials, which the
  // check reports as accessible.
  script["/v2/a/manifests/open"] = {200, {}, "{}", ""};
  script["/v2/a/manifests/ok " + login] = {200, {}, "{}", ""};
  script["/v2/a/manifests/gone " + login] = {404, {}, "", ""};
  script["/v2/a/manifests/forbidden " + login] = {403, {}, "", ""};
  script["/v2/a/manifests/busy " + login] = {503, {}, "", ""};
  HTTPSFixture server(script);
  const BasicAuthCredentials alice = {"alice", "s3cret"};
  struct Case {
    std::string repository, tag;
    bool credentials;
    int status;
    bool valid, denied;
    std::string message;
  } cases[] = {
      {"a", "open", false, 200, true, false, "Manifest is accessible without credentials"},
      {"a", "ok", false, 401, false, true, "Access without credentials refused with status 401"},
      {"a", "ok", true, 200, true, false, "Credentials are valid and have appropriate permissions"},
      {"a", "gone", true, 404, true, false,
       "Manifest not found: the specified image or tag does not exist in this repository"},
      {"a", "forbidden", true, 403, false, true, "Access with the credentials refused with status 403"},
      {"a", "busy", true, 503, false, false,
       "Access check with the credentials failed with unexpected status 503"},
      {"", "", false, 401, false, true, "Access without credentials refused with status 401"},
      {"", "", true, 404, false, false,
       "Access check with the credentials failed with unexpected status 404"},
  };
  RegistryClient client = NewRegistryClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository + ":" + c.tag + (c.credentials ? " with credentials" : ""));
    // The log length taken before the call lets the test require exactly one request per check and
    // read that request as log.back().
    const size_t seen = server.Log().size();
    TokenValidationResult r = client.CheckBasicAccess(Context::Background(), server.host(), c.repository,
                                                      c.tag, c.credentials ? &alice : nullptr);
    // An empty repository sends the check to /v2/ whatever the tag.
    const std::string path = c.repository.empty() ? "/v2/" : "/v2/a/manifests/" + c.tag;
    EXPECT_EQ(r.URL, server.base() + path);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Valid, c.valid);
    EXPECT_EQ(r.AccessDenied, c.denied);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Error, "");
    EXPECT_FALSE(r.Unreachable);
    const std::vector<std::string> log = server.Log();
    ASSERT_EQ(log.size(), seen + 1);
    const auto headers = nlohmann::json::parse(log.back())["headers"];
    // Authorization must equal the Basic login only when credentials were passed; nullptr sends
    // none. Accept is absent for the base and is the full list for a manifest.
    EXPECT_EQ(headers.value("authorization", ""), c.credentials ? login : "");
    EXPECT_EQ(headers.value("accept", ""), c.repository.empty() ? "" : kAcceptEveryKind);
  }

  // A refused connection sets Unreachable, leaves Status 0 and sets neither verdict. Its messages
  // begin "Access check failed: " and "failed to access manifest: ".
  const std::string closed = "127.0.0.1:" + std::to_string(vantrel::testing::ClosedPort());
  TokenValidationResult unreachable = client.CheckBasicAccess(Context::Background(), closed, "a", "", &alice);
  EXPECT_EQ(unreachable.Status, 0);
  EXPECT_TRUE(unreachable.Unreachable);
  EXPECT_FALSE(unreachable.Valid);
  EXPECT_FALSE(unreachable.AccessDenied);
  EXPECT_THAT(unreachable.Message, StartsWith("Access check failed: Get \"https://" + closed));
  EXPECT_THAT(unreachable.Error, StartsWith("failed to access manifest: Get "));
}

// The two paths report a refused connection differently. On the base, Message is the
// unexpected-status form with status 0 and Error begins "failed to connect to". On a manifest,
// Message carries the transport error and Error begins "failed to access manifest:".
TEST(ValidateTokenTest, FailedRequests) {
  auto env = vantrel::testing::TrustTestCA();
  const std::string domain = "127.0.0.1:" + std::to_string(vantrel::testing::ClosedPort());
  RegistryClient client = NewRegistryClient();

  TokenValidationResult base = client.ValidateToken(Context::Background(), domain, "", "", "t");
  EXPECT_EQ(base.URL, "https://" + domain + "/v2/");
  EXPECT_EQ(base.Status, 0);
  EXPECT_FALSE(base.Valid);
  EXPECT_EQ(base.Message, "Token validation failed with unexpected status 0");
  EXPECT_THAT(base.Error, StartsWith("failed to connect to https://" + domain + "/v2/: "));

  TokenValidationResult manifest = client.ValidateToken(Context::Background(), domain, "a", "", "t");
  EXPECT_EQ(manifest.URL, "https://" + domain + "/v2/a/manifests/latest");
  EXPECT_EQ(manifest.Status, 0);
  EXPECT_FALSE(manifest.Valid);
  EXPECT_EQ(manifest.Message, "Token validation failed: Get \"https://" + domain +
                                  "/v2/a/manifests/latest\": dial tcp " + domain +
                                  ": connect: connection refused");
  EXPECT_FALSE(manifest.AccessDenied);
  EXPECT_THAT(manifest.Error, StartsWith("failed to access manifest: Get "));
}

// A plain-HTTP server on 127.0.0.1 that answers every request with 401 and
// keeps the request heads it read.
class PlainHTTPServer {
 public:
  // fd_ and port_ are set before the thread starts, because serve() reads fd_ at once and base()
  // needs port_.
  PlainHTTPServer() {
    fd_ = vantrel::testing::BindLoopback(16, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is seen by serve() within one 50 ms accept poll, so join returns after that. The
  // listening socket is closed only after join, so serve() never polls a closed descriptor.
  ~PlainHTTPServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A copy is returned under the lock, since serve() appends from its own thread.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  // Handles one connection at a time. It reads until the blank line that ends the head, or until
  // 30 s of silence, end of stream or a read error, records what it read, answers 401 with a
  // Bearer challenge and closes. Bytes read after the head in the same read stay in the recorded
  // text.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop recheck stop_ even when no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 30000) <= 0) break;
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        heads_.push_back(head);
      }
      // Content-Length 0 and Connection: close give the client an empty body and no connection to
      // reuse.
      const std::string answer =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"https://auth.test/token\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, answer.data(), answer.size());
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it from another thread while serve() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards heads_, which serve() appends to and Heads() copies.
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Only a refusal (401 or 403 whose challenge names no error, or an
// insufficient scope) is access control; every other failed check says why.
TEST(ValidateTokenTest, RefusalsAndOtherFailures) {
  auto env = vantrel::testing::TrustTestCA();
  PlainHTTPServer plain;
  const std::string manifests = "/v2/team/app/manifests/";
  // Builds one Bearer WWW-Authenticate header with realm and service, with the given text appended
  // as further parameters; an empty string gives a challenge that names no error.
  auto challenge = [](const std::string& error) {
    return std::vector<std::pair<std::string, std::string>>{
        {"WWW-Authenticate", "Bearer realm=\"https://auth.test/token\",service=\"registry.test\"" + error}};
  };
  Script script;
  // "close" and "reset" end the connection without a response, so the status stays 0 and the
  // message carries the transport error after the URL.
  script[manifests + "closed"] = {200, {}, "", "close"};
  script[manifests + "reset"] = {200, {}, "", "reset"};
  script[manifests + "503"] = {503, {}, "", ""};
  script[manifests + "429"] = {429, {}, "", ""};
  // An invalid_token refusal with an error_description reports the description in parentheses, "
  // (expired)".
  script[manifests + "invalid"] = {401, challenge(",error=\"invalid_token\",error_description=\"expired\""),
                                   "", ""};
  script[manifests + "invalid403"] = {403, challenge(",error=\"invalid_token\""), "", ""};
  // An unquoted error token other than the two known ones is reported by name and counts as no
  // refusal.
  script[manifests + "badrequest"] = {401, challenge(",error=invalid_request"), "", ""};
  script[manifests + "scope"] = {401, challenge(",error=\"insufficient_scope\""), "", ""};
  // insufficient_scope on 403 is still denied, but its message is the unexpected-status one, as
  // its case expects.
  script[manifests + "scope403"] = {403, challenge(",error=\"insufficient_scope\""), "", ""};
  script[manifests + "noerror"] = {401, challenge(""), "", ""};
  script[manifests + "bare401"] = {401, {}, "", ""};
  // The redirect goes down to plain HTTP. The client follows it without the token, the plain
  // server's 401 becomes the status, and the message names the plain URL.
  script[manifests + "tohttp"] = {302, {{"Location", plain.base() + manifests + "tohttp"}}, "", ""};
  // The base also redirects to plain HTTP, so the empty-repository case goes there and the plain
  // server sees exactly two requests.
  script["/v2/"] = {301, {{"Location", plain.base() + "/v2/"}}, "", ""};
  // Another host: the token never reaches it, so its refusal says nothing
  // about the token (what it serves is judged in RedirectedChecks).
  Script other_script;
  other_script[manifests + "no"] = {401, {}, "", ""};
  HTTPSFixture other(other_script);
  const std::string other_base = "https://localhost:" + std::to_string(other.port());
  // The Location carries user:pw@ userinfo. The message names the target without it, as
  // other_base, which reaches the other fixture by the name localhost.
  script[manifests + "elsewhere-no"] = {
      307,
      {{"Location", "https://user:pw@localhost:" + std::to_string(other.port()) + manifests + "no"}},
      "",
      ""};
  // The same host on another port: another service, which never sees the token either.
  const std::string other_port = other.base();
  // other.base() is the registry's own host on the other fixture's port, which counts as another
  // service, so the token is dropped.
  script[manifests + "otherport-no"] = {302, {{"Location", other_port + manifests + "no"}}, "", ""};
  // The same host and port on another path keeps the token.
  script[manifests + "moved"] = {307, {{"Location", manifests + "here"}}, "", ""};
  script[manifests + "here"] = {200, {}, "{}", ""};
  HTTPSFixture server(script);

  const std::string denied =
      "Token validation failed: ORVEK permission denied. Please check if the user has sufficient permissions";
  const std::string invalid = "Token validation failed: the registry rejected the token as invalid";
  const std::string to_plain = "Token validation failed: the registry redirected the request to plain HTTP (";
  struct Case {
    std::string repository, tag;
    int status;
    bool denied;
    std::string message;  // whole, or the start when it ends in "(" or ": "
  };
  const std::vector<Case> cases = {
      {"team/app", "closed", 0, false,
       "Token validation failed: Get \"" + server.base() + manifests + "closed\": "},
      {"team/app", "reset", 0, false,
       "Token validation failed: Get \"" + server.base() + manifests + "reset\": "},
      {"team/app", "503", 503, false, "Token validation failed with unexpected status 503"},
      {"team/app", "429", 429, false, "Token validation failed with unexpected status 429"},
      {"team/app", "invalid", 401, false, invalid + " (expired)"},
      {"team/app", "invalid403", 403, false, invalid},
      {"team/app", "badrequest", 401, false,
       "Token validation failed: the registry rejected the request with error \"invalid_request\""},
      {"team/app", "scope", 401, true, denied + " for this repository"},
      {"team/app", "scope403", 403, true, "Token validation failed with unexpected status 403"},
      {"team/app", "noerror", 401, true, denied + " for this repository"},
      {"team/app", "bare401", 401, true, denied + " for this repository"},
      {"team/app", "tohttp", 401, false,
       to_plain + plain.base() + manifests + "tohttp) and the token was not sent"},
      {"", "", 401, false, to_plain + plain.base() + "/v2/) and the token was not sent"},
      {"team/app", "elsewhere-no", 401, false,
       "Token validation failed: the registry redirected the request to " + other_base + manifests +
           "no and the token was not sent"},
      {"team/app", "otherport-no", 401, false,
       "Token validation failed: the registry redirected the request to " + other_port + manifests +
           "no and the token was not sent"},
  };
  RegistryClient client = NewRegistryClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository + ":" + c.tag);
    TokenValidationResult r =
        client.ValidateToken(Context::Background(), server.host(), c.repository, c.tag, "tok");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_FALSE(r.Valid);
    EXPECT_EQ(r.AccessDenied, c.denied);
    // A case message ending in a space is a prefix that the transport error must extend, and Error
    // then begins "failed to access manifest: Get ". Any other message must match whole, with
    // Error empty.
    if (c.message.back() == ' ') {
      EXPECT_THAT(r.Message, StartsWith(c.message));
      EXPECT_GT(r.Message.size(), c.message.size());
      EXPECT_THAT(r.Error, StartsWith("failed to access manifest: Get "));
    } else {
      EXPECT_EQ(r.Message, c.message);
      EXPECT_EQ(r.Error, "");
    }
    // Only the permission refusal may read as one to the credential report.
    if (!c.denied) {
      EXPECT_THAT(r.Message, Not(HasSubstr("ORVEK permission")));
    }
    // Every redirected request here was refused or sent to plain HTTP, so no note is expected;
    // notes are covered in RedirectedChecks.
    EXPECT_EQ(r.RedirectNote, "");
  }
  // The token never went over plain HTTP, nor to the other host or port.
  const std::vector<std::string> heads = plain.Heads();
  // The plain server got exactly the tohttp and base requests. Raw heads keep header case, hence
  // "Authorization".
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) EXPECT_THAT(head, Not(HasSubstr("Authorization"))) << head;
  const std::vector<std::string> other_heads = other.RawHeads();
  // The other fixture got the elsewhere-no and otherport-no requests, neither carrying the token.
  ASSERT_EQ(other_heads.size(), 2u);
  for (const auto& head : other_heads) EXPECT_THAT(head, Not(HasSubstr("Authorization"))) << head;

  TokenValidationResult moved =
      client.ValidateToken(Context::Background(), server.host(), "team/app", "moved", "tok");
  EXPECT_TRUE(moved.Valid) << moved.Message;
  EXPECT_EQ(moved.Status, 200);
  bool token_followed = false;
  // token_followed takes its value from the last raw head naming the /here path, the request made
  // by the followed redirect.
  for (const auto& head : server.RawHeads()) {
    if (head.find(manifests + "here") != std::string::npos) {
      token_followed = head.find("Authorization: Bearer tok") != std::string::npos;
    }
  }
  EXPECT_TRUE(token_followed);
}

// A check that the registry redirects to another host or port, or down to
// plain HTTP, goes on without the token. The registry took the token and
// handed the request on, as registries hand manifests to storage hosts:
// what answers there decides, and the note says so. A refusal there was
// never shown the token: it fails the check, naming the redirect.
TEST(ValidateTokenTest, RedirectedChecks) {
  auto env = vantrel::testing::TrustTestCA();
  PlainHTTPServer plain;
  const std::string manifests = "/v2/team/app/manifests/";
  Script other_script;
  other_script[manifests + "ok"] = {200, {}, "{}", ""};
  other_script[manifests + "gone"] = {404, {}, "", ""};
  other_script[manifests + "busy"] = {503, {}, "", ""};
  other_script[manifests + "no"] = {401, {}, "", ""};
  other_script[manifests + "forbidden"] = {403, {}, "", ""};
  other_script["/v2/"] = {200, {}, "{}", ""};
  HTTPSFixture other(other_script);
  const std::string other_host = "https://localhost:" + std::to_string(other.port());
  const std::string other_port = other.base();
  Script script;
  // Builds a 307 pointing at where; a 307 keeps the method on the followed request.
  auto to = [](const std::string& where) {
    return vantrel::testing::ScriptedAnswer{307, {{"Location", where}}, "", ""};
  };
  for (const char* name : {"ok", "gone", "busy", "no", "forbidden"}) {
    script[manifests + name] = to(other_host + manifests + name);
  }
  script[manifests + "port-ok"] = to(other_port + manifests + "ok");
  script[manifests + "tohttp"] = to(plain.base() + manifests + "tohttp");
  script["/v2/"] = to(other_host + "/v2/");
  HTTPSFixture server(script);

  const std::string withheld = "Token validation failed: the registry redirected the request to ";
  const std::string note = "The registry redirected the request to ";
  struct Case {
    std::string repository, tag;
    int status;
    bool valid;
    std::string message, note;
  };
  // A redirect answered with 200 or 404 is judged as if the registry had answered, plus a note
  // naming the target and its answer; a 200 manifest reads "served the manifest". A 503 keeps its
  // note but fails. A 401, a 403 or plain HTTP fails as "token was not sent", with no note.
  const std::vector<Case> cases = {
      {"team/app", "ok", 200, true, "Token is valid and has appropriate permissions",
       note + other_host + manifests + "ok, which served the manifest without the token"},
      {"team/app", "port-ok", 200, true, "Token is valid and has appropriate permissions",
       note + other_port + manifests + "ok, which served the manifest without the token"},
      {"team/app", "gone", 404, true,
       "Manifest not found: the specified image or tag does not exist in this repository",
       note + other_host + manifests + "gone, which answered 404 without the token"},
      {"team/app", "busy", 503, false, "Token validation failed with unexpected status 503",
       note + other_host + manifests + "busy, which answered 503 without the token"},
      {"", "", 200, true, "Token is valid and has appropriate permissions",
       note + other_host + "/v2/, which answered 200 without the token"},
      {"team/app", "no", 401, false, withheld + other_host + manifests + "no and the token was not sent", ""},
      {"team/app", "forbidden", 403, false,
       withheld + other_host + manifests + "forbidden and the token was not sent", ""},
      {"team/app", "tohttp", 401, false,
       withheld + "plain HTTP (" + plain.base() + manifests + "tohttp) and the token was not sent", ""},
  };
  RegistryClient client = NewRegistryClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repository + ":" + c.tag);
    TokenValidationResult r =
        client.ValidateToken(Context::Background(), server.host(), c.repository, c.tag, "tok");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Valid, c.valid);
    EXPECT_FALSE(r.AccessDenied);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.RedirectNote, c.note);
    EXPECT_EQ(r.Error, "");
  }
  // The token reached neither the other host or port nor plain HTTP.
  for (const auto& head : other.RawHeads()) EXPECT_THAT(head, Not(HasSubstr("Authorization"))) << head;
  for (const auto& head : plain.Heads()) EXPECT_THAT(head, Not(HasSubstr("Authorization"))) << head;
  // Seven requests reached the other fixture: ok, port-ok, gone, busy, the base, no and forbidden.
  EXPECT_EQ(other.RawHeads().size(), 7u);
}

// ChallengeParam matches the name without regard to case and allows spaces around "=". It reads
// quoted values with backslash escapes, so a\"b yields a"b, and an unclosed quote runs to the end.
// It finds a parameter in any challenge of the string and returns nullopt when the name is absent.
TEST(ChallengeParamTest, Table) {
  struct Case {
    std::string challenge;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {R"(Bearer realm="r",error="invalid_token")", "invalid_token"},
      {R"(Bearer realm="r", ERROR = "insufficient_scope" ,scope="a")", "insufficient_scope"},
      {R"(Bearer error=invalid_request,realm="r")", "invalid_request"},
      {R"(Bearer realm="r,error=\"x\"",error_description="error=no")", std::nullopt},
      {R"(Bearer realm="r",error="a\"b")", "a\"b"},
      {R"(Bearer realm="r",error="unterminated)", "unterminated"},
      {R"(Basic realm="r", Bearer realm="s",error="invalid_token")", "invalid_token"},
      {"Bearer realm=\"r\"", std::nullopt},
      {"Bearer", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChallengeParam(c.challenge, "error"), c.error) << c.challenge;
}

// Values as the pull clients read them: an unquoted value is a token, and
// what follows a value up to the next comma is no parameter and starts no
// challenge; several fields, one a line, are each read on their own.
TEST(ChallengeReaderTest, TokensAndFields) {
  struct Case {
    std::string challenge;
    // realm and service come only from a Bearer challenge, while error may come from any
    // challenge.
    std::optional<std::string> realm, service, error;  // the Bearer challenge's; the error of any
    bool bearer;                                       // a Bearer challenge is offered
  };
  const std::string bearer = R"(Bearer realm="https://auth.test/t",service="s")";
  // An unquoted value stops at the first character a token cannot hold, so ":" cuts the first
  // realm to "https" and "/" cuts invalid_token/x. "Bearer" inside a Basic value offers no Bearer
  // challenge, and junk after a quoted value up to the next comma is skipped.
  const std::vector<Case> cases = {
      {"Bearer realm=https://auth.example/token,service=registry.example", "https", "registry.example",
       std::nullopt, true},
      {"Basic realm=https://a.test/Bearer/x", std::nullopt, std::nullopt, std::nullopt, false},
      {R"(Bearer realm="https://auth.test/t"x/y Basic, service="s")", "https://auth.test/t", "s",
       std::nullopt, true},
      {R"(Bearer error=invalid_token/x,realm="r")", "r", std::nullopt, "invalid_token", true},
      {"Basic realm=\"unclosed\n" + bearer, "https://auth.test/t", "s", std::nullopt, true},
      {"Basic realm=\"unclosed, \n" + bearer, "https://auth.test/t", "s", std::nullopt, true},
      {R"(Bearer realm="r",error="unclosed)"
       "\nBasic error=other",
       "r", std::nullopt, "unclosed", true},
      {"Basic realm=\"a\\\n" + bearer, "https://auth.test/t", "s", std::nullopt, true},
      // A field starts afresh: parameters that open it belong to no
      // challenge before it.
      {"Bearer realm=\"r\"\nservice=\"s\"", "r", std::nullopt, std::nullopt, true},
      {"Basic realm=\"b\"\n realm=\"r\"", std::nullopt, std::nullopt, std::nullopt, false},
  };
  // Each newline starts a new field. An open quote or a trailing backslash ends with its line, so
  // the next line's Bearer challenge is still read. The first error found is the one returned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    EXPECT_EQ(BearerParam(c.challenge, "realm"), c.realm);
    EXPECT_EQ(BearerParam(c.challenge, "service"), c.service);
    EXPECT_EQ(ChallengeParam(c.challenge, "error"), c.error);
    EXPECT_EQ(OffersBearer(c.challenge), c.bearer);
  }
}

}  // namespace
}  // namespace vantrel::actions

namespace vantrel::actions {
namespace {

// Registry checks share the process's connections; each probe opens its own.
TEST(RegistryClientTest, ConnectionsReusedAcrossClients) {
  // Two separate clients make one request each. The same client port in both log entries shows
  // that the underlying connection was shared. The non-empty check keeps two missing ports from
  // comparing equal.
  auto env = vantrel::testing::TrustTestCA();
  HTTPSFixture server;
  NewRegistryClient().CheckV2Endpoint(Context::Background(), server.host());
  NewRegistryClient().ValidateToken(Context::Background(), server.host(), "", "", "good");
  auto log = server.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(vantrel::testing::ClientPort(log[0]).empty());
  EXPECT_EQ(vantrel::testing::ClientPort(log[0]), vantrel::testing::ClientPort(log[1]));
}

}  // namespace
}  // namespace vantrel::actions
