/*
 * Checks that saturating operations stop at the limits of their type and wrapping ones continue
 * modulo its size, for signed and unsigned integers.
 */
#include "kt_core/arith.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace {

TEST(Arith, SaturatingClampsAtTheEdgesOfTheType) {
    constexpr auto u64max = std::numeric_limits<uint64_t>::max();
    constexpr auto i64max = std::numeric_limits<int64_t>::max();
    constexpr auto i64min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(kt_core::sat_add<uint64_t>(u64max, 1), u64max);
    EXPECT_EQ(kt_core::sat_sub<uint64_t>(3, 5), 0u);
    EXPECT_EQ(kt_core::sat_add<int64_t>(i64max, 1), i64max);
    EXPECT_EQ(kt_core::sat_add<int64_t>(i64min, -1), i64min);
    EXPECT_EQ(kt_core::sat_sub<int64_t>(i64min, 1), i64min);
    EXPECT_EQ(kt_core::sat_sub<int64_t>(i64max, -1), i64max);
    EXPECT_EQ(kt_core::sat_mul<int32_t>(-65536, 65536), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(kt_core::sat_mul<uint16_t>(300, 300), 65535);
    // 250 still fits in eight bits, so nothing is clamped.
    EXPECT_EQ(kt_core::sat_add<uint8_t>(200, 50), 250);
}

TEST(Arith, WrappingFollowsModularArithmetic) {
    // 65,535 + 2 = 65,537, which is 1 modulo 65,536.
    EXPECT_EQ(kt_core::wrap_add<uint16_t>(65535, 2), 1);
    EXPECT_EQ(kt_core::wrap_sub<uint16_t>(1, 2), 65535);
    EXPECT_EQ(kt_core::wrap_add<int32_t>(std::numeric_limits<int32_t>::max(), 1),
              std::numeric_limits<int32_t>::min());
    // The true product, 2^63, is one above the maximum and wraps back to the minimum.
    EXPECT_EQ(kt_core::wrap_mul<int64_t>(std::numeric_limits<int64_t>::min(), -1),
              std::numeric_limits<int64_t>::min());
}

} // namespace
