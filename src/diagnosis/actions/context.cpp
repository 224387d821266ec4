#include "diagnosis/actions/context.h"

#include <atomic>

namespace vantrel::actions {

struct Context::State {
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> cancelled{false};
};

Context Context::Background() { return Context(); }

Context Context::WithTimeout(Clock::duration d) {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->deadline = Clock::now() + d;
  return c;
}

void Context::Cancel() const {
  if (state_) state_->cancelled = true;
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
