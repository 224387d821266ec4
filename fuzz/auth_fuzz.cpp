// Fuzzes the challenge parser, the token-URL builder, the token-response
// reader and the redaction of tokens in quoted bodies, checking the
// properties the token flow relies on, and the one-line form in which the
// reports print such server text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "diagnosis/actions/auth.h"
#include "diagnosis/actions/parse.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/strings.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether `s` is well-formed UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF) holding only characters that the one-line form keeps as they
// are (no control character, C1 control, line separator, direction control
// or invisible format character).
bool printableUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t r = 0;
    size_t len = 0;
    if (c < 0x80) {
      r = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      r = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      r = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      r = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      r = (r << 6) | (b & 0x3F);
    }
    const uint32_t min = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    if (!vantrel::core::IsPrintedOnOneLine(r)) return false;
    i += len;
  }
  return true;
}

// No member named like a token, in any case, holds a string other than the
// mark, at any depth.
void checkRedacted(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& item : value) checkRedacted(item);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const std::string name = vantrel::core::ToLower(key);
    if ((name == "token" || name == "access_token" || name == "refresh_token" || name == "id_token") &&
        member.is_string()) {
      check(member.get<std::string>() == vantrel::actions::kRedactedMark);
    }
    checkRedacted(member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::actions;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The challenge: values are pieces of the header as written, never
  // holding a double quote; a missing realm is the only failure.
  auto [challenge, err] = ParseAuthHeader(text);
  const std::string& realm = challenge.Realm;
  const std::string& service = challenge.Service;
  const std::string& scope = challenge.Scope;
  if (err) {
    check(realm.empty() && service.empty() && scope.empty());
    check(err.Message().rfind("no realm found in auth header: ", 0) == 0);
  } else {
    check(!realm.empty());
    for (const std::string* v : {&realm, &service, &scope}) {
      check(v->find('"') == std::string::npos);
      check(v->size() <= text.size());
    }
    // The query is escaped: only the realm may bring raw bytes into the URL.
    const std::string url = buildTokenURL(realm, service, scope);
    // The query never changes the host the request goes to.
    const RealmURL target = ParseRealm(realm);
    check(ParseRealmDomain(buildTokenURL(target.URL, service, scope)) == target.Host);
    // A realm a request can be sent to names the host shown; any other
    // says why not.
    check(target.Usable == target.Reason.empty());
    if (target.Usable) check(!target.Host.empty() && target.Shown == target.Host);
    // The realm's own query and fragment are kept: the parameters go
    // between them.
    const std::string base = realm.substr(0, realm.find('#'));
    const std::string fragment = realm.substr(base.size());
    check(url.size() >= realm.size() && url.rfind(base, 0) == 0);
    check(url.compare(url.size() - fragment.size(), fragment.size(), fragment) == 0);
    const std::string query = url.substr(base.size(), url.size() - base.size() - fragment.size());
    check(query.empty() == (service.empty() && scope.empty()));
    check(query.empty() || query[0] == (base.find('?') == std::string::npos ? '?' : '&') ||
          base.back() == '?' || base.back() == '&');
    for (unsigned char c : query.empty() ? query : query.substr(1)) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '%' || c == '=' ||
                         c == '&';
      check(plain);
    }
  }

  // The one-line form: printable UTF-8 only; text that already is stays
  // byte for byte.
  const std::string line = vantrel::core::OneLine(text);
  check(printableUTF8(line));
  check(line.size() >= text.size());
  if (printableUTF8(text)) check(line == text);

  // The token response: either a token or an error that quotes the body,
  // with every token value replaced by the mark, or, for a body that is no
  // JSON object, names only its size and Content-Type.
  const std::string shown = RedactTokenMembers(text);
  check(RedactTokenMembers(shown) == shown);
  auto [token, parse_err] = parseTokenResponse(text, "text/plain");
  if (parse_err) {
    check(token.empty());
    const std::string& message = parse_err.Message();
    const auto endsWith = [&message](const std::string& tail) {
      return message.size() >= tail.size() &&
             message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::string described = " (" + std::to_string(text.size()) +
                                  (text.size() == 1 ? " byte" : " bytes") + ", Content-Type: text/plain)";
    bool is_described = false;
    for (const char* why :
         {"the body is not a JSON object", "cannot unmarshal string into an object",
          "cannot unmarshal number into an object", "cannot unmarshal boolean into an object",
          "cannot unmarshal array into an object"}) {
      is_described =
          is_described || message == std::string("failed to unmarshal token response: ") + why + described;
    }
    // A body that opens a JSON object, or is null, is quoted; any other is
    // described, never quoted.
    const size_t bom = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    const size_t first = text.find_first_not_of(" \t\r\n", bom);
    const size_t last = text.find_last_not_of(" \t\r\n");
    const bool object = first != std::string::npos &&
                        (text[first] == '{' || text.compare(first, last + 1 - first, "null") == 0);
    check(object ? endsWith(shown) && !is_described : is_described);
  } else {
    check(token.size() <= text.size());
  }
  // In a body that is JSON, the quote is JSON too, and no member that can
  // hold a token keeps a string value other than the mark.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded()) {
    const nlohmann::json quoted = nlohmann::json::parse(shown, nullptr, false);
    check(!quoted.is_discarded());
    checkRedacted(quoted);
  }
  return 0;
}
