#include "diagnosis/actions/http/http_exchange.h"

#include <gtest/gtest.h>

namespace vantrel::actions::internal {
namespace {

// The close-socket and TLS callbacks find their transfer through one
// pointer per thread: a transfer that starts inside another on the same
// thread ends the process by name instead of feeding the wrong one.
TEST(HTTPExchangeDeathTest, SecondTransferOnAThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Exchange outer, inner;
  RunningExchange running(&outer);
  EXPECT_DEATH(RunningExchange nested(&inner), "serve one transfer per thread");
  EXPECT_EQ(Exchange::running, &outer);
}

}  // namespace
}  // namespace vantrel::actions::internal
