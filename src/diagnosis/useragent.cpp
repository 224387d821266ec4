#include "diagnosis/useragent.h"

#include <cstdlib>
#include <mutex>

#include "diagnosis/core/strings.h"

namespace vantrel::diagnosis {
namespace {

std::mutex& versionMutex() {
  static std::mutex mu;
  return mu;
}

std::string& versionText() {
  static std::string* v = new std::string("unknown");
  return *v;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

void SetVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(versionMutex());
  versionText() = version;
}

std::string Version() {
  std::lock_guard<std::mutex> lock(versionMutex());
  return versionText();
}

// Every byte of a multi-byte or invalid UTF-8 sequence is outside ASCII and
// so not a token character; replacing bytes one by one and collapsing the
// runs gives the same text as replacing whole characters.
std::string sanitizeUAToken(std::string_view text) {
  std::string out;
  bool pending_dash = false;
  for (char ch : text) {
    if (!core::IsHTTPTokenChar(ch)) {
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) out += '-';
    pending_dash = false;
    out += ch;
  }
  return out;
}

core::Error CheckUserAgentEnv() {
  if (env(kUserAgentEnv).find_first_of("\r\n") == std::string::npos) return core::Error();
  return core::Error::New(std::string("invalid ") + kUserAgentEnv +
                          ": the value holds a line break (CR or LF), which an HTTP header cannot carry");
}

std::string UserAgent() {
  const std::string base = "vantrel/" + Version();
  std::string prefix = env(kUserAgentEnv);
  if (prefix.empty()) {
    const std::string compat = env(kCompatModeEnv);
    if (!compat.empty()) prefix = sanitizeUAToken(compat);
  }
  return prefix.empty() ? base : prefix + " " + base;
}

}  // namespace vantrel::diagnosis
