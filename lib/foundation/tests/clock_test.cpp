/*
 * Tests for the clock helpers. MulDiv64 must be exact when the intermediate product overflows 64
 * bits, clamp quotients that do not fit, and give 0 for a zero divisor. MulDiv32 must keep its
 * 64-bit product. The counter wrappers must agree with one another, turn milliseconds into ticks
 * and back, set deadlines relative to now, and give a monotonic 100 ns time.
 */
#include "foundation/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

}  // namespace

TEST(MulDiv64, ExactNearTheLimits)
{
    struct Case { int64_t a, b, c, expected; };
    // Each product a * b overflows 64 bits, but each quotient fits; for example, kMax * 2 / 3 is
    // 6148914691236517204.67, truncated to 6148914691236517204.
    const Case cases[] = {
        {kMax, kMax, kMax, kMax},
        {kMax, kMax - 1, kMax, kMax - 1},
        {kMin, kMin, kMin, kMin},
        {kMax, 2, 3, 6148914691236517204LL},
        {kMin, 3, -7, 3952873730080618203LL},
        {1099511640121LL, 10000000, 3579545, 3071651956103LL},
        {-1099511640121LL, 10000000, 3579545, -3071651956103LL},
        {123456789012345678LL, 987654321, 987654320, 123456789137345676LL},
        {4611686018427387904LL, 4, -8, -2305843009213693952LL},
        // A 10 MHz counter past 2^63 / 10^7 ticks (about 25.6 hours of uptime): the product
        // no longer fits 64 bits, the result still does.
        {922337203685477LL + 1000, 10000000, 10000000, 922337203685477LL + 1000},
        {7, -3, 2, -10},   // truncation toward zero
        {-7, 3, 2, -10},
        {0, kMax, -5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MulDiv64(c.a, c.b, c.c), c.expected) << c.a << " * " << c.b << " / " << c.c;
}

TEST(MulDiv64, QuotientsBeyond64BitsAreClampedAndZeroDivisorGivesZero)
{
    // kMax * kMax / 1 cannot fit and clamps to kMax; kMin / -1 would be 2^63, one past kMax, so it
    // clamps as well.
    EXPECT_EQ(MulDiv64(kMax, kMax, 1), kMax);
    EXPECT_EQ(MulDiv64(kMax, kMax, kMax - 1), kMax);
    EXPECT_EQ(MulDiv64(kMin, 1, -1), kMax);
    EXPECT_EQ(MulDiv64(kMax, -kMax, 1), kMin);
    EXPECT_EQ(MulDiv64(5, 7, 0), 0);
}

TEST(MulDiv32, ProductIn64Bits)
{
    // 0xFFFFFFFF squared is 0xFFFFFFFE00000001, which fits only in a 64-bit result; 4294967295000
    // / 10^7 truncates to 429496.
    EXPECT_EQ(MulDiv32(0xFFFFFFFFu, 0xFFFFFFFFu, 1), 0xFFFFFFFE00000001ull);
    EXPECT_EQ(MulDiv32(0xFFFFFFFFu, 1000, 10000000), 429496u);
    EXPECT_EQ(MulDiv32(1, 2, 0), 0u);
}

TEST(Clock, DeadlinesAndConversionsFollowTheCounter)
{
    uint32_t f = 0;
    const uint64_t now = os::QpcNow(&f);
    ASSERT_NE(f, 0u) << "the performance counter is always present on supported systems";
    // The frequency that QpcNow reports is the low 32 bits of the full frequency.
    EXPECT_EQ(static_cast<int64_t>(f), os::QpcFrequency() & 0xFFFFFFFF);
    EXPECT_EQ(os::QpcFreq(), os::QpcFrequency());

    EXPECT_EQ(os::QpcAfter(5, 0), 0u);
    EXPECT_EQ(os::QpcTicksFromMs(1000), static_cast<uint64_t>(os::QpcFrequency()));
    // 2500 ms converted to ticks and back must come out with nothing lost to rounding.
    EXPECT_EQ(os::QpcTicksToMs(os::QpcTicksFromMs(2500)), 2500u);

    const uint64_t deadline = os::QpcDeadlineMs(1000);
    EXPECT_GE(deadline, now + os::QpcTicksFromMs(1000));
    // The deadline lies at least 1000 ms of ticks beyond the earlier stamp and has not yet passed.
    EXPECT_LE(os::QpcNow(), deadline);
}

TEST(Clock, Now100nsIsMonotonicAndMatchesTheCounter)
{
    int64_t previous = os::Now100ns();
    for (int i = 0; i < 1000; ++i) {
        const int64_t t = os::Now100ns();
        ASSERT_GE(t, previous);
        previous = t;
    }
    const int64_t counter = os::QpcCounter();
    const int64_t t = os::Now100ns();
    // A counter read before Now100ns, scaled to 10^7 units per second, cannot exceed the time read
    // after it.
    EXPECT_GE(t, MulDiv64(counter, 10000000, os::QpcFrequency()));
}
