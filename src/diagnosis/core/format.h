// The one place that renders values the way the tool prints them: the plain
// "%v" form of dynamic values, lists and durations, and the quoted "%q" form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diagnosis/core/value.h"

namespace vantrel::core {

// Plain form: absent as "<nil>", lists as "[a b]", maps as "map[k:v k2:v2]"
// in ascending key order, truth values as true/false.
std::string Plain(const Value& v);
std::string Plain(const std::vector<std::string>& texts);
// Floating-point number in its shortest plain form (1.5, 1e+06, 3).
std::string PlainFloat(double v);

// Duration in units: 0s, 850ns, 850µs, 1.5ms, 10.001s, 1m30s, 2h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Text in double quotes with Go-style escapes ("%q" of a text).
std::string Quote(std::string_view s);
// A single character between single quotes ("%q" of a character).
std::string QuoteChar(char c);

// Text that can come from a server, made safe to print on one line of a
// report or prompt: the characters that IsPrintedOnOneLine refuses and bytes
// that are not valid UTF-8 are written escaped the way Quote writes them
// ("\n", "\x1b", "\u0085", "\u2028", "\u202e", "\U000e0041", "\xff").
// Everything else, UTF-8 and backslashes included, is kept byte for byte; no
// quotes are added.
std::string OneLine(std::string_view s);

// Whether OneLine keeps the character `r` as it is. It escapes C0 controls
// (line breaks, ESC, BEL, backspace, tab and the rest), DEL, C1 controls, the
// Unicode line and paragraph separators, and the invisible characters that
// change how a line reads: the soft hyphen, direction marks, embeddings,
// overrides and isolates, zero-width spaces and joiners, the word joiner and
// invisible operators, the Mongolian vowel separator, the deprecated format
// controls, the BOM, the interlinear annotation controls and the tag
// characters (U+00AD, U+061C, U+180E, U+200B-U+200F, U+202A-U+202E,
// U+2060-U+2064, U+2066-U+206F, U+FEFF, U+FFF9-U+FFFB, U+E0000-U+E007F).
// Quote escapes all of these too.
bool IsPrintedOnOneLine(uint32_t r);

// Decodes the UTF-8 sequence at s[i] into `r`. Returns its length, or 0 when
// the byte at `i` does not start a valid sequence (an overlong form, a
// surrogate, a value beyond U+10FFFF, or a sequence cut short).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r);

}  // namespace vantrel::core
