// The host cursor as guests see it, on fakes: its image on "ctrl" (in the greeting, once per
// image to guests that keep them, never one a guest would refuse) and its place on "cursor",
// over the display each guest watches.

#include "fakes.hpp"
#include "kt_test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

// Readings handed out one per tick; none when the list is empty (an unreadable cursor).
struct FakeCursor final : CursorSource {
    std::shared_ptr<std::deque<kt_input::CursorState>> readings;
    std::optional<kt_input::CursorState> read(const kt_input::DisplayRect&) override {
        if (readings->empty()) {
            return std::nullopt;
        }
        auto r = std::move(readings->front());
        readings->pop_front();
        return r;
    }
};

kt_input::CursorImage arrow(std::uint16_t w = 2, std::uint16_t h = 3, std::uint16_t hx = 1,
                            std::uint16_t hy = 2) {
    return {std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0xAB), w, h, hx, hy};
}

// A reading at pixel (x, y) of the desktop with the shape `shape`, carrying its image when given.
kt_input::CursorState at(std::int32_t x, std::int32_t y, std::uint64_t shape,
                         std::optional<kt_input::CursorImage> image = std::nullopt) {
    kt_input::CursorState c;
    c.image = std::move(image);
    c.image_shape_id = c.image ? shape : 0;
    c.shape_id = shape;
    c.shown = true;
    c.captured = 0;
    c.screen_x = x;
    c.screen_y = y;
    return c;
}

struct CursorFixture : Fixture {
    std::shared_ptr<std::deque<kt_input::CursorState>> readings =
        std::make_shared<std::deque<kt_input::CursorState>>();
    CursorFixture() {
        auto source = std::make_unique<FakeCursor>();
        source->readings = readings;
        s().services.cursor = std::move(source);
    }
    void tick(kt_input::CursorState reading) {
        readings->push_back(std::move(reading));
        update_host_cursor(s());
    }
    // The images sent to a guest since the last call.
    std::vector<cm::CursorShape> images(std::uint32_t guest) {
        std::vector<cm::CursorShape> out;
        for (const auto& m : link(guest).take_ctrl()) {
            if (const auto* shape = std::get_if<cm::CursorShape>(&m)) {
                out.push_back(*shape);
            }
        }
        return out;
    }
    // The "cursor" lane messages sent to a guest since the last call.
    std::vector<CursorLaneMessage> places(std::uint32_t guest) {
        std::vector<CursorLaneMessage> out;
        std::lock_guard lock(link(guest).mutex);
        auto& sent = link(guest).sent;
        for (const auto& [lane, bytes] : sent) {
            if (lane == Lane::Cursor) {
                auto m = kt_proto::decode<CursorLaneMessage>(bytes);
                EXPECT_TRUE(m);
                out.push_back(*m);
            }
        }
        std::erase_if(sent, [](const auto& p) { return p.first == Lane::Cursor; });
        return out;
    }
};

TEST(HostCursor, TheGreetingCarriesTheCurrentImage) {
    CursorFixture f;
    const auto first = f.add_ready("A");
    f.tick(at(100, 100, 7, arrow()));
    const auto sent = f.images(first);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0], (cm::CursorShape{7, 2, 3, 1, 2, kt_proto::Bytes(24, 0xAB)}));

    // A guest arriving later gets the image in its greeting, between its sound state and the
    // control policy.
    const auto id = f.add();
    f.ctrl(id, cm::Hello{2, "B", "1.0"});
    const auto greeting = f.link(id).take_ctrl();
    const auto image = std::find_if(greeting.begin(), greeting.end(), [](const auto& m) {
        return std::holds_alternative<cm::CursorShape>(m);
    });
    ASSERT_NE(image, greeting.end());
    EXPECT_EQ(std::get<cm::CursorShape>(*image).id, 7U);
    const auto policy = std::find_if(greeting.begin(), greeting.end(), [](const auto& m) {
        return std::holds_alternative<cm::ControlPolicy>(m);
    });
    EXPECT_LT(image, policy);
}

TEST(HostCursor, AGuestThatKeepsImagesGetsEachOnlyOnce) {
    CursorFixture f;
    const auto keeps = f.add_ready("Keeps");
    const auto plain = f.add_ready("Plain");
    f.ctrl(keeps, cm::Capabilities{1});
    f.tick(at(10, 10, 1, arrow()));
    f.tick(at(10, 10, 2, arrow(4, 4, 0, 0)));
    f.tick(at(10, 10, 1, arrow())); // the first shape again
    const auto kept = f.images(keeps);
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0].id, 1U);
    EXPECT_EQ(kept[1].id, 2U);
    EXPECT_EQ(f.images(plain).size(), 3U);

    // A re-join is a new connection: it has kept nothing yet.
    ASSERT_TRUE(rejoin_guest(f.s(), keeps).has_value());
    f.ctrl(keeps, cm::Hello{2, "Keeps", "1.0"});
    EXPECT_EQ(f.images(keeps).size(), 1U);
}

