// The User-Agent text every HTTPS request carries: an optional prefix from
// the environment, then "vantrel/<version>".
#pragma once

#include <string>
#include <string_view>

#include "diagnosis/core/error.h"

namespace vantrel::diagnosis {

inline constexpr const char* kUserAgentEnv = "ZENTARA_CLOUD_VANTREL_USER_AGENT";
inline constexpr const char* kCompatModeEnv = "ZENTARA_CLOUD_VANTREL_COMPAT_MODE";

// Built anew on each call from the environment (never cached) and the stored
// version. Safe to call from any thread.
std::string UserAgent();
// An error naming ZENTARA_CLOUD_VANTREL_USER_AGENT when its value holds a
// carriage return or a line feed: sent as it is, such a prefix would end the
// User-Agent header and add headers of its own. Checked once at start-up;
// every other value is used verbatim.
core::Error CheckUserAgentEnv();
// Stores the version text; called once at start-up. "unknown" until then.
void SetVersion(const std::string& version);
std::string Version();

// Reduces a text to HTTP token form: runs of non-token characters become a
// single "-", and none are left at either end.
std::string sanitizeUAToken(std::string_view text);

}  // namespace vantrel::diagnosis
