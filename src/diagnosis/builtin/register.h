// Start-up registration of the built-in diagnostic steps.
#pragma once

namespace vantrel::builtin {

// Registers every built-in plugin in the process registry, in the fixed
// order "auth-flow", "packet-capture", "connectivity-test", "dns-resolver".
// A refused registration stops the process (exit status 2).
void RegisterBuiltinPlugins();

}  // namespace vantrel::builtin
