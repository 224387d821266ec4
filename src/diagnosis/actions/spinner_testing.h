// Seams of the progress indicator for tests; the tool itself never calls them.
#pragma once

#include <chrono>

namespace vantrel::actions {

// Sets the time between two frames of the indicators shown while the object
// lives (kProgressFramePeriod otherwise), so that a test states the period
// its time limits are taken from.
class ScopedProgressFramePeriodForTesting {
 public:
  explicit ScopedProgressFramePeriodForTesting(std::chrono::milliseconds period);
  ~ScopedProgressFramePeriodForTesting();
  ScopedProgressFramePeriodForTesting(const ScopedProgressFramePeriodForTesting&) = delete;
  ScopedProgressFramePeriodForTesting& operator=(const ScopedProgressFramePeriodForTesting&) = delete;

 private:
  std::chrono::milliseconds old_;
};

}  // namespace vantrel::actions
