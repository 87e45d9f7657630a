// The terminal interrupt caught for a stretch of the main flow.
#include "kt/host/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

void mark(int) {}

TEST(CaughtInterrupt, QueuesSigintAndRestoresTheHandlerBefore) {
  struct sigaction before {};
  before.sa_handler = &mark;
  sigemptyset(&before.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &before, nullptr), 0);
  {
    kt::CaughtInterrupt caught;
    EXPECT_FALSE(caught.interrupted());
    ASSERT_EQ(::raise(SIGINT), 0);  // the process goes on
    EXPECT_TRUE(caught.interrupted());
    EXPECT_TRUE(caught.interrupted());  // once seen, it stays seen
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, &mark);
}

TEST(CaughtInterrupt, AnInterruptBeforeTheScopeDoesNotCount) {
  {
    kt::CaughtInterrupt first;
    ASSERT_EQ(::raise(SIGINT), 0);
  }  // never asked about: dropped with the scope
  kt::CaughtInterrupt second;
  EXPECT_FALSE(second.interrupted());
}

}  // namespace
