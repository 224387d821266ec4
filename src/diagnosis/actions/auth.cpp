#include "diagnosis/actions/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/actions/challenge.h"
#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/actions/parse.h"
#include "diagnosis/actions/spinner.h"
#include "diagnosis/actions/useragent.h"
#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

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

// Whether `text` is a time as RFC 3339 writes it ("2026-12-15T01:02:03Z",
// with optional fractions of a second and a numeric offset), a real date
// and time of day: the form the token clients read "issued_at" in.
bool isRFC3339Time(const std::string& text) {
  const auto digits = [&text](std::size_t at, std::size_t count, int* value) {
    if (at + count > text.size()) return false;
    *value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      *value = *value * 10 + (text[i] - '0');
    }
    return true;
  };
  const auto at = [&text](std::size_t i, char c) { return i < text.size() && text[i] == c; };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, &year) || !at(4, '-') || !digits(5, 2, &month) || !at(7, '-') || !digits(8, 2, &day))
    return false;
  if (!(at(10, 'T') || at(10, 't')) || !digits(11, 2, &hour) || !at(13, ':') || !digits(14, 2, &minute) ||
      !at(16, ':') || !digits(17, 2, &second))
    return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  std::size_t i = 19;
  if (at(i, '.')) {
    const std::size_t first = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == first) return false;
  }
  if (at(i, 'Z') || at(i, 'z')) return i + 1 == text.size();
  int offset_hour, offset_minute;
  if (!(at(i, '+') || at(i, '-')) || !digits(i + 1, 2, &offset_hour) || !at(i + 3, ':') ||
      !digits(i + 4, 2, &offset_minute))
    return false;
  return i + 6 == text.size() && offset_hour <= 23 && offset_minute <= 59;
}

// Whether the member name `name` (UTF-8) is `want` (lower-case ASCII) as
// the pull clients match member names: exactly, or else without case,
// where case is Unicode's simple case folding. The only characters outside
// ASCII that fold to an ASCII letter are U+212A KELVIN SIGN ("k") and
// U+017F LATIN SMALL LETTER LONG S ("s"); U+0130 and U+0131 (capital I
// with dot, small dotless i) have no simple folding and are not "i".
bool sameMemberName(std::string_view name, std::string_view want) {
  struct Fold {
    std::string_view utf8;
    char letter;
  };
  static constexpr Fold kFolds[] = {{"\xE2\x84\xAA", 'k'}, {"\xC5\xBF", 's'}};
  std::size_t i = 0, j = 0;
  while (i < name.size()) {
    if (j >= want.size()) return false;
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != want[j]) return false;
      ++i;
      ++j;
      continue;
    }
    bool folded = false;
    for (const Fold& f : kFolds) {
      if (name.substr(i, f.utf8.size()) == f.utf8 && want[j] == f.letter) {
        i += f.utf8.size();
        ++j;
        folded = true;
        break;
      }
    }
    if (!folded) return false;
  }
  return j == want.size();
}

// Deepest nesting of arrays and objects read in a token response. A token
// response is a flat object; the limit keeps a hostile body from costing
// more than a small, fixed amount of the reader's memory per byte.
constexpr int kMaxTokenResponseDepth = 64;

