// The User-Agent text every HTTPS request carries: an optional prefix from
// the environment, then "vantrel/<version>".
#pragma once

#include <string>
#include <string_view>

namespace vantrel::diagnosis {

inline constexpr const char* kUserAgentEnv = "ZENTARA_CLOUD_VANTREL_USER_AGENT";
inline constexpr const char* kCompatModeEnv = "ZENTARA_CLOUD_VANTREL_COMPAT_MODE";

// Built anew on each call from the environment (never cached) and the stored
// version. Safe to call from any thread.
std::string UserAgent();
// Stores the version text; called once at start-up. "unknown" until then.
void SetVersion(const std::string& version);
std::string Version();

// Reduces a text to HTTP token form: runs of non-token characters become a
// single "-", and none are left at either end.
std::string sanitizeUAToken(std::string_view text);
// RFC 7230 token character.
bool isTChar(unsigned char c);

}  // namespace vantrel::diagnosis
