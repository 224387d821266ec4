/*
 * Byte-level text helpers: ASCII-only case mapping, comparison and trimming, a trim that matches
 * the UTF-8 encodings of Unicode space characters, lexical slash-path cleaning, host/port
 * splitting and local time formatting. Apart from LocalTimeNow, each one works on the bytes it is
 * given and returns a new value.
 */
#include "diagnosis/core/strings.h"

#include <array>

namespace vantrel::core {
namespace {

// '\t' through '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the white-space character that starts (or, with `at_end`, ends)
// `s`; 0 when there is none.
size_t unicodeSpaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  if (isASCIISpace(static_cast<unsigned char>(at_end ? s.back() : s.front()))) return 1;
  static constexpr std::array<std::string_view, 19> kSpaces = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view sp : kSpaces) {
    if (s.size() < sp.size()) continue;
    std::string_view part = at_end ? s.substr(s.size() - sp.size()) : s.substr(0, sp.size());
    if (part == sp) return sp.size();
  }
  return 0;
}

}  // namespace

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string ToLower(std::string s) {
  for (char& c : s) c = lowerASCII(c);
  return s;
}

std::string ToUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// substr clamps to the string's length, so a prefix longer than s simply fails to match.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && isASCIISpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return TrimRightSpace(s);
}

std::string TrimRightSpace(std::string_view s) {
  while (!s.empty() && isASCIISpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string TrimUnicodeSpace(std::string_view s) {
  while (size_t n = unicodeSpaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = unicodeSpaceLength(s, true)) s.remove_suffix(n);
  return std::string(s);
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    const std::string elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    // ".." cancels the last real element. With nothing to cancel, it is kept in a relative path
    // ("a/../../b" becomes "../b") and dropped at the root ("/../x" becomes "/x").
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(elem);
  }
  const std::string out = (rooted ? "/" : "") + Join(parts, "/");
  // A path that cancels out entirely, such as "a/..", joins to "" and becomes ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty dir leaves name to be cleaned alone, so no leading "/" is made up.
  return CleanPath(dir.empty() ? name : dir + "/" + name);
}

bool IsHTTPTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

HostPort SplitHostPort(std::string_view text) {
  HostPort out;
  std::size_t colon = std::string_view::npos;
  // A bracketed host runs to the first ']'; without one, the whole text is the host with no port.
  // A port is taken only when ':' comes right after ']', so "[::1]:80" gives "::1" and "80".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      out.Host = std::string(text);
      return out;
    }
    out.Host = std::string(text.substr(1, close - 1));
    if (close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
  } else {
    colon = text.find(':');
    // Two or more colons, as in "fe80::1", leave the whole text as the host.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      colon = std::string_view::npos;  // a bare IPv6 address
    }
    out.Host = std::string(text.substr(0, colon));
  }
  if (colon != std::string_view::npos) {
    out.Port = std::string(text.substr(colon + 1));
    out.HasPort = true;
  }
  return out;
}

std::string LocalTimeNow(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  // strftime gives 0 when the result would not fit in 64 bytes, so the answer is then empty.
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace vantrel::core
