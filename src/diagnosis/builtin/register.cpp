#include "diagnosis/builtin/register.h"

#include "diagnosis/core/registry.h"

namespace vantrel::builtin {

void RegisterBuiltinPlugins() {
  // Each built-in step is added here, in start-up order.
}

}  // namespace vantrel::builtin
