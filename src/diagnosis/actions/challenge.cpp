#include "diagnosis/actions/challenge.h"

#include <functional>

#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Ends one field's value in a ChallengeFields text.
constexpr char kFieldEnd = '\n';

// One parameter as read: its name, its value unquoted, and whether a quoted
// value was closed.
struct Param {
  std::string_view scheme;  // the challenge it belongs to; "" before any scheme of its field
  // Counts the challenges: 0 for the parameters that open the value
  // without a scheme, one more for each scheme and each further field.
  size_t challenge = 0;
  std::string_view name;
  std::string value;
  bool closed = true;
};

// The index just past the quoted string that opens at `open`: after its
// closing quote, or at the end of its field when it is never closed.
size_t quotedEnd(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (i < text.size() && text[i] != kFieldEnd) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != kFieldEnd) ++i;
    ++i;
  }
  return i;
}

// The index of the comma or field end after a parameter's value, passing
// over whatever stands between (quoted strings whole).
size_t restOfParam(std::string_view text, size_t i) {
  while (i < text.size() && text[i] != ',' && text[i] != kFieldEnd) {
    i = text[i] == '"' ? quotedEnd(text, i) : i + 1;
  }
  return i;
}

// Reads the challenges of a WWW-Authenticate value in order, calling
// `visit` for each parameter until it returns true. A token that is not
// followed by "=" starts a new challenge (it is that challenge's scheme,
// handed to `on_scheme` when one is given); so does each field.
void readParams(std::string_view challenge, const std::function<bool(const Param&)>& visit,
                const std::function<void(std::string_view)>& on_scheme = nullptr) {
  size_t i = 0;
  const size_t n = challenge.size();
  std::string_view scheme;
  size_t index = 0;
  while (i < n) {
    while (i < n && (isBlank(challenge[i]) || challenge[i] == ',')) ++i;
    if (i < n && challenge[i] == kFieldEnd) {
      ++i;
      scheme = std::string_view();
      ++index;
      continue;
    }
    const size_t start = i;
    while (i < n && core::IsHTTPTokenChar(challenge[i])) ++i;
    const std::string_view key = challenge.substr(start, i - start);
    size_t j = i;
    while (j < n && isBlank(challenge[j])) ++j;
    if (key.empty() || j >= n || challenge[j] != '=') {
      if (!key.empty()) {
        scheme = key;
        ++index;
        if (on_scheme) on_scheme(key);
      } else if (i < n && challenge[i] != kFieldEnd) {
        ++i;  // a character that starts nothing
      }
      continue;
    }
    Param p;
    p.scheme = scheme;
    p.challenge = index;
    p.name = key;
    i = j + 1;
    while (i < n && isBlank(challenge[i])) ++i;
    if (i < n && challenge[i] == '"') {
      p.closed = false;
      for (++i; i < n && challenge[i] != kFieldEnd; ++i) {
        if (challenge[i] == '"') {
          p.closed = true;
          ++i;
          break;
        }
        if (challenge[i] == '\\' && i + 1 < n && challenge[i + 1] != kFieldEnd) ++i;
        p.value += challenge[i];
      }
    } else {
      // A token: "realm=https://host/path" names the realm "https".
      const size_t v = i;
      while (i < n && core::IsHTTPTokenChar(challenge[i])) ++i;
      p.value = std::string(challenge.substr(v, i - v));
    }
    i = restOfParam(challenge, i);
    if (visit(p)) return;
  }
}

}  // namespace

std::string ChallengeFields(const std::vector<std::string>& values) {
  return core::Join(values, std::string_view(&kFieldEnd, 1));
}

std::string ShownChallenge(std::string_view challenge) {
  std::string out;
  for (char c : challenge) {
    if (c == kFieldEnd) {
      out += ", ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ChallengeScheme(std::string_view challenge) {
  const size_t start = challenge.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  size_t end = start;
  while (end < challenge.size() && core::IsHTTPTokenChar(challenge[end])) ++end;
  if (end == start) return "";
  const size_t after = challenge.find_first_not_of(" \t", end);
  if (after != std::string_view::npos && challenge[after] == '=') return "";
  return std::string(challenge.substr(start, end - start));
}

std::optional<std::string> ChallengeParam(std::string_view challenge, std::string_view name) {
  std::optional<std::string> found;
  readParams(challenge, [&](const Param& p) {
    if (!core::EqualFold(p.name, name)) return false;
    found = p.value;
    return true;
  });
  return found;
}

std::optional<std::string> BearerParam(std::string_view challenge, std::string_view name) {
  // The parameters of the first bearer challenge, or those before any
  // scheme when the value opens with parameters.
  std::optional<size_t> wanted;
  std::optional<std::string> found;
  readParams(challenge, [&](const Param& p) {
    if (!wanted) {
      if (p.challenge != 0 && !core::EqualFold(p.scheme, "bearer")) return false;
      wanted = p.challenge;
    }
    if (p.challenge != *wanted) return true;  // the next challenge
    if (!core::EqualFold(p.name, name)) return false;
    if (p.closed) found = p.value;
    return true;
  });
  return found;
}

bool OffersBearer(std::string_view challenge) {
  bool offered = false;
  readParams(
      challenge, [](const Param&) { return false; },
      [&offered](std::string_view scheme) { offered = offered || core::EqualFold(scheme, "bearer"); });
  return offered;
}

}  // namespace vantrel::actions
