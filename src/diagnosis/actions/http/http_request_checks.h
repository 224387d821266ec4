// The checks a request passes before anything is sent: its headers, the
// proxy it would go through, and the user information of its URL, which is
// never sent and never shown.
#pragma once

#include <string>

#include "diagnosis/actions/http/http_client.h"
#include "diagnosis/core/error.h"

namespace vantrel::actions::internal {

// The refusal of a header whose name or value could end the header line
// early (CR, LF or NUL), or of a name that is not a token; absent when every
// header may be sent. Not of the network kind: nothing was sent.
core::Error CheckHeaders(const std::string& request, const Headers& headers);

// Why `proxy` cannot be used ("invalid proxy URL …", with the proxy shown
// without anything up to its last "@", so that no part of a password is
// shown however it is written); absent when it can. A user name or password
// that holds a control character once percent-decoded (a byte below 0x20,
// or 0x7F), which libcurl would drop the proxy for, is refused by naming
// the part that holds it.
core::Error CheckProxyURL(const std::string& request, const std::string& proxy);

// `url` without user information ("https://x:y@h/" -> "https://h/"); the
// text itself when it holds none or does not parse.
std::string StripUserInfo(const std::string& url);

// The text of a URL with any user information cut out, whether or not the
// rest parses; for messages.
std::string RedactUserInfo(const std::string& url);

}  // namespace vantrel::actions::internal
