#include "diagnosis/actions/spinner.h"

#include <atomic>
#include <ostream>
#include <system_error>
#include <thread>

#include "diagnosis/actions/spinner_testing.h"
#include "diagnosis/core/format.h"
#include "diagnosis/core/stdio.h"

namespace vantrel::actions {

void StopSignal::Raise() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Raised() {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

bool StopSignal::WaitFor(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, period, [this] { return raised_; });
}

void CompletionCounter::Done() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --n_;
  }
  cv_.notify_all();
}

void CompletionCounter::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return n_ <= 0; });
}

namespace {

// The frame period in milliseconds; only tests change it.
std::atomic<std::chrono::milliseconds::rep> g_frame_period{kProgressFramePeriod.count()};

// One unbuffered write; failures are ignored.
void write(const std::string& text) {
  std::lock_guard<std::mutex> lock(core::OutMutex());
  std::ostream& out = core::Out();
  out << text;
  out.flush();
  out.clear();
}

}  // namespace

void ShowProgress(const std::string& text, StopSignal& stop, CompletionCounter& done) {
  struct CountDown {
    CompletionCounter& c;
    ~CountDown() { c.Done(); }
  } count_down{done};
  // The text can name a host that a registry's challenge gave (the token
  // service's): it is shown on one line, controls escaped.
  const std::string message = core::OneLine(text);

  static const char* const kFrames[] = {"|", "/", "-", "\\"};
  write(message + " ");
  int frame = 0;
  while (!stop.Raised()) {
    write("\r" + message + " " + kFrames[frame]);
    if (stop.WaitFor(std::chrono::milliseconds(g_frame_period.load()))) break;
    frame = (frame + 1) % 4;
  }
  write("\r" + message + " Done!\n");
}

ScopedProgressFramePeriodForTesting::ScopedProgressFramePeriodForTesting(std::chrono::milliseconds period)
    : old_(g_frame_period.exchange(period.count())) {}

ScopedProgressFramePeriodForTesting::~ScopedProgressFramePeriodForTesting() {
  g_frame_period.store(old_.count());
}

void RunWithProgress(const std::string& message, const std::function<void()>& action) {
  StopSignal stop;
  CompletionCounter done(1);
  std::thread worker;
  try {
    worker = std::thread([&] { ShowProgress(message, stop, done); });
  } catch (const std::system_error&) {
    // No thread to spare (a limit on processes or on memory): the action
    // still runs, and the lines are those of an action that ends before
    // the first frame.
    const std::string line = core::OneLine(message);
    write(line + " ");
    if (action) action();
    write("\r" + line + " Done!\n");
    return;
  }
  struct Finish {
    StopSignal& stop;
    CompletionCounter& done;
    std::thread& worker;
    ~Finish() {
      stop.Raise();
      done.Wait();
      worker.join();
    }
  } finish{stop, done, worker};
  if (action) action();
}

}  // namespace vantrel::actions