// Reads a token response without building it (nlohmann's SAX interface): it
// keeps the kind of the top-level value and, of a top-level object, the last
// value of "token" and of "access_token", checks that each standard member
// holds its kind of value (or null), and stops at nesting deeper than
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

  bool null() { return scalar("null", Kind::kNull); }
  bool boolean(bool) { return scalar("boolean", Kind::kOther); }
  bool number_integer(json::number_integer_t) { return scalar("number", Kind::kWholeNumber); }
  bool number_unsigned(json::number_unsigned_t v) {
    // A whole number as the clients read it: one that fits 64 signed bits.
    constexpr json::number_unsigned_t kMax = static_cast<json::number_unsigned_t>(INT64_MAX);
    return scalar("number", v <= kMax ? Kind::kWholeNumber : Kind::kOther);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number", Kind::kOther); }
  bool string(json::string_t& text) { return scalar("string", Kind::kString, &text); }
  bool binary(json::binary_t&) { return scalar("binary", Kind::kOther); }
  bool start_object(std::size_t) { return open("object"); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    if (depth_ == 1) {
      // No two standard names are the same without case, so the exact
      // match that the clients try first finds the same member.
      member_ = &kNone;
      for (const Standard& s : kStandard) {
        if (sameMemberName(name, s.name)) member_ = &s;
      }
      keep_ = sameMemberName(name, "token")          ? &token_
              : sameMemberName(name, "access_token") ? &access_token_
                                                     : nullptr;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& e) {
    failure_ = e.what();
    error_position_ = position;
    last_read_ = last_token;
    return false;
  }

  // Why reading stopped (the JSON reader's message, or the depth).
  const std::string& Failure() const { return failure_; }
  // "object", "array", "string", "number", "boolean" or "null".
  const std::string& TopKind() const { return top_; }
  const Member& Token() const { return token_; }
  const Member& AccessToken() const { return access_token_; }
  // The first standard member of the top-level object that holds the wrong
  // kind of value, as `"expires_in" is not a whole number`; "" when none.
  const std::string& WrongKind() const { return wrong_kind_; }
  // Where the JSON reader stopped (bytes read, the end of the body counted
  // as one), and the text it had read of the value there, as its message
  // quotes it ("last read: '…'", control characters written "<U+0001>").
  std::size_t ErrorPosition() const { return error_position_; }
  const std::string& LastRead() const { return last_read_; }

 private:
  enum class Kind { kNull, kString, kWholeNumber, kOther };
  enum class Want { kNothing, kString, kWholeNumber, kTime };
  // A member that the token clients read into a field of one kind: a value
  // of another kind fails their reading of the whole response.
  struct Standard {
    const char* name;
    Want want;
  };
  static constexpr Standard kNone = {"", Want::kNothing};
  static constexpr Standard kStandard[] = {
      {"token", Want::kString},           {"access_token", Want::kString}, {"refresh_token", Want::kString},
      {"expires_in", Want::kWholeNumber}, {"issued_at", Want::kTime},
  };

  void checkKind(const Standard& s, Kind kind, const json::string_t* text) {
    if (kind == Kind::kNull || !wrong_kind_.empty()) return;
    const char* why = nullptr;
    switch (s.want) {
      case Want::kNothing:
        return;
      case Want::kString:
        if (kind != Kind::kString) why = "is not a string";
        break;
      case Want::kWholeNumber:
        if (kind != Kind::kWholeNumber) why = "is not a whole number";
        break;
      case Want::kTime:
        if (kind != Kind::kString || !isRFC3339Time(*text)) why = "is not an RFC 3339 time";
        break;
    }
    if (why != nullptr) wrong_kind_ = fmt::format("\"{}\" {}", s.name, why);
  }
  void value(const char* kind_name, Kind kind, json::string_t* text) {
    if (depth_ == 0) top_ = kind_name;
    if (depth_ != 1 || member_ == nullptr) return;
    checkKind(*member_, kind, text);
    // As the clients read it, null leaves a member as it was.
    if (keep_ != nullptr && kind != Kind::kNull) {
      keep_->present = true;
      keep_->is_string = kind == Kind::kString;
      keep_->text = keep_->is_string ? std::move(*text) : std::string();
    }
    member_ = nullptr;
    keep_ = nullptr;
  }
  bool scalar(const char* kind_name, Kind kind, json::string_t* text = nullptr) {
    value(kind_name, kind, text);
    return true;
  }
  bool open(const char* kind) {
    value(kind, Kind::kOther, nullptr);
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
  const Standard* member_ = nullptr;
  Member* keep_ = nullptr;
  Member token_;
  Member access_token_;
  std::string wrong_kind_;
  std::string failure_;
  std::size_t error_position_ = 0;
  std::string last_read_;
};

// Where a redacted value stood in the body: from the byte after its
// opening quote to its closing quote (or the end of a body cut short).
struct RedactedSpan {
  std::size_t begin;
  std::size_t end;
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index of the quote that closes the string literal opening at `open`,
// or the body's size when it is never closed.
std::size_t stringEnd(std::string_view body, std::size_t open) {
  for (std::size_t i = open + 1; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
    } else if (body[i] == '"') {
      return i;
    }
  }
  return body.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a string literal's content with its escapes read, as far as
// a member name can be compared with the names of token members: an escape
// of a character outside the Basic Multilingual Plane (a surrogate), or one
// that does not read, becomes a NUL byte.
std::string unescapeName(std::string_view content) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= content.size()) return out + '\0';
    c = content[i];
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int code = 0;
        for (int k = 1; k <= 4; ++k) {
          const int h = i + k < content.size() ? hexValue(content[i + k]) : -1;
          if (h < 0) return out + '\0';
          code = code * 16 + h;
        }
        i += 4;
        if (code >= 0xD800 && code <= 0xDFFF) {
          out += '\0';
        } else if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default:
        out += c;
        break;
    }
  }
  return out;
}

bool isSecretMember(std::string_view literal_content) {
  const std::string name = unescapeName(literal_content);
  for (const char* secret : {"token", "access_token", "refresh_token", "id_token"}) {
    if (sameMemberName(name, secret)) return true;
  }
  return false;
}

