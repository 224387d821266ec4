// Seam of the root command for tests; the tool itself never calls it.
#pragma once

#include "diagnosis/service.h"

namespace vantrel::cmd {

// Where the diagnosis service looks modes up (the built-in table when
// unset).
void SetModeLookupForTesting(diagnosis::ModeLookup lookup);

}  // namespace vantrel::cmd
