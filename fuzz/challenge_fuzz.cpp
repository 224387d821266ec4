// Fuzzes the readers of a WWW-Authenticate value that decide the token flow's
// verdicts: the scheme and parameter readers (any challenge's parameter, the
// Bearer challenge's by exact name, whether a Bearer challenge is offered)
// and the token request's reader of the realm, service and scope.
//
// The whole input is read as a challenge, checking what holds for any value.
// It is also split at line feeds into a scheme, the values of realm, service,
// error and scope, and a name prefix; a challenge written from those in the
// usual form (quoted, with backslash escapes) must read back the values as
// written, and a parameter whose name only ends in "realm" is never the realm.
// Written unquoted, a value reads as the token it begins with; written in
// fields of their own, challenges read on their own, whatever an unclosed
// quote in an earlier field holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "diagnosis/actions/auth.h"
#include "diagnosis/actions/challenge.h"
#include "diagnosis/core/strings.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> splitLines(const std::string& text, size_t max) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < max) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) break;
    parts.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  parts.push_back(text.substr(start));
  parts.resize(max);
  return parts;
}

// A quoted-string holding `value`.
std::string quote(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A token of `text`'s characters that are token characters.
std::string tokenOf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (vantrel::core::IsHTTPTokenChar(c)) out += c;
  }
  return out;
}

