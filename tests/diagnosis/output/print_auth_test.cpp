/*
 * Checks how printAuthResult turns an authentication step's outputs map into tree-shaped console
 * lines. Each test builds a map of output keys, renders it through a PluginResult with standard
 * output captured, and compares the whole text, so every prefix, space and newline counts. The
 * cases fix which keys open which block, how values of an unexpected kind read, the order the
 * blocks print in, and how a failed check's message is classed as a 401, a 404 or a plain error.
 * Tables of cases go through runCases, which tags each failure with the case's name.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "diagnosis/core/interface.h"
#include "diagnosis/core/stdio_testing.h"
#include "diagnosis/output/findings.h"

namespace vantrel::output {
namespace {

// Only Data differs between calls; the plugin name stays fixed, so any difference in the printed
// text comes from the map alone.
std::string render(const core::Value& data) {
  std::ostringstream out;
  // The redirection lasts until io is destroyed at return, so everything printAuthResult writes to
  // standard output lands in out; only the first stream is given here, the second is passed as
  // null.
  core::ScopedStdio io(&out, nullptr);
  core::PluginResult result;
  result.PluginName = "auth-flow";
  result.Data = data;
  printAuthResult(result);
  return out.str();
}

// Lets the case tables hand over a plain map, which is wrapped as a map Value, the one kind of
// Data that prints anything.
std::string render(const core::ValueMap& m) { return render(core::Value(m)); }

// Holds "ORVEK permission denied" in exactly this case; the credential tests show that the
// lower-case form of the same words is not classed as a 401.
const char kUnauthorizedMessage[] =
    "Token validation failed: ORVEK permission denied. Please check if the user has sufficient "
    "permissions for this repository";
// On an accepted token this text prints as a plain verdict, never as a 404, since the 404 classing
// only applies to failed checks.
const char kNotFoundMessage[] =
    "Manifest not found: the specified image or tag does not exist in this repository";

// Null, text and list Data all print nothing at all, not even the realm line that an empty map
// still gets.
TEST(PrintAuthResult, NothingWithoutAnOutputsMap) {
  EXPECT_EQ(render(core::Value()), "");
  EXPECT_EQ(render(core::Value("realm_domain")), "");
  EXPECT_EQ(render(core::Value(core::TextList{"auth.test"})), "");
}

// want is a raw pointer, so a table built from std::string expectations must point into strings
// that outlive the table and are not changed after it is built, as in the tests below that pass
// c_str() of locals.
struct Case {
  const char* name;
  core::ValueMap data;
  const char* want;
};

// Walks the half-open range [begin, end); a failing case keeps going and names itself, so one run
// shows every mismatch.
void runCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(render(c->data), c->want) << c->name;
}

// The realm line is printed for any map, with the blank after the colon kept when realm_domain is
// absent or not text. The address lines appear only when realm_actual_ip is a non-empty text; an
// absent match flag reads as a match, and a mismatch lists realm_ips in the order given,
// space-separated inside brackets, so an empty list prints as [].
TEST(PrintAuthResult, RealmAndAddressBlocks) {
  const Case cases[] = {
      {"empty map keeps the blank after the colon", {}, "├─ Realm Domain: \n"},
      {"realm only", {{"realm_domain", "auth.test"}}, "├─ Realm Domain: auth.test\n"},
      {"realm of another kind reads as empty", {{"realm_domain", 5}}, "├─ Realm Domain: \n"},
      {"address with a match",
       {{"realm_domain", "auth.test"},
        {"realm_ips", core::TextList{"10.0.0.5"}},
        {"realm_actual_ip", "10.0.0.5"},
        {"realm_actual_ip_type", "IPv4"},
        {"realm_ip_match", true}},
       "├─ Realm Domain: auth.test\n"
       "│  ├─ Actual IP: 10.0.0.5 (IPv4)\n"
       "│  └─ [OK] IP Match\n"},
      {"address without a match flag counts as a match",
       {{"realm_domain", "auth.test"}, {"realm_actual_ip", "fd00::5"}, {"realm_actual_ip_type", "IPv6"}},
       "├─ Realm Domain: auth.test\n"
       "│  ├─ Actual IP: fd00::5 (IPv6)\n"
       "│  └─ [OK] IP Match\n"},
      {"mismatch lists every DNS answer, IPv4 first",
       {{"realm_domain", "auth.test"},
        {"realm_ips", core::TextList{"10.0.0.5", "10.0.0.6", "fd00::5"}},
        {"realm_actual_ip", "127.0.0.9"},
        {"realm_actual_ip_type", "IPv4"},
        {"realm_ip_match", false}},
       "├─ Realm Domain: auth.test\n"
       "│  ├─ Actual IP: 127.0.0.9 (IPv4)\n"
       "│  └─ [WARN] DNS MISMATCH: DNS resolved IPs: [10.0.0.5 10.0.0.6 fd00::5], but connected to: "
       "127.0.0.9 (IPv4)\n"},
      {"mismatch with no DNS answers",
       {{"realm_domain", "auth.test"},
        {"realm_ips", core::TextList{}},
        {"realm_actual_ip", "127.0.0.9"},
        {"realm_actual_ip_type", "IPv4"},
        {"realm_ip_match", false}},
       "├─ Realm Domain: auth.test\n"
       "│  ├─ Actual IP: 127.0.0.9 (IPv4)\n"
       "│  └─ [WARN] DNS MISMATCH: DNS resolved IPs: [], but connected to: 127.0.0.9 (IPv4)\n"},
      {"no address: neither line, whatever the match flag says",
       {{"realm_domain", "auth.test"}, {"realm_ip_match", false}, {"realm_actual_ip", ""}},
       "├─ Realm Domain: auth.test\n"},
  };
  // Runs the whole table even when an early case fails.
  runCases(std::begin(cases), std::end(cases));
}

// The token request block needs a status that reads as a positive number: 200 and 200.0 both print
// "200 OK", while an absent status, -1, 0 and the text "200" (which reads as 0) print nothing, and
// at 0 the URL and error are hidden even when present. A 401 with no error text prints the status
// and URL lines but no closing line.
TEST(PrintAuthResult, TokenRequestBlock) {
  // Every expectation starts with the realm line, so the realm is fixed here and only the token
  // keys change.
  const core::ValueMap base = {{"realm_domain", "auth.test"}};
  // Copies base and then writes each extra key over it, so an extra key with the same name as a
  // base key replaces it.
  auto with = [&](core::ValueMap extra) {
    core::ValueMap m = base;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  // The query is printed verbatim in the URL line; nothing in this block strips it.
  const char* url = "https://auth.test/token?service=reg&scope=repository:app:pull";
  // With status 200, the closing line is "[OK] Token retrieved" unless an error text is present,
  // in which case the error takes its place; a push-refused text adds a WARN line between the URL
  // and that closing line.
  const Case cases[] = {
      {"status 200 without error", with({{"token_request_status", 200}, {"token_request_url", url}}),
       "├─ Realm Domain: auth.test\n"
       "├─ Token Request: [OK] 200 OK\n"
       "│  ├─ URL: https://auth.test/token?service=reg&scope=repository:app:pull\n"
       "│  └─ [OK] Token retrieved\n"},
      {"status 200 held as a floating-point number", with({{"token_request_status", 200.0}}),
       "├─ Realm Domain: auth.test\n"
       "├─ Token Request: [OK] 200 OK\n"
       "│  └─ [OK] Token retrieved\n"},
      {"status 200 with an error text ends with the error",
       with({{"token_request_status", 200},
             {"token_request_url", url},
             {"token_request_error", "no credentials provided and anonymous token not obtained"}}),
       "├─ Realm Domain: auth.test\n"
       "├─ Token Request: [OK] 200 OK\n"
       "│  ├─ URL: https://auth.test/token?service=reg&scope=repository:app:pull\n"
       "│  └─ [ERROR] no credentials provided and anonymous token not obtained\n"},
      {"status 401 without error: status and URL only",
       with({{"token_request_status", 401}, {"token_request_url", url}}),
       "├─ Realm Domain: auth.test\n"
       "├─ Token Request: [WARN] 401 Unauthorized\n"
       "│  ├─ URL: https://auth.test/token?service=reg&scope=repository:app:pull\n"},
      {"status 0 hides URL and error (declined credentials)",
       with({{"token_request_status", 0},
             {"token_request_url", url},
             {"token_request_error", "user declined credential authentication"}}),
       "├─ Realm Domain: auth.test\n"},
      {"push refused, pull granted: said before the token line",
       with({{"token_request_status", 200},
             {"token_request_url", url},
             {"token_request_push_refused",
              "the token service refused the scope \"repository:app:pull,push\" with status 401 and granted "
              "\"repository:app:pull\""}}),
       "├─ Realm Domain: auth.test\n"
       "├─ Token Request: [OK] 200 OK\n"
       "│  ├─ URL: https://auth.test/token?service=reg&scope=repository:app:pull\n"
       "│  ├─ [WARN] Push refused: the token service refused the scope \"repository:app:pull,push\" with "
       "status 401 and granted \"repository:app:pull\"\n"
       "│  └─ [OK] Token retrieved\n"},
      {"status absent", with({{"token_request_error", "boom"}}), "├─ Realm Domain: auth.test\n"},
      {"negative status", with({{"token_request_status", -1}}), "├─ Realm Domain: auth.test\n"},
      {"status held as text reads as 0", with({{"token_request_status", "200"}}),
       "├─ Realm Domain: auth.test\n"},
  };
  runCases(std::begin(cases), std::end(cases));
}

// The anonymous block appears only when its message is non-empty or anonymous_token_error is set.
// An accepted anonymous token always prints the message as WARN plus the ALERT, even when the
// message says the manifest was not found. For a failed check, access_denied true gives the
// access-control OK line and false gives the message as ERROR; with the flag absent, the
// permission-denied message still reads as access control while the token-not-sent message prints
// as ERROR. A newline inside a message is printed as the two characters backslash and n, keeping
// each finding on one line.
TEST(PrintAuthResult, AnonymousValidationBlock) {
  const Case cases[] = {
      {"accepted anonymous token raises the alert",
       {{"anonymous_token_validation_success", true},
        {"anonymous_token_validation_message", "Token is valid and has appropriate permissions"}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [WARN] Token is valid and has appropriate permissions\n"
       "│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. Security risk "
       "detected!\n"},
      {"missing manifest still counts as anonymous access",
       {{"anonymous_token_validation_success", true},
        {"anonymous_token_validation_message", kNotFoundMessage}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [WARN] Manifest not found: the specified image or tag does not exist in this repository\n"
       "│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. Security risk "
       "detected!\n"},
      {"refused anonymous token: the message is not shown",
       {{"anonymous_token_validation_success", false},
        {"anonymous_token_validation_message", kUnauthorizedMessage}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [OK] Authentication required - registry has proper access control\n"},
      {"empty message: no block whatever the verdict",
       {{"anonymous_token_validation_success", true}, {"anonymous_token_validation_message", ""}},
       "├─ Realm Domain: \n"},
      {"token that could not be sent: the registry was not asked, no verdict on it",
       {{"anonymous_token_validation_success", false},
        {"anonymous_token_validation_message",
         "Token validation failed: the token was not sent: the value of header \"Authorization\" holds a "
         "CR, LF or NUL character"}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [ERROR] Token validation failed: the token was not sent: the value of header "
       "\"Authorization\" holds a CR, LF or NUL character\n"},
      // Only a refusal is access control: any other failed check says why.
      {"refusal marked as such",
       {{"anonymous_token_validation_success", false},
        {"anonymous_token_validation_message", kUnauthorizedMessage},
        {"anonymous_token_access_denied", true}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [OK] Authentication required - registry has proper access control\n"},
      {"unexpected status",
       {{"anonymous_token_validation_success", false},
        {"anonymous_token_validation_message", "Token validation failed with unexpected status 503"},
        {"anonymous_token_access_denied", false}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [ERROR] Token validation failed with unexpected status 503\n"},
      {"check without an answer, server text on one line",
       {{"anonymous_token_validation_success", false},
        {"anonymous_token_validation_message",
         "Token validation failed: Get \"https://registry.test/v2/a\n/manifests/latest\": EOF"},
        {"anonymous_token_access_denied", false}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [ERROR] Token validation failed: Get \"https://registry.test/v2/a\\n/manifests/latest\": "
       "EOF\n"},
      // With credentials given, an anonymous token that could not be had
      // is named in this block, not as the step's error.
      {"anonymous token not had, credentials given",
       {{"anonymous_token_error",
         "anonymous token request failed: token request failed with status 503: busy"},
        {"token_validation_success", true},
        {"token_validation_message", kNotFoundMessage}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [ERROR] anonymous token request failed: token request failed with status 503: busy\n"
       "├─ Token Validation:\n"
       "│  └─ [OK] Manifest not found: the specified image or tag does not exist in this repository\n"},
      {"an accepted token is never a refusal",
       {{"anonymous_token_validation_success", true},
        {"anonymous_token_validation_message", "Token is valid and has appropriate permissions"},
        {"anonymous_token_access_denied", false}},
       "├─ Realm Domain: \n"
       "├─ Anonymous Token Validation:\n"
       "│  └─ [WARN] Token is valid and has appropriate permissions\n"
       "│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. Security risk "
       "detected!\n"},
  };
  // Runs every anonymous-block case in table order.
  runCases(std::begin(cases), std::end(cases));
}

// A failed check whose message holds "401" or the exact "ORVEK permission denied" gets the 401
// prefix and alert; otherwise "404", "not found" or "Not Found" gets the 404 prefix and alert;
// "NOT FOUND" and "Not found" match neither, so matching is case-sensitive. 401 is tested first:
// "got 401, image not found" ends as a 401. An accepted token prints its message as OK whatever it
// holds. With access_denied false no class is applied: the port 40104 in that case's message
// contains both "401" and "404", yet it prints as a plain ERROR.
TEST(PrintAuthResult, CredentialValidationBlock) {
  // Builds a failed check with no access_denied key, so these cases exercise the classing that
  // goes by the message text alone.
  auto failed = [](const char* message) {
    return core::ValueMap{{"token_validation_success", false}, {"token_validation_message", message}};
  };
  // The realm line always comes first, then the block title, so each expectation only differs
  // after this prefix.
  const std::string head = "├─ Realm Domain: \n├─ Token Validation:\n";
  const std::string alert401 =
      "│  └─ [ALERT] Authentication failed (401), check ORVEK policy for pull/push access\n";
  const std::string alert404 = "│  └─ [ALERT] Image or tag does not exist in this repository\n";
  // A local table type with std::string expectations, because these are built by concatenation and
  // a const char* into a temporary would dangle.
  struct StrCase {
    const char* name;
    core::ValueMap data;
    std::string want;
  } cases[] = {
      {"accepted token",
       {{"token_validation_success", true},
        {"token_validation_message", "Token is valid and has appropriate permissions"}},
       head + "│  └─ [OK] Token is valid and has appropriate permissions\n"},
      {"accepted token whose message holds 401 and 404",
       {{"token_validation_success", true}, {"token_validation_message", "401 then 404"}},
       head + "│  └─ [OK] 401 then 404\n"},
      {"accepted with a missing manifest",
       {{"token_validation_success", true}, {"token_validation_message", kNotFoundMessage}},
       head + "│  └─ [OK] " + kNotFoundMessage + "\n"},
      {"permission refusal", failed(kUnauthorizedMessage),
       head + "│  └─ [ERROR] 401 Unauthorized - " + kUnauthorizedMessage + "\n" + alert401},
      {"401 wins over not found", failed("got 401, image not found"),
       head + "│  └─ [ERROR] 401 Unauthorized - got 401, image not found\n" + alert401},
      {"404", failed("status 404"), head + "│  └─ [ERROR] 404 Not Found - status 404\n" + alert404},
      {"lower-case not found", failed("blob not found"),
       head + "│  └─ [ERROR] 404 Not Found - blob not found\n" + alert404},
      {"title-case Not Found", failed("Blob Not Found"),
       head + "│  └─ [ERROR] 404 Not Found - Blob Not Found\n" + alert404},
      {"capitals only: plain error", failed("NOT FOUND"), head + "│  └─ [ERROR] NOT FOUND\n"},
      {"capital then lower case: plain error", failed("Not found"), head + "│  └─ [ERROR] Not found\n"},
      {"lower-case permission: plain error", failed("orvek permission denied"),
       head + "│  └─ [ERROR] orvek permission denied\n"},
      {"other refusal", failed("Token validation failed with unexpected status 403"),
       head + "│  └─ [ERROR] Token validation failed with unexpected status 403\n"},
      {"refusal marked as such keeps the classification",
       {{"token_validation_success", false},
        {"token_validation_message", kUnauthorizedMessage},
        {"token_access_denied", true}},
       head + "│  └─ [ERROR] 401 Unauthorized - " + kUnauthorizedMessage + "\n" + alert401},
      {"not a refusal: a 401 or 404 in its text blames nothing",
       {{"token_validation_success", false},
        {"token_validation_message",
         "Token validation failed: the registry redirected the request to plain HTTP "
         "(http://127.0.0.1:40104/v2/a/manifests/latest) and the token was not sent"},
        {"token_access_denied", false}},
       head + "│  └─ [ERROR] Token validation failed: the registry redirected the request to plain HTTP "
              "(http://127.0.0.1:40104/v2/a/manifests/latest) and the token was not sent\n"},
      {"empty message: no block",
       {{"token_validation_success", false}, {"token_validation_message", ""}},
       "├─ Realm Domain: \n"},
  };
  // Compares each rendered case against its concatenated expectation.
  for (const auto& c : cases) EXPECT_EQ(render(c.data), c.want) << c.name;
}

// A registry that asks for no token: no token service to show, and the
// manifest check without a token in place of the token checks.
TEST(PrintAuthResult, RegistryThatAsksForNoToken) {
  // With token_not_required set, this line is printed in place of the realm line, even though
  // realm_domain is present as an empty text.
  const char kAsksNone[] = "├─ [OK] The registry asks for no token (no WWW-Authenticate challenge)\n";
  const char kURL[] = "https://registry.test/v2/team/app/manifests/1.0";
  // Every check map carries the same URL, so the URL line is common to all expected blocks and
  // only the verdict lines differ.
  auto checked = [&](bool success, const char* message, bool denied) {
    return core::ValueMap{{"token_not_required", true},        {"realm_domain", ""},
                          {"manifest_check_url", kURL},        {"manifest_check_success", success},
                          {"manifest_check_message", message}, {"manifest_check_access_denied", denied}};
  };
  // The URL line uses the branching prefix because at least one verdict line always follows it in
  // these cases.
  const std::string block =
      std::string(kAsksNone) + "├─ Manifest Access Without Token:\n│  ├─ URL: " + kURL + "\n";
  const std::string served = block +
                             "│  └─ [WARN] Manifest is accessible without a token\n"
                             "│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. "
                             "Security risk detected!\n";
  const std::string refused =
      block + "│  └─ [OK] Authentication required - registry has proper access control\n";
  const std::string broken = block + "│  └─ [ERROR] Manifest check failed with unexpected status 500\n";
  // Same refusal as the "manifest refused" case, but the step also carries an error; the verdict
  // then turns into an ERROR that shows manifest_check_message, and the longer text in the error
  // key is not printed.
  core::ValueMap refused_failing =
      checked(false, "Manifest access without a token refused with status 401", true);
  refused_failing["error"] =
      "Manifest access without a token refused with status 401 (the registry sent no challenge)";
  const std::string refused_error =
      block + "│  └─ [ERROR] Manifest access without a token refused with status 401\n";
  // The c_str() pointers stay valid because the strings they come from are declared above and not
  // touched after this table is built.
  const Case cases[] = {
      {"no image: the one line", {{"token_not_required", true}, {"realm_domain", ""}}, kAsksNone},
      {"manifest served", checked(true, "Manifest is accessible without a token", false), served.c_str()},
      {"manifest refused", checked(false, "Manifest access without a token refused with status 401", true),
       refused.c_str()},
      {"manifest check failed", checked(false, "Manifest check failed with unexpected status 500", false),
       broken.c_str()},
      {"refusal that failed the step (credentials given) is no access control verdict", refused_failing,
       refused_error.c_str()},
  };
  // Runs all five no-token cases, from the bare line to the failed step.
  runCases(std::begin(cases), std::end(cases));
}

// A token check that the registry redirected elsewhere, where the answer
// still decided: the block says how it was answered before its verdict.
TEST(PrintAuthResult, RedirectedTokenChecks) {
  // The note prints as an INFO line between the block title and its verdict, for the credential
  // block and the anonymous block alike.
  const char kNote[] =
      "The registry redirected the request to https://cdn.test/m/1, which served the manifest without the "
      "token";
  // Prefixed like the URL line, as a branch and not the last line of the block.
  const std::string note_line = std::string("│  ├─ [INFO] ") + kNote + "\n";
  // A redirect that withheld the token carries no redirect key; only its message says what
  // happened, and with access_denied false it prints as a plain ERROR although the check failed.
  const std::string withheld =
      "Token validation failed: the registry redirected the request to https://cdn.test/m/1 and the token "
      "was "
      "not sent";
  const std::string valid = "Token is valid and has appropriate permissions";
  // The table's want fields are left empty; the real expectations sit in the parallel array below
  // because they are built as std::string.
  const Case cases[] = {
      {"credential token served elsewhere",
       {{"token_validation_success", true},
        {"token_validation_message", valid},
        {"token_access_denied", false},
        {"token_validation_redirect", kNote}},
       ""},
      {"anonymous token served elsewhere",
       {{"anonymous_token_validation_success", true},
        {"anonymous_token_validation_message", valid},
        {"anonymous_token_access_denied", false},
        {"anonymous_token_validation_redirect", kNote}},
       ""},
      {"refused elsewhere: no note, the message names the redirect",
       {{"token_validation_success", false},
        {"token_validation_message", withheld},
        {"token_access_denied", false}},
       ""},
  };
  // Matched to cases by index: entry i is the expected text for cases[i], and both arrays hold
  // three entries.
  const std::string want[] = {
      "├─ Realm Domain: \n├─ Token Validation:\n" + note_line + "│  └─ [OK] " + valid + "\n",
      "├─ Realm Domain: \n├─ Anonymous Token Validation:\n" + note_line + "│  └─ [WARN] " + valid +
          "\n│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. Security risk "
          "detected!\n",
      "├─ Realm Domain: \n├─ Token Validation:\n│  └─ [ERROR] " + withheld + "\n",
  };
  // Pairs each case with its expectation by position rather than through runCases.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(render(cases[i].data), want[i]) << cases[i].name;
}

// /v2/ asked for no token, but the manifest did: the findings name that
// shape and the challenge, then the token flow that followed it.
TEST(PrintAuthResult, ChallengeOnlyFromTheManifest) {
  // manifest_challenge ends in a newline, which the INFO line prints escaped; the 401 in that line
  // comes from manifest_check_status. The manifest check keys here produce no manifest access
  // block; after the INFO line come the realm and token request blocks, and this 401 request,
  // having an error text, prints URL and error as well.
  core::ValueMap m = {
      {"manifest_challenge", "Bearer realm=\"https://auth.test/token\",service=\"reg\"\n"},
      {"manifest_check_status", 401},
      {"manifest_check_success", false},
      {"manifest_check_access_denied", true},
      {"manifest_check_message", "Manifest access without a token refused with status 401"},
      {"realm_domain", "auth.test"},
      {"token_request_status", 401},
      {"token_request_url", "https://auth.test/token?service=reg&scope=repository:app:pull"},
      {"token_request_error", "no credentials provided and anonymous token not obtained"},
  };
  const std::string got = render(m);
  EXPECT_EQ(got,
            "├─ [INFO] /v2/ asks for no token, but the manifest does: it answered 401 with the challenge "
            "Bearer realm=\"https://auth.test/token\",service=\"reg\"\\n\n"
            "├─ Realm Domain: auth.test\n"
            "├─ Token Request: [WARN] 401 Unauthorized\n"
            "│  ├─ URL: https://auth.test/token?service=reg&scope=repository:app:pull\n"
            "│  └─ [ERROR] no credentials provided and anonymous token not obtained\n");
  // The no-challenge wording of a registry that asks for no token must not appear, since the
  // manifest did send a challenge.
  EXPECT_EQ(got.find("no challenge"), std::string::npos);
}

// A registry whose login is HTTP Basic: the findings say that it has no
// token service, as information, and show the requests to the registry in
// place of the token checks. A refusal of the request without credentials
// is access control when the credentials were checked after it, and the
// failure otherwise.
TEST(PrintAuthResult, BasicRegistry) {
  // With basic_auth set, this line replaces the realm line, the anonymous keys print under "Access
  // Without Credentials" with basic_check_url as their URL, and the credential keys print under
  // "Access With Credentials".
  const char kInfo[] = "├─ [INFO] The registry uses HTTP Basic authentication and has no token service\n";
  const char kURL[] = "https://registry.test/v2/team/app/manifests/1.0";
  const char kRefused[] = "Access without credentials refused with status 401";
  const char kValid[] = "Credentials are valid and have appropriate permissions";
  // Each map starts as an anonymous check only; the credential keys are added by the lambda below
  // when a case needs them.
  auto data = [&](bool anonymous_ok, const char* anonymous, bool denied) {
    return core::ValueMap{{"basic_auth", true},
                          {"realm_domain", ""},
                          {"basic_check_url", kURL},
                          {"anonymous_token_validation_success", anonymous_ok},
                          {"anonymous_token_validation_message", anonymous},
                          {"anonymous_token_access_denied", denied}};
  };
  // Takes the map by value and returns the changed copy, so the same data(...) result can be
  // extended differently in each case.
  auto with = [](core::ValueMap m, bool ok, const std::string& message, bool denied) {
    m["token_validation_success"] = ok;
    m["token_validation_message"] = message;
    m["token_access_denied"] = denied;
    return m;
  };
  const std::string anonymous_block =
      std::string(kInfo) + "├─ Access Without Credentials:\n│  ├─ URL: " + kURL + "\n";
  const std::string access_control =
      anonymous_block + "│  └─ [OK] Authentication required - registry has proper access control\n";
  // Anonymous refusal marked denied, then valid credentials, plus a redirect note that should land
  // inside the credentials block.
  core::ValueMap redirected = with(data(false, kRefused, true), true, kValid, false);
  redirected["token_validation_redirect"] =
      "The registry redirected the request to https://cdn.test/m, which served the manifest without the "
      "credentials";
  // Expected texts in the order of the cases below, which point into these strings through
  // c_str(). The second entry shows that a denied refusal with no credential check after it prints
  // as an ERROR, not as access control.
  const std::string want[] = {
      anonymous_block +
          "│  └─ [WARN] Manifest is accessible without credentials\n"
          "│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. Security "
          "risk detected!\n",
      anonymous_block + "│  └─ [ERROR] " + kRefused + "\n",
      access_control + "├─ Access With Credentials:\n│  └─ [OK] " + kValid + "\n",
      access_control +
          "├─ Access With Credentials:\n"
          "│  └─ [ERROR] 401 Unauthorized - Access with the credentials refused with status 401\n"
          "│  └─ [ALERT] Authentication failed (401), check ORVEK policy for pull/push access\n",
      access_control +
          "├─ Access With Credentials:\n"
          "│  ├─ [INFO] The registry redirected the request to https://cdn.test/m, which served "
          "the manifest without the credentials\n"
          "│  └─ [OK] " +
          kValid + "\n",
  };
  // Each case's want points into the want array above, which stays unchanged while runCases reads
  // it.
  const Case cases[] = {
      {"served without credentials", data(true, "Manifest is accessible without credentials", false),
       want[0].c_str()},
      {"refused, nothing else checked: the failure", data(false, kRefused, true), want[1].c_str()},
      {"refused, credentials valid", with(data(false, kRefused, true), true, kValid, false), want[2].c_str()},
      {"refused, credentials refused",
       with(data(false, kRefused, true), false, "Access with the credentials refused with status 401", true),
       want[3].c_str()},
      {"credentials served after a redirect", redirected, want[4].c_str()},
  };
  // Runs the five HTTP Basic cases in order.
  runCases(std::begin(cases), std::end(cases));
  // No line of a Basic registry's findings uses the word "Token"; both blocks speak of
  // credentials.
  for (const Case& c : cases)
    EXPECT_EQ(std::string(render(c.data)).find("Token"), std::string::npos) << c.name;
}

// The extra keys token_status, domain and token_obtained do not show up in the output; only the
// keys read by the five blocks affect it.
TEST(PrintAuthResult, AllBlocksInOrder) {
  // Keys in a map are ordered by name, not by block; the blocks still come
  // out realm, address, token request, anonymous token, credential token.
  core::ValueMap m = {
      {"token_validation_success", false},
      {"token_validation_message", kUnauthorizedMessage},
      {"anonymous_token_validation_success", false},
      {"anonymous_token_validation_message", kUnauthorizedMessage},
      {"token_request_status", 200},
      {"token_status", 200},
      {"token_request_url", "https://auth.test/token?service=reg&scope=repository:team/app:pull,push"},
      {"realm_ip_match", true},
      {"realm_actual_ip_type", "IPv4"},
      {"realm_actual_ip", "10.0.0.5"},
      {"realm_ips", core::TextList{"10.0.0.5"}},
      {"realm_domain", "auth.test"},
      {"domain", "registry.test"},
      {"token_obtained", true},
  };
  // The realm block, with its address lines, comes first, then the token request, the anonymous
  // check and the credential check, even though "anonymous..." sorts before "realm..." by name.
  EXPECT_EQ(render(m),
            "├─ Realm Domain: auth.test\n"
            "│  ├─ Actual IP: 10.0.0.5 (IPv4)\n"
            "│  └─ [OK] IP Match\n"
            "├─ Token Request: [OK] 200 OK\n"
            "│  ├─ URL: https://auth.test/token?service=reg&scope=repository:team/app:pull,push\n"
            "│  └─ [OK] Token retrieved\n"
            "├─ Anonymous Token Validation:\n"
            "│  └─ [OK] Authentication required - registry has proper access control\n"
            "├─ Token Validation:\n"
            "│  └─ [ERROR] 401 Unauthorized - " +
                std::string(kUnauthorizedMessage) +
                "\n"
                "│  └─ [ALERT] Authentication failed (401), check ORVEK policy for pull/push access\n");
}

}  // namespace
}  // namespace vantrel::output
