// The process-wide table of available plugins, keyed by name.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "diagnosis/core/error.h"
#include "diagnosis/core/interface.h"

namespace vantrel::core {

class Registry {
 public:
  Error Register(std::shared_ptr<DiagnosticPlugin> plugin);
  std::pair<std::shared_ptr<DiagnosticPlugin>, bool> Get(const std::string& name) const;
  bool Has(const std::string& name) const;
  size_t Count() const;
  std::vector<std::string> GetNames() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<DiagnosticPlugin>> plugins_;
};

// The process's registry, created on first use.
Registry& GetRegistry();
// Register, or stop the process with "failed to register plugin: %v" on
// standard error and exit status 2.
void MustRegister(Registry& registry, std::shared_ptr<DiagnosticPlugin> plugin);
void MustRegisterFunc(std::shared_ptr<DiagnosticPlugin> plugin);

}  // namespace vantrel::core
