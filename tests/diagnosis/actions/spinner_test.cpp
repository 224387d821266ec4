#include "diagnosis/actions/spinner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "diagnosis/actions/spinner_testing.h"
#include "diagnosis/core/stdio.h"
#include "diagnosis/core/stdio_testing.h"

namespace vantrel::actions {
namespace {

TEST(ShowProgressTest, StopRaisedBeforeTheFirstLookWritesNoFrame) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  StopSignal stop;
  stop.Raise();
  CompletionCounter done(1);
  ShowProgress("Resolving DNS for r.test", stop, done);
  done.Wait();  // counted down: returns at once
  EXPECT_EQ(out.str(), "Resolving DNS for r.test \rResolving DNS for r.test Done!\n");
}

// A host named by a registry's challenge stays on the spinner's line.
TEST(ShowProgressTest, ControlsInTheTextShowEscaped) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  StopSignal stop;
  stop.Raise();
  CompletionCounter done(1);
  ShowProgress("Requesting token from a.test\r\n\x1b[2J", stop, done);
  done.Wait();
  EXPECT_EQ(out.str(),
            "Requesting token from a.test\\r\\n\\x1b[2J \r"
            "Requesting token from a.test\\r\\n\\x1b[2J Done!\n");
}

using Clock = std::chrono::steady_clock;

// What the indicator has written so far; the worker writes under the same lock.
std::string written(const std::ostringstream& out) {
  std::lock_guard<std::mutex> lock(core::OutMutex());
  return out.str();
}

// Waits until `count` frames of `message` have been written (end lines do
// not count); false
// when they have not come within a minute.
bool waitForFrames(const std::ostringstream& out, const std::string& message, size_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string text = written(out);
    const std::string head = "\r" + message + " ";
    size_t frames = 0;
    for (size_t pos = text.find(head); pos != std::string::npos; pos = text.find(head, pos + 1)) {
      if (pos + head.size() < text.size() && std::strchr("|/-\\", text[pos + head.size()]) != nullptr)
        ++frames;
    }
    if (frames >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// An action that outlasts five frames: the frames rotate | / - \ and begin
// again, one period apart at the least, and the end line comes last.
TEST(RunWithProgressTest, FramesRotateAndTheEndLineComesLast) {
  const auto period = std::chrono::milliseconds(20);
  ScopedProgressFramePeriodForTesting frames(period);
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  bool seen = false;
  Clock::time_point fifth;
  const auto start = Clock::now();
  RunWithProgress("msg", [&] {
    seen = waitForFrames(out, "msg", 5);
    fifth = Clock::now();
  });
  ASSERT_TRUE(seen) << written(out);
  // Four waits of a period come before the fifth frame.
  EXPECT_GE(fifth - start, 4 * period);
  const std::string text = out.str();
  // "msg ", then frames | / - \ | ... each after a carriage return, then the end.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(msg (\rmsg [|/\-\\])+\rmsg Done!\n)"))) << text;
  const std::string shown = std::regex_replace(text, std::regex(R"(\rmsg ([|/\-\\]))"), "$1");
  EXPECT_THAT(shown, ::testing::StartsWith("msg |/-\\|")) << shown;
}

// The indicator ends as soon as the action has returned, not at the end of
// the frame period it is waiting out: with a period of a minute, each of
// five runs whose action returns after the first frame ends well within it.
TEST(RunWithProgressTest, EndsWithoutWaitingOutTheFramePeriod) {
  const auto period = std::chrono::seconds(60);
  ScopedProgressFramePeriodForTesting frames(period);
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  for (int i = 0; i < 5; ++i) {
    bool seen = false;
    Clock::time_point returned;
    RunWithProgress("quick", [&] {
      seen = waitForFrames(out, "quick", static_cast<size_t>(i) + 1);
      returned = Clock::now();
    });
    const auto ended = Clock::now() - returned;
    ASSERT_TRUE(seen) << written(out);
    ASSERT_LT(ended, period / 2) << "run " << i;
  }
  EXPECT_EQ(out.str(), std::string("quick \rquick |\rquick Done!\n") + "quick \rquick |\rquick Done!\n" +
                           "quick \rquick |\rquick Done!\n" + "quick \rquick |\rquick Done!\n" +
                           "quick \rquick |\rquick Done!\n");
}

}  // namespace
}  // namespace vantrel::actions
