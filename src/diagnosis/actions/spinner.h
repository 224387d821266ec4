// The console progress indicator shown around a slow network action.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace vantrel::actions {

// Raised once when the action has returned; the indicator's wait between
// frames ends at once when it is raised.
class StopSignal {
 public:
  void Raise();
  bool Raised();
  // Waits up to `period` for the signal; true when it is raised.
  bool WaitFor(std::chrono::milliseconds period);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// A counter of running indicator workers that the caller waits on.
class CompletionCounter {
 public:
  explicit CompletionCounter(int n) : n_(n) {}
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

// Time between two frames of the indicator.
constexpr std::chrono::milliseconds kProgressFramePeriod{200};

// The indicator's worker body: writes the message and a rotating frame to
// standard output until `stop` is raised, then the message and "Done!".
void ShowProgress(const std::string& message, StopSignal& stop, CompletionCounter& done);

// Runs `action` on the calling thread while the indicator runs on a worker
// thread; returns once both have finished. Results leave the action through
// the variables it captures.
void RunWithProgress(const std::string& message, const std::function<void()>& action);

}  // namespace vantrel::actions
