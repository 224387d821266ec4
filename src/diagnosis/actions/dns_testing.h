// Seam of the host-name lookups for tests; the tool itself reaches it only
// through GetActualIP.
#pragma once

#include <chrono>
#include <string>
#include <tuple>

#include "diagnosis/core/error.h"

namespace vantrel::actions {

// GetActualIP without the indicator and with a chosen limit.
std::tuple<std::string, std::string, core::Error> lookupActualIP(const std::string& domain,
                                                                 std::chrono::milliseconds limit);

}  // namespace vantrel::actions
