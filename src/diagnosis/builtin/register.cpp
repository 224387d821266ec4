#include "diagnosis/builtin/register.h"

#include "diagnosis/builtin/auth_plugin.h"
#include "diagnosis/builtin/capture_plugin.h"
#include "diagnosis/builtin/connectivity_plugin.h"
#include "diagnosis/builtin/dns_plugin.h"
#include "diagnosis/core/registry.h"

namespace vantrel::builtin {

void RegisterBuiltinPlugins() {
  // Each built-in step is added here, in start-up order.
  core::MustRegisterFunc(NewAuthPlugin());
  core::MustRegisterFunc(NewCapturePlugin());
  core::MustRegisterFunc(NewConnectivityPlugin());
  core::MustRegisterFunc(NewDNSPlugin());
}

}  // namespace vantrel::builtin
