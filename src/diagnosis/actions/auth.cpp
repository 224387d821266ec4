#include "diagnosis/actions/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "diagnosis/actions/http_client.h"
#include "diagnosis/actions/parse.h"
#include "diagnosis/actions/spinner.h"
#include "diagnosis/actions/useragent.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

// The value of `key` (which ends in `="`) up to the next double quote; ""
// when the key is absent or the value is not closed.
std::string quotedParam(const std::string& text, const std::string& key) {
  auto pos = text.find(key);
  if (pos == std::string::npos) return "";
  auto start = pos + key.size();
  auto end = text.find('"', start);
  if (end == std::string::npos) return "";
  return text.substr(start, end - start);
}

std::string formEscape(const std::string& s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string basicAuth(const std::string& user, const std::string& password) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return "Basic " + out;
}

// Deepest nesting of arrays and objects read in a token response. A token
// response is a flat object; the limit keeps a hostile body from costing
// more than a small, fixed amount of the reader's memory per byte.
constexpr int kMaxTokenResponseDepth = 64;

// Reads a token response without building it (nlohmann's SAX interface): it
// keeps the kind of the top-level value and, of a top-level object, the last
// value of "token" and of "access_token", and stops at nesting deeper than
// kMaxTokenResponseDepth. Any other value is only checked, never stored.
class TokenResponseReader {
 public:
  using json = nlohmann::json;

  // The last value a member was given.
  struct Member {
    bool present = false;
    bool is_string = false;
    std::string text;
  };

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number"); }
  bool string(json::string_t& text) { return scalar("string", &text); }
  bool binary(json::binary_t&) { return scalar("binary"); }
  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1) member_ = name == "token" ? &token_ : name == "access_token" ? &access_token_ : nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure_ = e.what();
    return false;
  }

  // Why reading stopped (the JSON reader's message, or the depth).
  const std::string& Failure() const { return failure_; }
  // "object", "array", "string", "number", "boolean" or "null".
  const std::string& TopKind() const { return top_; }
  const Member& Token() const { return token_; }
  const Member& AccessToken() const { return access_token_; }

 private:
  void value(const char* kind, json::string_t* text) {
    if (depth_ == 0) top_ = kind;
    if (depth_ != 1 || member_ == nullptr) return;
    member_->present = true;
    member_->is_string = text != nullptr;
    member_->text = text != nullptr ? std::move(*text) : std::string();
    member_ = nullptr;
  }
  bool scalar(const char* kind, json::string_t* text = nullptr) {
    value(kind, text);
    return true;
  }
  bool open(const char* kind) {
    value(kind, nullptr);
    if (++depth_ > kMaxTokenResponseDepth) {
      failure_ = fmt::format("nesting deeper than {} levels", kMaxTokenResponseDepth);
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string top_;
  Member* member_ = nullptr;
  Member token_;
  Member access_token_;
  std::string failure_;
};

}  // namespace

std::pair<AuthChallenge, core::Error> ParseAuthHeader(const std::string& header) {
  const std::string lower = core::ToLower(header);
  AuthChallenge challenge;
  challenge.Realm = quotedParam(lower, "realm=\"");
  challenge.Service = quotedParam(lower, "service=\"");
  challenge.Scope = quotedParam(lower, "scope=\"");
  if (challenge.Realm.empty()) {
    return {AuthChallenge(), core::Error::New("no realm found in auth header: " + lower)};
  }
  return {challenge, core::Error()};
}

std::string buildTokenURL(const std::string& realm, const std::string& service, const std::string& scope) {
  std::map<std::string, std::string> params;
  if (!service.empty()) params["service"] = service;
  if (!scope.empty()) params["scope"] = scope;
  if (params.empty()) return realm;
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += formEscape(key) + "=" + formEscape(value);
  }
  return realm + "?" + query;
}

std::pair<std::string, core::Error> parseTokenResponse(const std::string& body) {
  const auto unmarshal = [&body](const std::string& why) {
    return core::Error::New(fmt::format("failed to unmarshal token response: {}, body: {}", why, body));
  };
  TokenResponseReader reader;
  if (!nlohmann::json::sax_parse(body, &reader)) return {"", unmarshal(reader.Failure())};
  // The literal null reads as an object without members.
  if (reader.TopKind() != "object" && reader.TopKind() != "null") {
    return {"", unmarshal(fmt::format("cannot unmarshal {} into an object", reader.TopKind()))};
  }
  for (const auto* member : {&reader.Token(), &reader.AccessToken()}) {
    if (member->present && member->is_string) return {member->text, core::Error()};
  }
  return {"", core::Error::New("no token found in response: " + body)};
}

TokenAnswer sendTokenRequest(const std::string& url, const std::optional<BasicAuthCredentials>& credentials) {
  auto [req, build_err] = NewRequest(Context::Background(), "GET", url);
  if (build_err) return {"", 0, build_err};
  if (credentials && !credentials->Username.empty() && !credentials->Password.empty()) {
    req.Header.Set("Authorization", basicAuth(credentials->Username, credentials->Password));
  }
  if (std::string ua = userAgent(); !ua.empty()) req.Header.Set("User-Agent", ua);

  HTTPClient client = HTTPClient::Shared(std::chrono::seconds(10));
  bool arrived = false;
  auto [resp, err] = client.DoAndRead(req, &arrived);
  if (!arrived) return {"", 0, err};
  if (err)
    return {"", resp.StatusCode, core::Error::Wrap("failed to read response body: " + err.Message(), err)};
  if (resp.StatusCode >= 400) {
    return {
        "", resp.StatusCode,
        core::Error::New(fmt::format("token request failed with status {}: {}", resp.StatusCode, resp.Body))};
  }
  auto [token, parse_err] = parseTokenResponse(resp.Body);
  if (parse_err) return {"", resp.StatusCode, parse_err};
  return {token, resp.StatusCode, core::Error()};
}

TokenAnswer RequestToken(const AuthChallenge& request, const BasicAuthCredentials& credentials) {
  // The realm is read once, by the parser that sends the request: the host
  // named is the host asked, and user information in the realm is dropped.
  const RealmURL target = ParseRealm(request.Realm);
  TokenAnswer result;
  RunWithProgress("Requesting token from " + target.Host, [&] {
    std::optional<BasicAuthCredentials> creds;
    if (!credentials.Username.empty() && !credentials.Password.empty()) creds = credentials;
    result = sendTokenRequest(buildTokenURL(target.URL, request.Service, request.Scope), creds);
  });
  return result;
}

bool IsNetworkError(const core::Error& err) {
  if (!err) return false;
  if (err.IsNetworkKind()) return true;
  static const std::array<const char*, 9> kFragments = {
      "connection refused",       "no such host",     "i/o timeout",      "timeout",
      "network is unreachable",   "no route to host", "connection reset", "broken pipe",
      "context deadline exceeded"};
  const std::string msg = core::ToLower(err.Message());
  for (const char* f : kFragments) {
    if (msg.find(f) != std::string::npos) return true;
  }
  for (core::Error e = err; e; e = e.Cause()) {
    switch (e.Errno()) {
      case ENETDOWN:
      case ENETUNREACH:
      case ECONNRESET:
      case ETIMEDOUT:
      case ECONNREFUSED:
      case EHOSTUNREACH:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace vantrel::actions
