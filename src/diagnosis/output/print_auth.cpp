// Console findings of the token-flow step: the token service's host and its
// address, the token request, and the registry's verdicts on the anonymous
// token and on the token obtained with the user's credentials. A registry
// whose login is HTTP Basic has no token service: its findings are the
// requests to the registry without and with the credentials.
#include <ostream>
#include <string>

#include "diagnosis/core/format.h"
#include "diagnosis/core/keys.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/output/findings.h"
#include "diagnosis/output/readers.h"

namespace vantrel::output {

namespace key = core::keys::auth;

namespace {

bool contains(const std::string& text, const char* fragment) {
  return text.find(fragment) != std::string::npos;
}

// The closing line under "Actual IP": a mismatch warning when the step found
// the token service's looked-up address outside its DNS answers.
void printRealmMatchLine(std::ostream& out, const core::ValueMap& m, const std::string& actual_ip) {
  bool mismatch = core::Lookup(m, key::kRealmIPMatch).second && !getMapBool(m, key::kRealmIPMatch);
  if (!mismatch) {
    out << "│  └─ [OK] IP Match\n";
    return;
  }
  std::string text = "DNS resolved IPs: " + core::Plain(getMapStringSlice(m, key::kRealmIPs)) +
                     ", but connected to: " + actual_ip + " (" + getMapString(m, key::kRealmActualIPType) +
                     ")";
  out << "│  └─ [WARN] DNS MISMATCH: " << core::OneLine(text) << "\n";
}

// Whether a failed check is to be read as the registry's access control: the
// step says so under `key`; a map without that key is read as the reports
// always read a failed check.
bool readAsRefusal(const core::ValueMap& m, const char* key) {
  return !core::Lookup(m, key).second || getMapBool(m, key);
}

// The line that says how a redirected check was answered, when it was.
void printRedirectNote(std::ostream& out, const core::ValueMap& m, const char* key) {
  const std::string note = getMapString(m, key);
  if (!note.empty()) out << "│  ├─ [INFO] " << core::OneLine(note) << "\n";
}

// The verdict on the credentials, under `heading`.
void printCredentialValidation(std::ostream& out, const core::ValueMap& m, const std::string& message,
                               const char* heading) {
  out << heading;
  printRedirectNote(out, m, key::kTokenValidationRedirect);
  if (getMapBool(m, key::kTokenValidationSuccess)) {
    out << "│  └─ [OK] " << core::OneLine(message) << "\n";
    return;
  }
  // A check that failed for another reason than a refusal (no answer, a
  // token rejected as invalid, a redirect to plain HTTP) is named as it is:
  // a status code that its text happens to hold says nothing of permissions.
  if (!readAsRefusal(m, key::kTokenAccessDenied)) {
    out << "│  └─ [ERROR] " << core::OneLine(message) << "\n";
    return;
  }
  if (contains(message, "401") || contains(message, "ORVEK permission")) {
    out << "│  └─ [ERROR] 401 Unauthorized - " << core::OneLine(message) << "\n";
    out << "│  └─ [ALERT] Authentication failed (401), check ORVEK policy for pull/push access\n";
  } else if (contains(message, "404") || contains(message, "not found") || contains(message, "Not Found")) {
    out << "│  └─ [ERROR] 404 Not Found - " << core::OneLine(message) << "\n";
    out << "│  └─ [ALERT] Image or tag does not exist in this repository\n";
  } else {
    out << "│  └─ [ERROR] " << core::OneLine(message) << "\n";
  }
}

// A request to the registry that carried neither a token nor credentials,
// under `heading`: served, it is anonymous access (a warning and the
// alert); refused where `access_control` says that the refusal did not
// count against the user, it is the registry's access control; anything
// else is named as an error.
void printAnonymousAccess(std::ostream& out, const char* heading, const std::string& url,
                          const std::string& message, bool served, bool access_control) {
  out << heading;
  if (!url.empty()) out << "│  ├─ URL: " << core::OneLine(url) << "\n";
  if (served) {
    out << "│  └─ [WARN] " << core::OneLine(message) << "\n";
    out << "│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. Security risk "
           "detected!\n";
  } else if (access_control) {
    out << "│  └─ [OK] Authentication required - registry has proper access control\n";
  } else {
    out << "│  └─ [ERROR] " << core::OneLine(message) << "\n";
  }
}

// A registry that asks for no token: no token service to show, and the
// manifest check without a token in place of the token checks.
void printWithoutToken(std::ostream& out, const core::ValueMap& m) {
  out << "├─ [OK] The registry asks for no token (no WWW-Authenticate challenge)\n";
  const std::string message = getMapString(m, key::kManifestCheckMessage);
  if (message.empty()) return;
  // A refusal that did not fail the step is access control.
  printAnonymousAccess(
      out, "├─ Manifest Access Without Token:\n", getMapString(m, key::kManifestCheckURL), message,
      getMapBool(m, key::kManifestCheckSuccess),
      getMapBool(m, key::kManifestCheckAccessDenied) && getMapString(m, key::kError).empty());
}

// A registry whose login is HTTP Basic: no token service to show, and the
// requests to the registry without and with the credentials in place of
// the token checks. A refusal of the request without credentials is the
// registry's access control when the credentials were then checked, and
// the step's failure otherwise.
void printBasic(std::ostream& out, const core::ValueMap& m) {
  out << "├─ [INFO] The registry uses HTTP Basic authentication and has no token service\n";
  const std::string anonymous = getMapString(m, key::kAnonymousTokenValidationMessage);
  const std::string credential = getMapString(m, key::kTokenValidationMessage);
  if (!anonymous.empty()) {
    printAnonymousAccess(out, "├─ Access Without Credentials:\n", getMapString(m, key::kBasicCheckURL),
                         anonymous, getMapBool(m, key::kAnonymousTokenValidationSuccess),
                         getMapBool(m, key::kAnonymousTokenAccessDenied) && !credential.empty());
  }
  if (!credential.empty()) printCredentialValidation(out, m, credential, "├─ Access With Credentials:\n");
}

}  // namespace

void printAuthResultFromMap(const core::ValueMap& m) {
  std::ostream& out = core::Out();
  if (getMapBool(m, key::kTokenNotRequired)) {
    printWithoutToken(out, m);
    return;
  }
  if (getMapBool(m, key::kBasicAuth)) {
    printBasic(out, m);
    return;
  }

  // Every text below can hold what the registry or the token service sent
  // (the challenge's realm, a response body): each is printed on one line.
  const std::string manifest_challenge = getMapString(m, key::kManifestChallenge);
  if (!manifest_challenge.empty()) {
    out << "├─ [INFO] /v2/ asks for no token, but the manifest does: it answered "
        << getMapInt(m, key::kManifestCheckStatus) << " with the challenge "
        << core::OneLine(manifest_challenge) << "\n";
  }
  out << "├─ Realm Domain: " << core::OneLine(getMapString(m, key::kRealmDomain)) << "\n";

  std::string actual_ip = getMapString(m, key::kRealmActualIP);
  if (!actual_ip.empty()) {
    out << "│  ├─ Actual IP: " << core::OneLine(actual_ip) << " ("
        << core::OneLine(getMapString(m, key::kRealmActualIPType)) << ")\n";
    printRealmMatchLine(out, m, actual_ip);
  }

  int64_t status = getMapInt(m, key::kTokenRequestStatus);
  if (status > 0) {
    out << "├─ Token Request: " << GetStatusText(status) << "\n";
    std::string url = getMapString(m, key::kTokenRequestURL);
    if (!url.empty()) out << "│  ├─ URL: " << core::OneLine(url) << "\n";
    const std::string push_refused = getMapString(m, key::kTokenRequestPushRefused);
    if (!push_refused.empty()) out << "│  ├─ [WARN] Push refused: " << core::OneLine(push_refused) << "\n";
    std::string error = getMapString(m, key::kTokenRequestError);
    if (!error.empty()) {
      out << "│  └─ [ERROR] " << core::OneLine(error) << "\n";
    } else if (status == 200) {
      out << "│  └─ [OK] Token retrieved\n";
    }
  }

  // With credentials given, an anonymous token that could not be had is
  // shown in its own block; the step's verdict is the credentials'.
  std::string anonymous_error = getMapString(m, key::kAnonymousTokenError);
  if (!anonymous_error.empty()) {
    out << "├─ Anonymous Token Validation:\n";
    out << "│  └─ [ERROR] " << core::OneLine(anonymous_error) << "\n";
  }

  std::string anonymous_message = getMapString(m, key::kAnonymousTokenValidationMessage);
  if (!anonymous_message.empty()) {
    out << "├─ Anonymous Token Validation:\n";
    printRedirectNote(out, m, key::kAnonymousTokenValidationRedirect);
    if (contains(anonymous_message, "the token was not sent")) {
      // The registry was not asked: nothing is known about its access control.
      out << "│  └─ [ERROR] " << core::OneLine(anonymous_message) << "\n";
    } else if (getMapBool(m, key::kAnonymousTokenValidationSuccess)) {
      out << "│  └─ [WARN] " << core::OneLine(anonymous_message) << "\n";
      out << "│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. Security risk "
             "detected!\n";
    } else if (readAsRefusal(m, key::kAnonymousTokenAccessDenied)) {
      out << "│  └─ [OK] Authentication required - registry has proper access control\n";
    } else {
      // Not a refusal (no answer, a token rejected as invalid, another
      // status): nothing is known about the registry's access control.
      out << "│  └─ [ERROR] " << core::OneLine(anonymous_message) << "\n";
    }
  }

  std::string message = getMapString(m, key::kTokenValidationMessage);
  if (!message.empty()) printCredentialValidation(out, m, message, "├─ Token Validation:\n");
}

void printAuthResult(const core::PluginResult& result) {
  const core::ValueMap* m = result.Data.AsMap();
  if (m == nullptr) return;
  printAuthResultFromMap(*m);
}

}  // namespace vantrel::output
