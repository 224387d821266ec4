// Sets (or, with nullopt, unsets) environment variables for one scope and
// restores them afterwards.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

// Each variable's value from before the scope is saved as the scope starts and put back when the
// object is destroyed.
class ScopedEnv {
 public:
  using Setting = std::pair<const char*, std::optional<std::string>>;

  ScopedEnv(const char* name, std::optional<std::string> value)
      : ScopedEnv({Setting{name, std::move(value)}}) {}
  ScopedEnv(std::initializer_list<Setting> settings) {
    for (const auto& [name, value] : settings) {
      const char* old = std::getenv(name);
      // The old value is copied now because the setenv or unsetenv below may change what getenv's
      // pointer shows.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    // Restoring in reverse means that, with a name given twice, its value from before the first
    // setting is the one that remains.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Names are kept as copies, so restoring does not rely on the callers' pointers.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vantrel::testing
