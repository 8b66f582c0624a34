// A crop is the host's business: the guest shows the stream it is sent, and every position it
// exchanges with the host is a fraction 0..65535 of that picture, which the host maps over the
// part of its display it streams. Nothing the guest sends or draws may move when the stream
// description gains, changes or loses a crop; session control learns the crop from the
// description, which it gets as it came.

#include "guest/input.hpp"
#include "harness.hpp"
#include "kt_proto/encoding.hpp"

namespace kt_session::guest::testing {
namespace {

namespace cm = kt_proto::cm;
namespace pm = kt_proto::pointer_motion;
namespace we = window_event;
using kt_proto::Rect16;
using kt_proto::VideoCodec;
using kt_transport::Lane;

// The "cursor" lane's message: value, position, shown, shape, captured.
kt_proto::Bytes cursor_at(std::uint16_t x, std::uint16_t y) {
    kt_proto::Bytes out;
    kt_proto::encode(std::uint32_t{0}, out);
    kt_proto::encode(x, out);
    kt_proto::encode(y, out);
    kt_proto::encode(true, out);
    kt_proto::encode(std::uint64_t{0}, out);
    kt_proto::encode(false, out);
    return out;
}

TEST(GuestCrop, PositionsStayFractionsOfThePictureWhateverTheCrop) {
    Harness h;
    h.connect();
    h.ctrl(cm::Welcome{7, "Studio", true, false, true, false, std::nullopt});
    h.ctrl(cm::ControlState{7, false});
    h.ctrl(cm::GuestCursors{true});
    (void)h.decoders.drain(std::nullopt);
    h.take();

    struct Case {
        const char* what;
        std::optional<Rect16> crop;
        std::uint32_t width, height;
        VideoCodec codec;
        bool new_format; // the decoder is told of a codec change, never of a crop alone
        std::uint16_t x, y;
    };
    // In order: each line changes the stream while it runs.
    const Case cases[] = {
        {"the whole display", std::nullopt, 1920, 1080, VideoCodec::H264, true, 32767, 32767},
        {"a centred crop", Rect16{16384, 16384, 32768, 32768}, 960, 540, VideoCodec::H264, false,
         32767, 32767},
        {"a crop at the far edges", Rect16{65535, 65535, 65535, 65535}, 64, 64, VideoCodec::H264,
         false, 65535, 65535},
        {"a crop at the near edges", Rect16{0, 0, 1, 1}, 64, 64, VideoCodec::H264, false, 0, 0},
        {"a crop and a codec change together", Rect16{0, 0, 32768, 65535}, 960, 1080,
         VideoCodec::Hevc, true, 1, 65534},
        {"the crop removed", std::nullopt, 1920, 1080, VideoCodec::Hevc, false, 65535, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cm::StreamInfo info{c.width, c.height, 60, c.codec, {}, 0, c.crop};
        h.ctrl(info);
        const auto events = h.events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(std::get<ge::StreamDescription>(events[0]).description, info);
        const auto told = h.decoders.drain(std::nullopt);
        EXPECT_EQ(told.size(), c.new_format ? 1U : 0U);

        on_window_event(h.s, std::nullopt, we::MouseButton{0, true, c.x, c.y}, h.at(0ms));
        on_window_event(h.s, std::nullopt, we::MouseButton{0, false, c.x, c.y}, h.at(0ms));
        EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{
                                cm::Button{kt_proto::MouseButton::Left, true, c.x, c.y},
                                cm::Button{kt_proto::MouseButton::Left, false, c.x, c.y}}));
        const std::uint32_t number = h.s.lane_input_counter + 1;
        on_window_event(h.s, std::nullopt, we::PointerMotion{0, 0, c.x, c.y}, h.at(0ms));
        ASSERT_EQ(h.s.out.sends.size(), 1U);
        EXPECT_EQ(h.s.out.sends[0].lane, Lane::Input);
        EXPECT_EQ(h.s.out.sends[0].bytes,
                  encode_input_lane_message(number, pm::Absolute{c.x, c.y}));
        h.take();

        // The host cursor and the participants' pointers arrive as fractions of the same
        // picture and are drawn where they say.
        h.event(kt_transport::event::LaneData{cursor_at(c.x, c.y), Lane::Cursor});
        ASSERT_FALSE(h.window->cursor_states.empty());
        EXPECT_EQ(h.window->cursor_states.back().x, c.x);
        EXPECT_EQ(h.window->cursor_states.back().y, c.y);
        h.ctrl(cm::GuestPointersOn{{{2, 0, c.x, c.y, false}}});
        ASSERT_FALSE(h.window->samples.empty());
        ASSERT_EQ(h.window->samples.back().size(), 1U);
        EXPECT_EQ(h.window->samples.back()[0].x, c.x);
        EXPECT_EQ(h.window->samples.back()[0].y, c.y);
        h.take();
    }
}

} // namespace
} // namespace kt_session::guest::testing
