#include "diagnosis/actions/spinner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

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

TEST(RunWithProgressTest, FramesRotateAndTheEndLineComesLast) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  bool ran = false;
  RunWithProgress("msg", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ran = true;
  });
  EXPECT_TRUE(ran);
  const std::string text = out.str();
  // "msg ", then frames | / - \ | ... each after a carriage return, then the end.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(msg (\rmsg [|/\-\\])+\rmsg Done!\n)"))) << text;
  const std::string frames = std::regex_replace(text, std::regex(R"(\rmsg ([|/\-\\]))"), "$1");
  EXPECT_THAT(frames, ::testing::StartsWith("msg |/-\\|")) << frames;
}

TEST(RunWithProgressTest, EndsWithoutWaitingOutTheFramePeriod) {
  std::ostringstream out, err;
  core::ScopedStdio stdio(&out, &err);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) RunWithProgress("quick", [] {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kProgressFramePeriod);
}

}  // namespace
}  // namespace vantrel::actions
