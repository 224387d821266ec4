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

// The current local date and time in a strftime pattern ("%Y-%m-%d %H:%M:%S").
std::string LocalTimeNow(const char* pattern);

}  // namespace vantrel::core
