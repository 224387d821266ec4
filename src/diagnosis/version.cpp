#include "diagnosis/version.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

namespace vantrel::diagnosis {

const char* BuildVersion() { return VANTREL_VERSION; }

}  // namespace vantrel::diagnosis
