// Readers that take values out of a step's outputs map for the reports.
// They never fail: a missing key, an absent value or a value of another kind
// gives the reader's empty answer.
#pragma once

#include <cstdint>
#include <string>

#include "diagnosis/core/value.h"

namespace vantrel::output {

std::string getMapString(const core::ValueMap& m, const std::string& key);
int64_t getMapInt(const core::ValueMap& m, const std::string& key);
bool getMapBool(const core::ValueMap& m, const std::string& key);
core::TextList getMapStringSlice(const core::ValueMap& m, const std::string& key);

// HTTP status label for the console findings ("[OK] 200 OK", ...).
std::string GetStatusText(int64_t code);

}  // namespace vantrel::output
