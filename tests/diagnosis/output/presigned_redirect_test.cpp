// A registry (or token service) that hands the request on to a pre-signed
// URL of a storage host, whose query is the credential: the token step runs
// against loopback peers, and its findings go to the console and to a log
// file. Whatever the storage host answers, and however the redirect fails,
// no part of the query or fragment is shown: not on the console, not in the
// log, not in an error or any other text the step writes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "diagnosis/builtin/auth_plugin.h"
#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/output/printer.h"
#include "diagnosis/output/reporter.h"
#include "support/files.h"
#include "support/https_fixture.h"

namespace vantrel::output {
namespace {

using vantrel::testing::HTTPSFixture;
using vantrel::testing::Script;
using vantrel::testing::ScriptedAnswer;

// What a storage host's pre-signed URL carries after its path.
const char kSigned[] =
    "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDPRESIGNED%2F20250101%2Fus-east-1"
    "&X-Amz-Security-Token=SESSIONSECRET&X-Amz-Signature=SIGNATURESECRET&sig=SIGVALUE#FRAGMENTSECRET";
const std::vector<std::string> kSecrets = {"X-Amz",    "AKIDPRESIGNED", "SESSIONSECRET", "SIGNATURESECRET",
                                           "SIGVALUE", "sig=",          "FRAGMENTSECRET"};

ScriptedAnswer redirectTo(const std::string& where) {
  return ScriptedAnswer{307, {{"Location", where}}, "", ""};
}

// Every text the step wrote, each on a line of its own.
std::string outputTexts(const core::ExecutionResult& r) {
  std::string texts = r.Error + "\n";
  if (!r.Outputs) return texts;
  for (const auto& [key, value] : *r.Outputs) {
    if (const std::string* text = value.AsText()) texts += key + ": " + *text + "\n";
  }
  return texts;
}

TEST(PresignedRedirect, NoPartOfTheQueryIsShown) {
  auto env = vantrel::testing::TrustTestCA();
  Script storage_script;
  storage_script["/blobs/ok"] = {200, {}, "{}", ""};
  storage_script["/blobs/no"] = {403, {}, "", ""};
  HTTPSFixture storage(storage_script);
  // Another host than the registry's: the token stays behind.
  const std::string storage_base = "https://localhost:" + std::to_string(storage.port());
  const std::string closed = "https://localhost:" + std::to_string(vantrel::testing::ClosedPort());
  const std::string manifests = "/v2/a/b/manifests/";
  Script script;
  script[manifests + "served"] = redirectTo(storage_base + "/blobs/ok" + kSigned);
  script[manifests + "refused"] = redirectTo(storage_base + "/blobs/no" + kSigned);
  script[manifests + "unreachable"] = redirectTo(closed + "/blobs/x" + kSigned);
  script[manifests + "loop"] = redirectTo("{BASE}" + manifests + "loop" + kSigned);
  script[manifests + "unparsable"] = redirectTo(std::string("https://[bad/blobs/x") + kSigned);
  script["/token/presigned"] = redirectTo(storage_base + "/blobs/token" + kSigned);
  HTTPSFixture server(script);

  builtin::AuthProbes probes = builtin::DefaultAuthProbes();
  probes.DigDomain = [](const std::string&) { return actions::DigResult(); };
  probes.GetActualIP = [](const std::string&) {
    return std::make_tuple(std::string(), std::string(), core::Error::New("no address"));
  };
  struct Case {
    std::string tag;
    std::string realm_path;
    std::string shown;  // what the findings say of the redirect
  };
  const std::vector<Case> cases = {
      {"served", "/token/token",
       "The registry redirected the request to " + storage_base +
           "/blobs/ok, which served the manifest without the token"},
      {"refused", "/token/token",
       "the registry redirected the request to " + storage_base + "/blobs/no and the token was not sent"},
      {"unreachable", "/token/token", "Get \"" + closed + "/blobs/x\": dial tcp "},
      {"loop", "/token/token", "Get \"" + server.base() + manifests + "loop\": stopped after 10 redirects"},
      {"unparsable", "/token/token", "failed to parse Location header \"https://[bad/blobs/x\""},
      {"served", "/token/presigned",
       "the token service redirected the request to " + storage_base +
           "/blobs/token and the credentials were not sent"},
  };
  const vantrel::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.realm_path);
    core::ValueMap in = {
        {"domain", server.host()},
        {"www_auth", "Bearer realm=\"" + server.base() + c.realm_path + "\",service=\"Fixture\""},
        {"image_path", "a/b"},
        {"tag", c.tag},
        {"username", "alice"},
        {"password", "s3cret"},
    };
    std::ostringstream console;
    core::ScopedStdio io(&console, &console);
    core::ExecutionContext ctx = core::NewExecutionContext();
    ctx.Confirm = [](const std::string&, const std::string&, const core::ConfirmDetails&) {
      return std::make_pair(true, std::string());
    };
    auto step = builtin::AuthPlugin(probes).Execute(in, ctx).first;
    core::DiagnosticReport report;
    report.Mode = "full";
    core::PluginResult result;
    result.PluginName = step->PluginName;
    result.Success = step->Success;
    result.Error = step->Error;
    result.Data = core::Value(step->Outputs.value_or(core::ValueMap()));
    report.Results.push_back(result);
    PrintReport(&report, server.host());
    const std::string log_path = dir.path() + "/" + c.tag + ".log";
    auto [log, open_err] = NewFileReporter(log_path);
    ASSERT_FALSE(open_err) << open_err.Message();
    log->Report(report, server.host());
    ASSERT_FALSE(log->Close());

    const std::string texts = outputTexts(*step);
    const std::string log_text = vantrel::testing::ReadFile(log_path);
    EXPECT_NE((console.str() + log_text + texts).find(c.shown), std::string::npos)
        << console.str() << log_text << texts;
    for (const std::string& secret : kSecrets) {
      EXPECT_EQ(console.str().find(secret), std::string::npos) << secret << "\n" << console.str();
      EXPECT_EQ(log_text.find(secret), std::string::npos) << secret << "\n" << log_text;
      EXPECT_EQ(texts.find(secret), std::string::npos) << secret << "\n" << texts;
    }
  }
  // The pre-signed URLs were asked for whole, query included.
  std::string storage_paths;
  for (const auto& line : storage.Log()) storage_paths += line;
  EXPECT_NE(storage_paths.find("/blobs/ok?X-Amz-Algorithm="), std::string::npos) << storage_paths;
}

}  // namespace
}  // namespace vantrel::output