// What the guest drops (the guest checks the same) is not sent: bytes that do not fill the
// size, a hot spot outside, an empty or a too large image.
TEST(HostCursor, ImagesAGuestWouldRefuseAreNotSent) {
    CursorFixture f;
    const auto id = f.add_ready();
    kt_test_support::LogCapture logs;
    auto short_bytes = arrow();
    short_bytes.rgba.pop_back();
    const kt_input::CursorImage bad[] = {short_bytes, arrow(2, 3, 2, 0), arrow(2, 3, 0, 3),
                                         arrow(0, 0, 0, 0), arrow(257, 1, 0, 0)};
    std::uint64_t shape = 10;
    for (const auto& image : bad) {
        f.tick(at(5, 5, ++shape, image));
    }
    EXPECT_TRUE(f.images(id).empty());
    const auto lines = logs.lines(kLogTarget);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.starts_with("host cursor image"); }),
              1)
        << "one line, not one per shape";
    EXPECT_EQ(logs.count("host cursor image 2x3 not sent: guests refuse it"), 1U);
    f.tick(at(5, 5, 20, arrow(256, 256, 255, 255)));
    EXPECT_EQ(f.images(id).size(), 1U);
}

TEST(HostCursor, EachGuestSeesTheCursorOverItsDisplayAndOnlyChanges) {
    CursorFixture f;
    const auto on0 = f.add_ready("A");
    const auto on1 = f.add_ready("B");
    f.s().guests.at(on1).watched_displays = {1}; // 1920..3199 × 0..1023
    f.places(on0);
    f.places(on1);

    f.tick(at(1919, 540, 3));
    auto a = f.places(on0);
    auto b = f.places(on1);
    ASSERT_EQ(a.size(), 1U);
    EXPECT_EQ(a[0].visible, 1);
    EXPECT_EQ(a[0].x, 65535);
    EXPECT_EQ(a[0].y, (540 * 65535 + 539) / 1079);
    EXPECT_EQ(a[0].shape, 3U);
    ASSERT_EQ(b.size(), 1U);
    EXPECT_EQ(b[0], (CursorLaneMessage{b[0].seq, 0, 0, 0, 0, 0})); // never on its display
    EXPECT_GT(b[0].seq, a[0].seq);

    // Nothing new, nothing sent; an unreadable cursor keeps the last reading.
    f.tick(at(1919, 540, 3));
    update_host_cursor(f.s());
    EXPECT_TRUE(f.places(on0).empty());
    EXPECT_TRUE(f.places(on1).empty());

    // Onto display 1: A keeps where and how it last saw it, hidden.
    f.tick(at(1920, 0, 4));
    a = f.places(on0);
    b = f.places(on1);
    ASSERT_EQ(a.size(), 1U);
    EXPECT_EQ(a[0], (CursorLaneMessage{a[0].seq, 65535, (540 * 65535 + 539) / 1079, 0, 3, 0}));
    ASSERT_EQ(b.size(), 1U);
    EXPECT_EQ(b[0], (CursorLaneMessage{b[0].seq, 0, 0, 1, 4, 0}));
}

TEST(HostCursor, UnderDawOnlyGuestsSeeTheCursorOnlyOverTheDaw) {
    CursorFixture f;
    auto region = std::make_shared<kt_daw::DawRegion>(true);
    region->publish({{100, 100, 600, 500}}, {42});
    f.s().slow.region = region;
    const auto id = f.add_ready("A");
    f.images(id);
    f.places(id);

    // Off the DAW: hidden, and its new image waits.
    f.tick(at(700, 300, 3, arrow()));
    EXPECT_TRUE(f.images(id).empty());
    auto p = f.places(id);
    ASSERT_EQ(p.size(), 1U);
    EXPECT_EQ(p[0], (CursorLaneMessage{p[0].seq, 0, 0, 0, 0, 0}));

    // Over the DAW: the waiting image goes first, then the cursor shows.
    f.tick(at(300, 300, 3));
    EXPECT_EQ(f.images(id).size(), 1U);
    p = f.places(id);
    ASSERT_EQ(p.size(), 1U);
    const CursorLaneMessage shown{
        p[0].seq, (300 * 65535 + 959) / 1919, (300 * 65535 + 539) / 1079, 1, 3, 0};
    EXPECT_EQ(p[0], shown);

    // Off the DAW again: hidden where the guest last saw it.
    f.tick(at(50, 50, 3));
    p = f.places(id);
    ASSERT_EQ(p.size(), 1U);
    EXPECT_EQ(p[0], (CursorLaneMessage{p[0].seq, shown.x, shown.y, 0, 3, 0}));

    // The host shares its whole desktop again.
    region->set_daw_only(false);
    f.tick(at(50, 50, 3));
    p = f.places(id);
    ASSERT_EQ(p.size(), 1U);
    EXPECT_EQ(p[0].visible, 1);

    // DAW-only with no DAW window: never shown.
    region->publish({}, {42});
    region->set_daw_only(true);
    f.tick(at(300, 300, 3));
    p = f.places(id);
    ASSERT_EQ(p.size(), 1U);
    EXPECT_EQ(p[0].visible, 0);
}

} // namespace
} // namespace kt_session::host::test
