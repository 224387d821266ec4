// Reading a WWW-Authenticate value: its challenges, each a scheme and its
// parameters (RFC 9110, section 11.6.1). The token client reads the bearer
// challenge's realm, service and scope here; the registry checks read the
// error code of a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::actions {

// The authentication scheme a WWW-Authenticate value begins with, as
// written ("Bearer", "Basic"); "" when it does not begin with one (a token
// followed by "=" is a parameter, not a scheme).
std::string ChallengeScheme(std::string_view challenge);

// The value of the parameter `name` (compared without case) of any
// challenge in a WWW-Authenticate value, unquoted; nullopt when there is
// none. A quoted value that is never closed runs to the end of the value.
std::optional<std::string> ChallengeParam(std::string_view challenge, std::string_view name);

// The value of the parameter `name` (compared without case, as a whole
// name) of the value's first Bearer challenge, wherever it stands among the
// value's challenges, or of the parameters that open a value without a
// scheme; nullopt when there is none, or when its quoted value is never
// closed.
std::optional<std::string> BearerParam(std::string_view challenge, std::string_view name);

// Whether any challenge of a WWW-Authenticate value has the scheme Bearer
// (compared without case), at any position: a registry may offer Basic
// first and Bearer after it, in one value or in several.
bool OffersBearer(std::string_view challenge);

}  // namespace vantrel::actions
