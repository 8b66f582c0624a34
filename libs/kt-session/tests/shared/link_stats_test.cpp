#include "kt_session/shared/link_stats.hpp"

#include <gtest/gtest.h>

namespace {

using kt_session::LinkStats;

kt_proto::ClockEstimate fit() {
    kt_proto::ClockEstimate c;
    c.valid = true;
    c.anchor_us = 1'000'000;
    c.offset_us = 500;
    c.slope = 0.0001; // 100 ppm
    c.srtt_known = true;
    c.srtt_us = 8'000;
    c.jitter_us = 1'600;
    return c;
}

TEST(LinkStats, NothingWithoutAFit) {
    EXPECT_FALSE(LinkStats::snapshot(kt_proto::ClockEstimate{}, 5));
}

TEST(LinkStats, NoSamplesGiveZeroDelaysNotADivisionByZero) {
    const auto s = LinkStats::snapshot(fit(), 2'000'000);
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->offset_us, 600); // 500 + 0.0001 × 1,000,000
    EXPECT_DOUBLE_EQ(s->drift_ppm, 100);
    EXPECT_FLOAT_EQ(s->rtt_ms, 8);
    EXPECT_FLOAT_EQ(s->jitter_ms, 1.6F);
    EXPECT_EQ(s->samples, 0U);
    EXPECT_EQ(s->min_rtt_ms, 0);
    EXPECT_EQ(s->forward_ms, 0);
    EXPECT_EQ(s->backward_ms, 0);
}

TEST(LinkStats, MeansAgainstTheFit) {
    auto c = fit();
    c.slope = 0;
    c.srtt_known = false;
    // Fitted offset 500 everywhere. forward − 500: 3500 and 4500 → mean 4 ms;
    // 500 + backward: 2500 and 1500 → mean 2 ms.
    c.samples.push_back({1'000'000, 0, 9'000, 4'000, 2'000});
    c.samples.push_back({1'100'000, 0, 7'000, 5'000, 1'000});
    const auto s = LinkStats::snapshot(c, 1'200'000);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rtt_ms, 0); // no smoothed round trip yet
    EXPECT_FLOAT_EQ(s->min_rtt_ms, 7);
    EXPECT_FLOAT_EQ(s->forward_ms, 4);
    EXPECT_FLOAT_EQ(s->backward_ms, 2);
    EXPECT_EQ(s->samples, 2U);
}

TEST(LinkStats, NegativeMeanDelaysReportZero) {
    auto c = fit();
    c.slope = 0;
    // forward − 500 = −300, 500 + backward = −100: both clamp to 0.
    c.samples.push_back({1'000'000, 0, 1'000, 200, -600});
    const auto s = LinkStats::snapshot(c, 1'000'000);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->forward_ms, 0);
    EXPECT_EQ(s->backward_ms, 0);
}

} // namespace
