/*
 * Shares one State among all copies of a Context through a shared pointer. Background has no
 * state, so it is never done, and Cancel and OnCancel do nothing for it. Cancel sets the flag and
 * calls every registered watcher under `mu`. OnCancel registers under the same mutex, so a watcher
 * is either called by Cancel or sees the flag and wakes at once, never neither. A CancelWatch
 * keeps the state alive and removes its entry when destroyed.
 */
#include "diagnosis/actions/context.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vantrel::actions {

struct Context::State {
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> cancelled{false};
  // The watchers are called with `mu` held, so that one that has left is
  // never called afterwards.
  std::mutex mu;
  uint64_t next_watch = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> watchers;
};

Context Context::Background() { return Context(); }

Context Context::WithTimeout(Clock::duration d) {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->deadline = Clock::now() + d;
  return c;
}

void Context::Cancel() const {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  // Setting the flag under `mu` is what lets OnCancel decide without a race.
  state_->cancelled = true;
  for (const auto& watcher : state_->watchers) watcher.second();
}

Context::CancelWatch Context::OnCancel(std::function<void()> wake) const {
  CancelWatch watch;
  if (!state_ || !wake) return watch;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->cancelled.load()) {
    wake();
    return watch;
  }
  watch.state_ = state_;
  watch.id_ = ++state_->next_watch;
  state_->watchers.emplace_back(watch.id_, std::move(wake));
  return watch;
}

Context::CancelWatch::CancelWatch(CancelWatch&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // Resetting the source means only the new owner erases the entry when destroyed.
  other.state_.reset();
}

Context::CancelWatch::~CancelWatch() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& watchers = state_->watchers;
  for (auto it = watchers.begin(); it != watchers.end(); ++it) {
    if (it->first == id_) {
      watchers.erase(it);
      break;
    }
  }
}

bool Context::Cancelled() const { return state_ && state_->cancelled.load(); }

bool Context::Done() const {
  if (!state_) return false;
  if (state_->cancelled.load()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

}  // namespace vantrel::actions