std::string redactTokens(std::string_view body, std::vector<RedactedSpan>* spans) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  const std::size_t n = body.size();
  while (i < n) {
    if (body[i] != '"') {
      out += body[i++];
      continue;
    }
    const std::size_t close = stringEnd(body, i);
    const std::size_t after = close < n ? close + 1 : n;
    out.append(body.substr(i, after - i));
    const std::string_view content = body.substr(i + 1, close - (i + 1));
    i = after;
    // A string followed by ":" names a member; its value is redacted when
    // it is a string.
    std::size_t j = i;
    while (j < n && isJSONSpace(body[j])) ++j;
    if (j >= n || body[j] != ':' || !isSecretMember(content)) continue;
    ++j;
    while (j < n && isJSONSpace(body[j])) ++j;
    if (j >= n || body[j] != '"') continue;
    out.append(body.substr(i, j + 1 - i));
    const std::size_t value_close = stringEnd(body, j);
    if (spans) spans->push_back({j + 1, value_close});
    out += kRedactedMark;
    if (value_close < n) out += '"';
    i = value_close < n ? value_close + 1 : n;
  }
  return out;
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// Whether a token response body may be quoted in an error (its token
// members redacted): a JSON object as far as it goes (its first byte that
// is not white space, after a byte order mark, opens one), or the literal
// null, which reads as an object without members. A body of any other shape
// (a bare JWT, a JSON string, form encoding) may be a token as a whole.
bool isQuotable(std::string_view body) {
  if (core::HasPrefix(body, kByteOrderMark)) body.remove_prefix(sizeof kByteOrderMark - 1);
  std::size_t first = 0;
  while (first < body.size() && isJSONSpace(body[first])) ++first;
  std::size_t last = body.size();
  while (last > first && isJSONSpace(body[last - 1])) --last;
  return (first < last && body[first] == '{') || body.substr(first, last - first) == "null";
}

// The JSON reader's message, with the text it quotes as last read replaced
// by the mark when that text may hold part of a redacted value. The quoted
// text ends where the reader stopped and is at most as long in the body as
// in the message (its escapes only lengthen it), so the window below holds
// it whole.
std::string readerMessage(const TokenResponseReader& reader, const std::vector<RedactedSpan>& spans) {
  const std::string why = reader.Failure();
  const std::string& lexeme = reader.LastRead();
  if (lexeme.empty()) return why;
  const std::size_t last = reader.ErrorPosition();
  const std::size_t first = last > lexeme.size() + 2 ? last - lexeme.size() - 2 : 0;
  bool touches = false;
  for (const RedactedSpan& span : spans) {
    // The span with its opening quote: [begin - 1, end].
    if (first <= span.end && span.begin - 1 <= last) touches = true;
  }
  if (!touches) return why;
  const std::string quoted = "; last read: '" + lexeme + "'";
  const std::size_t pos = why.rfind(quoted);
  if (pos == std::string::npos) return why;
  return why.substr(0, pos) + "; last read: '\"" + kRedactedMark + "'" + why.substr(pos + quoted.size());
}

}  // namespace

std::pair<AuthChallenge, core::Error> ParseAuthHeader(const std::string& header) {
  // Each value is the bearer challenge's parameter of that exact name: a
  // realm named inside another parameter's name or value is never read. The
  // values keep their case: a realm's path and a service name are compared
  // as written by the services that read them. No URL, service name or
  // scope holds a double quote: a value with one (an escaped quote) names
  // nothing.
  const auto param = [&header](const char* name) {
    std::optional<std::string> value = BearerParam(header, name);
    return value && value->find('"') == std::string::npos ? *value : std::string();
  };
  AuthChallenge challenge;
  challenge.Realm = param("realm");
  challenge.Service = param("service");
  challenge.Scope = param("scope");
  if (challenge.Realm.empty()) {
    return {AuthChallenge(), core::Error::New("no realm found in auth header: " + ShownChallenge(header))};
  }
  return {challenge, core::Error()};
}

std::string JoinQuery(const std::string& url, const std::string& query) {
  if (query.empty()) return url;
  const std::size_t hash = url.find('#');
  const std::string base = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string joined = base;
  if (base.find('?') == std::string::npos) {
    joined += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    joined += '&';
  }
  return joined + query + fragment;
}

std::string buildTokenURL(const std::string& realm, const std::string& service, const std::string& scope) {
  std::map<std::string, std::string> params;
  if (!service.empty()) params["service"] = service;
  if (!scope.empty()) params["scope"] = scope;
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    query += formEscape(key) + "=" + formEscape(value);
  }
  return JoinQuery(realm, query);
}

std::string RedactTokenMembers(std::string_view body) { return redactTokens(body, nullptr); }