// Whether the token request's reader takes `value` as written: it names
// nothing when the value holds a double quote (no URL, service name or scope
// does).
bool takenAsWritten(const std::string& value) { return value.find('"') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Any value: the scheme is the leading token as written, never one that
  // a "=" makes a parameter name; parameter names are compared without case
  // and a value is never longer than the challenge.
  const std::string scheme = actions::ChallengeScheme(text);
  if (!scheme.empty()) {
    const size_t start = text.find_first_not_of(" \t");
    check(text.compare(start, scheme.size(), scheme) == 0);
    for (char c : scheme) check(core::IsHTTPTokenChar(c));
    const size_t after = start + scheme.size();
    check(after == text.size() || (!core::IsHTTPTokenChar(text[after]) && text[after] != '='));
  }
  for (const char* name : {"realm", "service", "scope", "error", "error_description"}) {
    const std::optional<std::string> value = actions::ChallengeParam(text, name);
    check(value == actions::ChallengeParam(text, core::ToUpper(name)));
    if (value) check(value->size() <= text.size());
  }

  // A challenge written in the usual form reads back as written.
  const std::vector<std::string> parts = splitLines(text, 6);
  const std::string written_scheme = tokenOf(parts[0]);
  const std::string& realm = parts[1];
  const std::string& service = parts[2];
  const std::string& error = parts[3];
  const std::string& scope = parts[4];
  const std::string prefix = tokenOf(parts[5]);
  std::string header = written_scheme.empty() ? "" : written_scheme + " ";
  header += "realm=" + quote(realm) + ", service=" + quote(service) + ",error=" + quote(error);
  check(actions::ChallengeScheme(header) == written_scheme);
  check(actions::ChallengeParam(header, "realm") == realm);
  check(actions::ChallengeParam(header, "Service") == service);
  check(actions::ChallengeParam(header, "ERROR") == error);
  check(actions::ChallengeParam(header, "scope") == std::nullopt);

  // The token request reads a bearer challenge (or parameters without a
  // scheme), its values as written, whatever they hold, and fails only
  // without a realm, quoting the value as given; any other scheme names no
  // realm.
  const std::string lower_scheme = core::ToLower(written_scheme);
  const bool bearer = lower_scheme.empty() || lower_scheme == "bearer";
  check(actions::OffersBearer(header) == (lower_scheme == "bearer"));
  {
    auto [challenge, err] = actions::ParseAuthHeader(header);
    check(static_cast<bool>(err) == (!bearer || realm.empty() || !takenAsWritten(realm)));
    if (err) {
      check(err.Message() == "no realm found in auth header: " + header);
    } else {
      check(challenge.Realm == realm);
      check(challenge.Service == (takenAsWritten(service) ? service : ""));
      check(challenge.Scope.empty());
    }
  }

  // A Bearer challenge reads back its realm, service and scope exactly, also
  // after other schemes' challenges with a realm of their own (as several
  // header fields arrive, joined with ", "), and is offered wherever it
  // stands.
  const std::string bearer_header =
      "Bearer realm=" + quote(realm) + ",service=" + quote(service) + ", scope=" + quote(scope);
  for (const std::string& h : {bearer_header, "Basic realm=" + quote(error) + ", " + bearer_header,
                               "Negotiate, Basic realm=" + quote(error) + ", " + bearer_header,
                               "bearer  " + bearer_header.substr(7) + ", Basic realm=" + quote(error)}) {
    check(actions::BearerParam(h, "realm") == realm);
    check(actions::BearerParam(h, "SERVICE") == service);
    check(actions::BearerParam(h, "scope") == scope);
    check(actions::BearerParam(h, "error") == std::nullopt);
    check(actions::OffersBearer(h));
    auto [challenge, err] = actions::ParseAuthHeader(h);
    if (!realm.empty() && takenAsWritten(realm)) check(!err && challenge.Realm == realm);
  }
  check(actions::BearerParam("Basic realm=" + quote(realm), "realm") == std::nullopt);
  check(!actions::OffersBearer("Basic realm=" + quote(realm) + ", Digest realm=" + quote(service)));

  // A parameter whose name only ends in "realm" is never the realm: the
  // real one after it is read, and without one there is none.
  if (!prefix.empty()) {
    const std::string decoy = prefix + "realm=" + quote(error);
    check(actions::BearerParam("Bearer " + decoy + ",realm=" + quote(realm), "realm") == realm);
    check(actions::BearerParam("Bearer " + decoy + ",service=" + quote(service), "realm") == std::nullopt);
    check(actions::BearerParam("Bearer " + decoy, "Realm") == std::nullopt);
    auto [challenge, err] = actions::ParseAuthHeader("Bearer " + decoy + ", service=" + quote(service));
    check(static_cast<bool>(err) && challenge.Realm.empty());
    if (takenAsWritten(realm) && !realm.empty()) {
      auto [real, real_err] = actions::ParseAuthHeader("Bearer " + decoy + ", realm=" + quote(realm));
      check(!real_err && real.Realm == realm);
    }
  }

  // Each field is read on its own: a quoted value never closed in one
  // field ends there, and the Bearer challenge of the next is read as
  // written. Shown, the fields are one value joined with ", ".
  const std::string unclosed = "Basic realm=\"" + error;
  const std::string fields = actions::ChallengeFields({unclosed, bearer_header});
  check(actions::ShownChallenge(fields) == unclosed + ", " + bearer_header);
  check(actions::OffersBearer(fields));
  if (!actions::OffersBearer(unclosed)) {
    check(actions::BearerParam(fields, "realm") == realm);
    check(actions::BearerParam(fields, "scope") == scope);
  }

  // An unquoted value is a token: it ends at the first character that is
  // not a token character ("realm=https://…" names "https"), and what
  // follows it up to the next comma is no parameter.
  if (realm.empty() || (realm[0] != '"' && realm[0] != ' ' && realm[0] != '\t')) {
    size_t end = 0;
    while (end < realm.size() && core::IsHTTPTokenChar(realm[end])) ++end;
    const std::string unquoted = "Bearer realm=" + realm + "\nBasic service=" + quote(service);
    check(actions::BearerParam(unquoted, "realm") == realm.substr(0, end));
    if (realm.find(',') == std::string::npos)
      check(actions::BearerParam(unquoted, "service") == std::nullopt);
  }

  // Blanks around "=" and between parameters change nothing.
  std::string spaced =
      written_scheme + " \t, realm \t= " + quote(realm) + " ,\t,service\t=\t" + quote(service);
  check(actions::ChallengeParam(spaced, "realm") == realm);
  check(actions::ChallengeParam(spaced, "service") == service);
  const std::string bare = tokenOf(error);
  if (!bare.empty()) {
    check(actions::ChallengeParam("Bearer error=" + bare + ", realm=" + quote(realm), "error") == bare);
  }
  return 0;
}
