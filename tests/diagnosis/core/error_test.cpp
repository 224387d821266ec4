#include "diagnosis/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vantrel::core {
namespace {

// The system's text with its first letter lowered and nothing else changed.
TEST(ErrnoText, LowersTheFirstLetterOnly) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(EREMOTEIO), "remote I/O error");
}

}  // namespace
}  // namespace vantrel::core
