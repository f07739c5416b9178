/*
 * Takes one budget of 100 through two shares: each draw counts against the common total, a refused
 * one changes nothing, and a share that is destroyed or overwritten gives back what it held.
 */
#include "kit/core/bytebudget.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

TEST(ByteBudget, SharesDrawTogetherAndGiveBackWhenTheyGo)
{
    const auto budget = std::make_shared<ByteBudget>(100);
    ByteBudget::Share a(budget);
    {
        ByteBudget::Share b(budget);
        EXPECT_TRUE(a.resize(60));
        EXPECT_EQ(b.room(), 40);
        EXPECT_FALSE(b.resize(41)) << "past the limit";
        EXPECT_EQ(b.size(), 0) << "a refused draw leaves the share as it was";
        EXPECT_TRUE(b.resize(40));
        // With b at 40, a can hold 60 at most: 61 + 40 is one past the limit.
        EXPECT_FALSE(a.resize(61));
        EXPECT_TRUE(a.resize(10)) << "shrinking always succeeds";
        EXPECT_EQ(budget->used(), 50);
    }
    EXPECT_EQ(budget->used(), 10);
    ByteBudget::Share moved = std::move(a);
    EXPECT_EQ(budget->used(), 10) << "a moved share is drawn once";
    moved = ByteBudget::Share();
    EXPECT_EQ(budget->used(), 0);
    EXPECT_TRUE(moved.resize(1'000'000)) << "a share without a budget is never refused";
}

} // namespace
} // namespace kestrel