std::pair<std::string, core::Error> parseTokenResponse(const std::string& body,
                                                       std::string_view content_type) {
  std::vector<RedactedSpan> spans;
  const bool quoted = isQuotable(body);
  const std::string shown = quoted ? redactTokens(body, &spans) : std::string();
  // A body of another shape is described, never quoted.
  const auto described = [&body, content_type](const std::string& why) {
    return core::Error::New(fmt::format("failed to unmarshal token response: {} ({} {}, {})", why,
                                        body.size(), body.size() == 1 ? "byte" : "bytes",
                                        content_type.empty() ? std::string("no Content-Type")
                                                             : "Content-Type: " + std::string(content_type)));
  };
  const auto unmarshal = [&](const std::string& why) {
    if (!quoted) return described("the body is not a JSON object");
    return core::Error::New(fmt::format("failed to unmarshal token response: {}, body: {}", why, shown));
  };
  const auto invalid = [&](const std::string& why) {
    if (!quoted) return described("the body is not a JSON object");
    return core::Error::New(fmt::format("invalid token response: {}, body: {}", why, shown));
  };
  // The JSON reader passes over a byte order mark, and ends its input at a
  // NUL byte between values; the token clients refuse both.
  if (core::HasPrefix(body, kByteOrderMark))
    return {"", invalid("the body begins with a UTF-8 byte order mark")};
  TokenResponseReader reader;
  if (!nlohmann::json::sax_parse(body, &reader)) return {"", unmarshal(readerMessage(reader, spans))};
  // A NUL byte inside a value fails the reading above: one that is left
  // comes after the top-level value.
  if (body.find('\0') != std::string::npos) return {"", invalid("data after the top-level value")};
  // The literal null reads as an object without members.
  if (reader.TopKind() != "object" && reader.TopKind() != "null") {
    return {"", described(fmt::format("cannot unmarshal {} into an object", reader.TopKind()))};
  }
  if (!reader.WrongKind().empty()) return {"", invalid(reader.WrongKind())};
  // The token clients take "access_token" when "token" is empty.
  const auto& token = reader.Token();
  const auto& access_token = reader.AccessToken();
  if (token.present && token.is_string && !token.text.empty()) return {token.text, core::Error()};
  if (access_token.present && access_token.is_string && !access_token.text.empty()) {
    return {access_token.text, core::Error()};
  }
  if ((token.present && token.is_string) || (access_token.present && access_token.is_string)) {
    return {"", core::Error()};
  }
  return {"", core::Error::New("no token found in response: " + shown)};
}

namespace {

// The start of the error of an answer that failed with its status.
std::string statusFailure(int status) { return fmt::format("token request failed with status {}: ", status); }

}  // namespace

TokenAnswer sendTokenRequest(const std::string& url, const std::optional<BasicAuthCredentials>& credentials,
                             std::chrono::milliseconds time_limit) {
  auto [req, build_err] = NewRequest(Context::Background(), "GET", url);
  if (build_err) return {"", 0, build_err};
  if (credentials && !credentials->Username.empty() && !credentials->Password.empty()) {
    req.Header.Set("Authorization", basicAuth(credentials->Username, credentials->Password));
  }
  if (std::string ua = userAgent(); !ua.empty()) req.Header.Set("User-Agent", ua);

  HTTPClient client = HTTPClient::Shared(time_limit);
  bool arrived = false;
  auto [resp, err] = client.DoAndRead(req, &arrived);
  if (!arrived) return {"", 0, err};
  // A redirect to another host or port, or down to plain HTTP, went on
  // without the credentials: what answered there says nothing about them.
  if (!resp.AuthorizationWithheld.empty()) {
    return {"", resp.StatusCode,
            core::Error::New("the token service redirected the request to " + resp.AuthorizationWithheld +
                             " and the credentials were not sent")};
  }
  if (err) {
    // A refusal is judged by its status, as a pull judges it: a body that
    // does not decode leaves it a refusal, named with what became of the
    // body.
    if (resp.StatusCode >= 400 && !err.IsNetworkKind()) {
      return {"", resp.StatusCode,
              core::Error::Wrap(statusFailure(resp.StatusCode) + "the body could not be read: " + err.Message(),
                                err)};
    }
    return {"", resp.StatusCode, core::Error::Wrap("failed to read response body: " + err.Message(), err)};
  }
  if (resp.StatusCode >= 400) {
    return {"", resp.StatusCode,
            core::Error::New(statusFailure(resp.StatusCode) + RedactTokenMembers(resp.Body))};
  }
  auto [token, parse_err] = parseTokenResponse(resp.Body, resp.Header.Get("Content-Type"));
  if (parse_err) return {"", resp.StatusCode, parse_err};
  return {token, resp.StatusCode, core::Error()};
}

std::string BasicAuthorization(const BasicAuthCredentials& credentials) {
  return basicAuth(credentials.Username, credentials.Password);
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

bool IsTokenRefusal(const TokenAnswer& answer) {
  if (!answer.Err || (answer.Status != 401 && answer.Status != 403)) return false;
  return core::HasPrefix(answer.Err.Message(), statusFailure(answer.Status));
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
