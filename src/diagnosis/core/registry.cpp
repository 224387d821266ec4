/*
 * Keeps the named plugins in one map behind a reader–writer lock. Register takes the lock
 * exclusively and the lookups share it. GetRegistry hands out the single process-wide instance,
 * which MustRegisterFunc fills, stopping the process on any rejected registration.
 */
#include "diagnosis/core/registry.h"

#include <cstdlib>
#include <mutex>
#include <ostream>

#include "diagnosis/core/stdio.h"

namespace vantrel::core {

// Name() is read before the lock is taken. A null plugin, an empty name or a name already present
// is refused, and the first registration of a name stays.
Error Registry::Register(std::shared_ptr<DiagnosticPlugin> plugin) {
  if (!plugin) return Error::New("cannot register nil plugin");
  std::string name = plugin->Name();
  if (name.empty()) return Error::New("plugin name cannot be empty");
  std::unique_lock lock(mu_);
  if (plugins_.count(name)) return Error::New("plugin '" + name + "' is already registered");
  plugins_.emplace(std::move(name), std::move(plugin));
  return Error();
}

std::pair<std::shared_ptr<DiagnosticPlugin>, bool> Registry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = plugins_.find(name);
  if (it == plugins_.end()) return {nullptr, false};
  return {it->second, true};
}

bool Registry::Has(const std::string& name) const { return Get(name).second; }

size_t Registry::Count() const {
  std::shared_lock lock(mu_);
  return plugins_.size();
}

// Names come out in the map's key order, that is sorted byte by byte.
std::vector<std::string> Registry::GetNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, plugin] : plugins_) names.push_back(name);
  return names;
}

Registry& GetRegistry() {
  // Function-local static: created exactly once, on first use, thread-safe.
  static Registry* registry = new Registry();
  return *registry;
}

void MustRegister(Registry& registry, std::shared_ptr<DiagnosticPlugin> plugin) {
  Error err = registry.Register(std::move(plugin));
  if (err) {
    Err() << "failed to register plugin: " << err.Message() << "\n";
    Err().flush();
    // _Exit runs no destructors and no exit handlers, so the flush above is what puts the message
    // out when Err() has been swapped for a buffering stream.
    std::_Exit(2);
  }
}

void MustRegisterFunc(std::shared_ptr<DiagnosticPlugin> plugin) {
  MustRegister(GetRegistry(), std::move(plugin));
}

}  // namespace vantrel::core
