/*
 * Checks that a failed CHECK ends the process with its expression in the message, and that Result
 * and Status tell success from an error text.
 */
#include "platform/check.h"
#include "platform/result.h"

#include <gtest/gtest.h>

namespace brelmanto {

TEST(CheckDeathTest, FailedCheckPrintsBothOperandsAndAborts) {
  int a = 3, b = 4;
  // The text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(CHECK_EQ(a, b), "CHECK failed: a == b \\(3 vs 4\\)");
  EXPECT_DEATH(CHECK(a > b), "CHECK failed: a > b");
}

TEST(ResultTest, CarriesValueOrMessage) {
  Result<int> good = 7;
  Result<int> bad = fail("渲染线程已停止");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "渲染线程已停止");
  Status s = fail("x");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Status{}.ok());
}

}  // namespace brelmanto
