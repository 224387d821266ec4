// Fuzzes the challenge parser, the token-URL builder and the token-response
// reader, checking the properties the token flow relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnosis/actions/auth.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isLower(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::actions;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The challenge: values are lower-cased pieces of the header, never
  // holding a double quote; a missing realm is the only failure.
  auto [realm, service, scope, err] = ParseAuthHeader(text);
  if (err) {
    check(realm.empty() && service.empty() && scope.empty());
    check(err.Message().rfind("no realm found in auth header: ", 0) == 0);
  } else {
    check(!realm.empty());
    for (const std::string* v : {&realm, &service, &scope}) {
      check(isLower(*v));
      check(v->find('"') == std::string::npos);
      check(v->size() <= text.size());
    }
    // The query is escaped: only the realm may bring raw bytes into the URL.
    const std::string url = buildTokenURL(realm, service, scope);
    check(url.rfind(realm, 0) == 0);
    const std::string query = url.substr(realm.size());
    check(query.empty() == (service.empty() && scope.empty()));
    for (unsigned char c : query.empty() ? query : query.substr(1)) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '%' || c == '=' ||
                         c == '&';
      check(plain);
    }
  }

  // The token response: either a token or an error that quotes the body.
  auto [token, parse_err] = parseTokenResponse(text);
  if (parse_err) {
    check(token.empty());
    check(parse_err.Message().size() >= text.size());
  } else {
    check(token.size() <= text.size());
  }
  return 0;
}
