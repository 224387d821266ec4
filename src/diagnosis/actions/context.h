// A cancellation context for network operations: a deadline and a cancel
// flag shared by every copy. The default context never ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace vantrel::actions {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  // A context that ends after `d` (or when cancelled).
  static Context WithTimeout(Clock::duration d);

  // Ends the context for every copy.
  void Cancel() const;
  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  bool Cancelled() const;
  std::optional<Clock::time_point> Deadline() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::actions
