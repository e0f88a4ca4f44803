/*
 * Checks, with logging disabled, the return values of a trace call and of both assertion outcomes,
 * and that stdout and stderr stay empty.
 */
#include <gtest/gtest.h>

#include "xlog/xlog.h"

TEST(XlogTest, SwitchedOffTracingWritesNothingAndReportsAssertions) {
  EXPECT_FALSE(xlog::GetLoggingEnabled());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(xlog::xTrace2a("NamedMutex", 0, "void f()", "value %d", 1));
  // The result is the inverse of the condition: false returns true.
  EXPECT_TRUE(xlog::xAssert(false, "m_semid != -1", __FILE__, __LINE__));
  EXPECT_FALSE(xlog::xAssert(true, "m_semid != -1", __FILE__, __LINE__));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
