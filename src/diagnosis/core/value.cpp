/*
 * Readers that turn a dynamic Value into a plain C++ answer, falling back to an empty answer for
 * any other kind. A map lookup reports presence separately from the value.
 */
#include "diagnosis/core/value.h"

#include <cmath>
#include <limits>

namespace vantrel::core {

std::string ReadString(const Value& v) {
  const std::string* s = v.AsText();
  return s ? *s : std::string();
}

int64_t ReadInt(const Value& v) {
  if (const int64_t* i = v.AsInt()) return *i;
  // Only kInt and kFloat count as numbers; a numeric text such as "42" gives 0.
  if (const double* f = v.AsFloat()) {
    double d = *f;
    if (std::isnan(d)) return 0;
    double t = std::trunc(d);
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  return 0;
}

bool ReadBool(const Value& v) {
  const bool* b = v.AsBool();
  return b ? *b : false;
}

TextList ReadStringSlice(const Value& v) {
  if (const TextList* t = v.AsTextList()) return *t;
  TextList out;
  if (const ValueList* l = v.AsList()) {
    // Items of other kinds are skipped, so a list holding "a", 1 and "b" reads as {"a", "b"}.
    for (const Value& item : *l)
      if (const std::string* s = item.AsText()) out.push_back(*s);
  }
  return out;
}

std::pair<Value, bool> Lookup(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {Value(), false};
  return {it->second, true};
}

}  // namespace vantrel::core
