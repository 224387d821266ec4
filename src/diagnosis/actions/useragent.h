// The process-wide User-Agent hook that every HTTPS request reads.
#pragma once

#include <functional>
#include <string>

namespace vantrel::actions {

using UserAgentFunc = std::function<std::string()>;

// Stores the hook. Written once, before any request is sent.
void SetUserAgentFunc(UserAgentFunc fn);
// The hook's text for this request, or "" when there is no hook. A request
// carries a User-Agent header only when this is non-empty.
std::string userAgent();

}  // namespace vantrel::actions
