/*
 * Turns values into display text and escapes strings for quoted or single-line output. Plain
 * recurses through lists and maps, and record kinds print through their own PlainString.
 * PlainFloat reshapes shortest round-trip digits into decimal or exponent form. FormatDuration
 * writes a duration right to left into a fixed buffer. Quote, OneLine and QuoteChar walk UTF-8
 * with DecodeRune, escaping each invalid byte on its own and each rune that should not appear raw.
 */
#include "diagnosis/core/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vantrel::core {

// Items are joined by single spaces inside brackets: {"a","b"} gives "[a b]", and an empty list
// gives "[]".
std::string Plain(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ' ';
    out += texts[i];
  }
  out += ']';
  return out;
}

std::string PlainFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars emits the shortest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = false;
  size_t pos = 0;
  if (sci[0] == '-') {
    neg = true;
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  // For example, 1234.5 gives "1.2345e+03", so digits is "12345" and exp is 3, making dp 4 and the
  // output "1234.5".
  int exp = std::stoi(sci.substr(e + 1));
  std::string out = neg ? "-" : "";
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;
  // Values with exponents below -4 or at least 6 keep exponent form with two or more exponent
  // digits: 1e6 gives "1e+06" and 0.00001 gives "1e-05".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  // For 0.001, digits "1" and exp -3 give dp -2, so the output is "0." plus two zeros plus "1".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string Plain(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kAbsent:
      return "<nil>";
    case Value::Kind::kText:
      return *v.AsText();
    case Value::Kind::kInt:
      return std::to_string(*v.AsInt());
    case Value::Kind::kFloat:
      return PlainFloat(*v.AsFloat());
    case Value::Kind::kBool:
      return *v.AsBool() ? "true" : "false";
    case Value::Kind::kTextList:
      return Plain(*v.AsTextList());
    case Value::Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const Value& item : *v.AsList()) {
        if (!first) out += ' ';
        first = false;
        out += Plain(item);
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, item] : *v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        out += Plain(item);
      }
      return out + "]";
    }
    case Value::Kind::kRecord:
      return v.AsRecordBase()->PlainString();
  }
  // Reached only for a kind not handled in the switch.
  return "";
}

namespace {

// Writes the fraction of v/10^prec into the tail of the buffer, dropping
// trailing zeros (and the point when nothing is left).
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Trailing zeros are skipped until the first non-zero digit, after which inner zeros are kept.
  // On return, v holds the whole part. For example, v=1500000 with prec 6 writes ".5" and leaves
  // v=1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Zero still writes one digit, so every field prints at least "0".
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Forty bytes hold the longest result, the most negative duration written in hours, minutes and
  // seconds.
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating through unsigned arithmetic keeps the most negative int64 from overflowing.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    // Zero returns before the buffer is used, so it prints "0s" with no unit prefix.
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // micro sign, UTF-8 C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // 1500000ns takes the millisecond branch, where the fraction gives ".5" and the whole part
    // "1", for "1.5ms".
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // At one second or more, the nine fraction digits are seconds; 90s gives "1m30s". Zero fields
    // between are still written, so 3600s gives "1h0m0s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Returns the byte length of the UTF-8 sequence at i and stores its code point in r. It returns 0
// for a bad lead byte, a truncated sequence, a bad continuation byte, an overlong form, a value
// above the Unicode range, or a surrogate. For example, C0 80 decodes to 0, below the two-byte
// minimum, so it returns 0. The caller must ensure i < s.size().
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    r = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

namespace {

// Characters that are not drawn but change how the text around them reads:
// the soft hyphen, the Arabic letter mark, the Mongolian vowel separator,
// the zero-width space, joiners and direction marks, the direction
// embeddings and overrides, the word joiner and invisible operators, the
// direction isolates, the deprecated shaping and digit controls, the
// zero-width no-break space (BOM), the interlinear annotation controls and
// the tag characters.
bool isInvisibleFormat(uint32_t r) {
  return r == 0x00AD || r == 0x061C || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE0000 && r <= 0xE007F);
}

}  // namespace

bool IsPrintedOnOneLine(uint32_t r) {
  // C0 controls, DEL and the C1 range count as controls; the line and paragraph separators and
  // invisible format characters are also rejected.
  const bool control = r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0);
  return !control && r != 0x2028 && r != 0x2029 && !isInvisibleFormat(r);
}

namespace {

bool isPrintRune(uint32_t r) {
  if (!IsPrintedOnOneLine(r)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // This rejects every code point whose low sixteen bits are FFFE or FFFF, in any plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Escapes one rune that is not printed as it is.
void appendControl(std::string& out, uint32_t r) {
  char tmp[16];
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(tmp, sizeof tmp, "\\x%02x", r);
  } else if (r < 0x10000) {
    std::snprintf(tmp, sizeof tmp, "\\u%04x", r);
  } else {
    std::snprintf(tmp, sizeof tmp, "\\U%08x", r);
  }
  out += tmp;
}

void appendEscaped(std::string& out, uint32_t r, char quote) {
  // The active quote character and the backslash take a backslash escape before any other rule
  // applies.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  appendControl(out, r);
}

void appendInvalidByte(std::string& out, char byte) {
  char tmp[8];
  // Each invalid byte is escaped on its own, so a lone 0xFF becomes "\xff".
  std::snprintf(tmp, sizeof tmp, "\\x%02x", static_cast<unsigned char>(byte));
  out += tmp;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, i, r);
    if (len == 0) {
      appendInvalidByte(out, s[i]);
      ++i;
      continue;
    }
    // Quote also escapes private-use runes and the FFFE/FFFF code points that OneLine leaves raw.
    if (r != '"' && r != '\\' && isPrintRune(r)) {
      out.append(s.substr(i, len));
    } else {
      appendEscaped(out, r, '"');
    }
    i += len;
  }
  out += '"';
  return out;
}

// Adds no quotes and leaves quotes and backslashes alone; line breaks and other controls become
// escapes such as "\n", so the result never spans lines.
std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII is copied directly without decoding.
    if (c >= 0x20 && c < 0x7F) {
      out += s[i++];
      continue;
    }
    uint32_t r = 0;
    const size_t len = DecodeRune(s, i, r);
    if (len == 0) {
      appendInvalidByte(out, s[i]);
      ++i;
      continue;
    }
    if (IsPrintedOnOneLine(r)) {
      out.append(s.substr(i, len));
    } else {
      appendControl(out, r);
    }
    i += len;
  }
  return out;
}

std::string QuoteChar(char c) {
  std::string out = "'";
  auto r = static_cast<unsigned char>(c);
  if (r != '\'' && r != '\\' && r >= 0x20 && r < 0x7F) {
    out += c;
  } else if (r >= 0x80) {
    // A lone byte of 0x80 or more stands for the rune of that value.
    if (isPrintRune(r)) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      appendEscaped(out, r, '\'');
    }
  } else {
    appendEscaped(out, r, '\'');
  }
  out += '\'';
  return out;
}

}  // namespace vantrel::core
