// Small text helpers shared by every layer.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core {

std::string Join(const std::vector<std::string>& items, std::string_view sep);
// ASCII case mapping; other bytes are left as they are.
std::string ToLower(std::string s);
std::string ToUpper(std::string s);
// Whether two texts are equal under ASCII case mapping ("Content-Length" and
// "content-length"); other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);
// Whether `s` begins with `prefix` (byte for byte).
bool HasPrefix(std::string_view s, std::string_view prefix);
// Removes ASCII white space (blank, \t, \n, \v, \f, \r) from both ends.
std::string TrimSpace(std::string_view s);
std::string TrimRightSpace(std::string_view s);
// Removes white space as Unicode defines it (ASCII white space, NEL,
// no-break space and the space separators, in UTF-8) from both ends.
std::string TrimUnicodeSpace(std::string_view s);

// Lexical clean-up of a slash-separated path: repeated separators collapse,
// "." elements go, an element followed by ".." goes with it; "" becomes ".".
std::string CleanPath(const std::string& path);
// Joins two path elements with "/" and cleans the result.
std::string JoinPath(const std::string& dir, const std::string& name);

// The parts of a "host[:port]" text. "[v6]" and "[v6]:port" lose their
// brackets (a zone such as "%25eth0" stays in the host); a text with more
// than one colon outside brackets is a bare IPv6 address and has no port.
// The port is the text after the colon, as written ("" for "host:").
struct HostPort {
  std::string Host;
  std::string Port;
  bool HasPort = false;  // a colon followed the host
};
HostPort SplitHostPort(std::string_view text);

// Whether `c` is an HTTP token character (RFC 9110 "tchar"): what a header
// name, an authentication scheme or a parameter name is made of.
bool IsHTTPTokenChar(char c);

// The current local date and time in a strftime pattern ("%Y-%m-%d %H:%M:%S").
std::string LocalTimeNow(const char* pattern);

}  // namespace vantrel::core
