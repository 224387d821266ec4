// A cancellation context for network operations: a deadline and a cancel
// flag shared by every copy. The default context never ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vantrel::actions {

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();
  // A context that ends after `d` (or when cancelled).
  static Context WithTimeout(Clock::duration d);

  // What OnCancel returns: while it lives, its `wake` is called when the
  // context is cancelled, on the cancelling thread (or at once, on the
  // watching one, when it already was). `wake` must not block, nor cancel
  // or watch a context itself.
  class CancelWatch {
   public:
    CancelWatch() = default;
    ~CancelWatch();
    CancelWatch(CancelWatch&& other) noexcept;
    CancelWatch& operator=(CancelWatch&&) = delete;
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  // A context that never ends never calls `wake`.
  [[nodiscard]] CancelWatch OnCancel(std::function<void()> wake) const;

  // Ends the context for every copy, and wakes its watchers.
  void Cancel() const;
  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  bool Cancelled() const;
  std::optional<Clock::time_point> Deadline() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::actions
