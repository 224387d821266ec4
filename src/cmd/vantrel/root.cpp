#include "cmd/vantrel/root.h"

#include "diagnosis/builtin/register.h"

namespace vantrel::cmd {

int Main(int, char**) {
  builtin::RegisterBuiltinPlugins();
  return 0;
}

}  // namespace vantrel::cmd
