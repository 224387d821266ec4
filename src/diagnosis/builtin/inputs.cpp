/*
 * Reads a required text input. On failure it leaves value untouched, so callers check the returned
 * text first.
 */
#include "diagnosis/builtin/inputs.h"

namespace vantrel::builtin {

std::string RequiredText(const core::ValueMap& inputs, const std::string& key, std::string& value) {
  auto [v, present] = core::Lookup(inputs, key);
  if (!present) return "missing required input: " + key;
  const std::string* text = v.AsText();
  if (text == nullptr || text->empty()) return "invalid " + key + " input";
  value = *text;
  return "";
}

}  // namespace vantrel::builtin
