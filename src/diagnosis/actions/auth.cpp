#include "diagnosis/actions/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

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
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return {"", core::Error::New(
                    fmt::format("failed to unmarshal token response: {}, body: {}", e.what(), body))};
  }
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) {
    return {"", core::Error::New(fmt::format(
                    "failed to unmarshal token response: cannot unmarshal {} into an object, body: {}",
                    doc.type_name(), body))};
  }
  for (const char* key : {"token", "access_token"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return {it->get<std::string>(), core::Error()};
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
  TokenAnswer result;
  RunWithProgress("Requesting token from " + ParseRealmDomain(request.Realm), [&] {
    std::optional<BasicAuthCredentials> creds;
    if (!credentials.Username.empty() && !credentials.Password.empty()) creds = credentials;
    result = sendTokenRequest(buildTokenURL(request.Realm, request.Service, request.Scope), creds);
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
