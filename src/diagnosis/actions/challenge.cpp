#include "diagnosis/actions/challenge.h"

#include <functional>

#include "diagnosis/core/strings.h"

namespace vantrel::actions {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One parameter as read: its name, its value unquoted, and whether a quoted
// value was closed.
struct Param {
  std::string_view scheme;  // the challenge it belongs to; "" before any scheme
  std::string_view name;
  std::string value;
  bool closed = true;
};

// Reads the challenges of a WWW-Authenticate value in order, calling
// `visit` for each parameter until it returns true. A token that is not
// followed by "=" starts a new challenge (it is that challenge's scheme,
// handed to `on_scheme` when one is given).
void readParams(std::string_view challenge, const std::function<bool(const Param&)>& visit,
                const std::function<void(std::string_view)>& on_scheme = nullptr) {
  size_t i = 0;
  const size_t n = challenge.size();
  std::string_view scheme;
  while (i < n) {
    while (i < n && (isBlank(challenge[i]) || challenge[i] == ',')) ++i;
    const size_t start = i;
    while (i < n && core::IsHTTPTokenChar(challenge[i])) ++i;
    const std::string_view key = challenge.substr(start, i - start);
    size_t j = i;
    while (j < n && isBlank(challenge[j])) ++j;
    if (key.empty() || j >= n || challenge[j] != '=') {
      if (!key.empty()) {
        scheme = key;
        if (on_scheme) on_scheme(key);
      } else if (i < n) {
        ++i;  // a character that starts nothing
      }
      continue;
    }
    Param p;
    p.scheme = scheme;
    p.name = key;
    i = j + 1;
    while (i < n && isBlank(challenge[i])) ++i;
    if (i < n && challenge[i] == '"') {
      p.closed = false;
      for (++i; i < n; ++i) {
        if (challenge[i] == '"') {
          p.closed = true;
          ++i;
          break;
        }
        if (challenge[i] == '\\' && i + 1 < n) ++i;
        p.value += challenge[i];
      }
    } else {
      const size_t v = i;
      while (i < n && challenge[i] != ',' && !isBlank(challenge[i])) ++i;
      p.value = std::string(challenge.substr(v, i - v));
    }
    if (visit(p)) return;
  }
}

}  // namespace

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
  std::string_view wanted_scheme;
  bool chosen = false;
  std::optional<std::string> found;
  readParams(challenge, [&](const Param& p) {
    if (!chosen) {
      if (!p.scheme.empty() && !core::EqualFold(p.scheme, "bearer")) return false;
      wanted_scheme = p.scheme;
      chosen = true;
    }
    if (p.scheme.data() != wanted_scheme.data()) return true;  // the next challenge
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
