// Reading a step's inputs the same way in every built-in plugin.
#pragma once

#include <string>

#include "diagnosis/core/value.h"

namespace vantrel::builtin {

// A required text input. Returns the failure text ("missing required input:
// <key>" when it is absent, "invalid <key> input" when it is not a text or is
// empty), or "" with the text in `value`.
std::string RequiredText(const core::ValueMap& inputs, const std::string& key, std::string& value);

}  // namespace vantrel::builtin
