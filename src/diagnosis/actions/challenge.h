// Reading a WWW-Authenticate value: its challenges, each a scheme and its
// parameters (RFC 9110, section 11.6.1). The token client reads the bearer
// challenge's realm, service and scope here; the registry checks read the
// error code of a refusal.
//
// A value read here is one field's value, or the values of several fields of
// one answer, each on a line of its own (ChallengeFields; no field value
// holds a line feed). Each field is read on its own: a quoted value that is
// never closed ends with its field, and the next field begins a challenge
// of its own. A parameter's value is a quoted string or a token (an unquoted
// value ends at the first character that is not a token character, as in
// "realm=https://…", which is "https"); what follows a value up to the next
// comma of its field belongs to no parameter and is passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::actions {

// The values of an answer's WWW-Authenticate fields, in order, as the
// readers below take them: one a line.
std::string ChallengeFields(const std::vector<std::string>& values);

// A value as it is shown: the fields of a ChallengeFields text joined with
// ", " into the one list they stand for (RFC 9110, section 5.3); a single
// field's value as it is.
std::string ShownChallenge(std::string_view challenge);

// The authentication scheme a WWW-Authenticate value begins with, as
// written ("Bearer", "Basic"); "" when it does not begin with one (a token
// followed by "=" is a parameter, not a scheme).
std::string ChallengeScheme(std::string_view challenge);

// The value of the parameter `name` (compared without case) of any
// challenge in a WWW-Authenticate value, unquoted; nullopt when there is
// none. A quoted value that is never closed runs to the end of its field.
std::optional<std::string> ChallengeParam(std::string_view challenge, std::string_view name);

// The value of the parameter `name` (compared without case, as a whole
// name) of the value's first Bearer challenge, wherever it stands among the
// value's challenges, or of the parameters that open the value without a
// scheme; nullopt when there is none, or when its quoted value is never
// closed.
std::optional<std::string> BearerParam(std::string_view challenge, std::string_view name);

// Whether any challenge of a WWW-Authenticate value has the scheme Bearer
// (compared without case), at any position: a registry may offer Basic
// first and Bearer after it, in one field or in several.
bool OffersBearer(std::string_view challenge);

}  // namespace vantrel::actions
