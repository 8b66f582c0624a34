// Click latency on the session: a press leaves, a frame whose input marks cover it arrives, and
// the window reports it shown; the sample is tied to that frame's presentation.

#include "harness.hpp"
#include "kt_proto/mux.hpp"
#include "kt_rt/clock.hpp"

namespace kt_session::guest::testing {
namespace {

namespace cm = kt_proto::cm;

SharedBytes marked_frame(std::vector<kt_proto::InputMark> marks) {
    const kt_proto::Bytes idr = {0, 0, 0, 1, 0x65, 0x88};
    return std::make_shared<const std::vector<std::uint8_t>>(
        kt_proto::write_input_marks(false, marks, idr));
}

TEST(GuestClickLatency, ASampleComesFromTheFirstShownFrameThatAppliedThePress) {
    Harness h;
    h.connect();
    h.ctrl(cm::Welcome{4, "Studio", true, false, false, false, {}});
    const std::uint64_t now_us = kt_rt::now_us();
    const Instant now = kt_core::Clock::now();
    const std::uint64_t pressed_us = now_us - 83'500;
    h.s.click_latency.record_click(std::nullopt, pressed_us, 41);

    // Marks of another guest, and ours before the press: neither covers it.
    on_video_frame(h.s, marked_frame({{3, 90}, {4, 40}}), 3000, true, now);
    // This frame has it applied; the next one too, but it is not the first shown.
    on_video_frame(h.s, marked_frame({{3, 90}, {4, 41}}), 6000, true, now);
    on_video_frame(h.s, marked_frame({{4, 41}}), 9000, true, now);
    EXPECT_EQ(h.s.click_latency.pending_acks(), 2U);

    // Frame 3000 shown 10 ms ago acknowledges nothing; 6000, shown just now, gives the sample.
    h.window->presented = {{3000, now - 10ms}, {6000, now}};
    take_presented(h.s, now_us, now);
    const auto figures = h.s.click_latency.update();
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->count, 1U);
    EXPECT_FLOAT_EQ(figures->p50, 83.5F);
    EXPECT_EQ(h.s.click_latency.pending_clicks(), 0U);

    // The statistics carry it.
    h.take();
    on_tick_250ms(h.s, h.at(2s));
    bool reported = false;
    for (const auto& e : h.events()) {
        if (const auto* stats = std::get_if<ge::Stats>(&e)) {
            reported = true;
            EXPECT_EQ(stats->stats.click_p50_ms, 83.5F);
            EXPECT_EQ(stats->stats.click_samples, 1U);
        }
    }
    EXPECT_TRUE(reported);
}

} // namespace
} // namespace kt_session::guest::testing
