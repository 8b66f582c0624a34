// The two sinks of guests' input.

#include "input_sink.hpp"

#include <algorithm>

namespace kt_session::host {

namespace se = sink_event;

namespace {

// Converts by number, so both enums must give the same value to the same button; a change to one
// has to be made in the other.
kt_input::MouseButton to_input(kt_proto::MouseButton b) {
    return static_cast<kt_input::MouseButton>(static_cast<std::uint8_t>(b));
}

// Joins the lambdas into one visitor. std::visit needs a handler for every alternative, so a new
// SinkEvent kind does not compile until both sinks handle it.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

} // namespace

// Rounds to the nearest pixel by adding half the divisor. With origin 0 and extent 1920, 0 gives
// 0, 32768 gives 960 and 65535 gives 1919, the last pixel inside the area.
std::int32_t to_pixel(std::uint16_t n, std::int32_t origin, std::uint32_t extent) {
    // Uses extent - 1 because both ends of the range are pixels; an empty area maps everything to
    // the origin. The 64-bit span keeps the product below from overflowing for any extent.
    const std::int64_t span = extent == 0 ? 0 : static_cast<std::int64_t>(extent) - 1;
    return origin + static_cast<std::int32_t>((n * span + 32767) / 65535);
}

// The injector is built on *backend_, so backend_ has to stay declared before it. The target is
// the whole desktop until set_display_rect narrows or moves it.
LiveInputSink::LiveInputSink(std::unique_ptr<kt_input::InjectBackend> backend)
    : backend_(std::move(backend)), injector_(*backend_) {
    injector_.display_rect = backend_->desktop();
}

void LiveInputSink::apply(const SinkEvent& event) {
    const auto& r = injector_.display_rect;
    const auto pixel = [&](std::uint16_t x, std::uint16_t y) {
        return std::pair{to_pixel(x, r.left, r.width), to_pixel(y, r.top, r.height)};
    };
    std::visit(Overload{
                   [&](const se::AbsoluteMove& m) {
                       last_ = pixel(m.x, m.y);
                       injector_.move_to(last_->first, last_->second);
                   },
                   [&](const se::PointerMove& m) {
                       if (m.relative) {
                           // A delta needs a known starting point: until something absolute has
                           // set last_, relative moves are injected but not tracked. The casts
                           // restore the sign, so 65535 moves by -1.
                           if (last_) {
                               last_->first += static_cast<std::int16_t>(m.x);
                               last_->second += static_cast<std::int16_t>(m.y);
                           }
                       } else {
                           last_ = pixel(m.x, m.y);
                       }
                       // The injector gets the values as received; the pixel worked out above is
                       // only for cursor_position.
                       injector_.pointer({m.relative, m.x, m.y});
                   },
                   [&](const se::ButtonAt& b) {
                       last_ = pixel(b.x, b.y);
                       injector_.button_at(to_input(b.button), b.down, b.x, b.y);
                   },
                   [&](const se::Wheel& w) { injector_.wheel(w.horizontal, w.vertical); },
                   [&](const se::MoveToPixel& m) {
                       last_ = {m.x, m.y};
                       injector_.move_to(m.x, m.y);
                   },
                   [&](const se::ButtonHere& b) { injector_.button(to_input(b.button), b.down); },
                   [&](const se::Key& k) {
                       injector_.key({k.key.vk, k.key.scancode, k.key.extended, k.key.down});
                   },
                   [&](const se::ReleaseAll&) { injector_.release_all(); },
                   [&](const se::Reset&) { injector_.invalidate_position(); },
               },
               event);
}

// last_ is left alone: it is a virtual-screen pixel and does not depend on the target area.
void LiveInputSink::set_display_rect(const kt_input::DisplayRect& rect) {
    injector_.display_rect = rect;
}

HeldCounts LiveInputSink::counters() const {
    return {injector_.pressed_keys().size(), injector_.pressed_buttons().size()};
}

std::pair<std::int32_t, std::int32_t> LiveInputSink::cursor_position() const {
    if (last_) {
        return *last_;
    }
    const auto& r = injector_.display_rect;
    // For an area at left 1920 that is 1920 wide, this gives x = 2880.
    return {r.left + static_cast<std::int32_t>(r.width / 2),
            r.top + static_cast<std::int32_t>(r.height / 2)};
}

RecordingInputSink::RecordingInputSink(
    std::shared_ptr<std::pair<std::mutex, std::vector<RecordedInput>>> list)
    : list_(std::move(list)) {}

// The list has its own mutex because whoever else holds the shared pointer does not take the
// sink's. Once it is full, new entries are dropped and the oldest kept.
void RecordingInputSink::record(RecordedInput entry) {
    std::lock_guard lock(list_->first);
    if (list_->second.size() < kMaxEntries) {
        list_->second.push_back(entry);
    }
}

void RecordingInputSink::apply(const SinkEvent& event) {
    using K = RecordedInput::Kind;
    const auto pixel = [&](std::uint16_t x, std::uint16_t y) {
        return std::pair{to_pixel(x, rect_.left, rect_.width),
                         to_pixel(y, rect_.top, rect_.height)};
    };
    std::visit(Overload{
                   [&](const se::AbsoluteMove& m) {
                       last_ = pixel(m.x, m.y);
                       record({K::MoveTo, last_.first, last_.second, {}});
                   },
                   [&](const se::PointerMove& m) {
                       if (m.relative) {
                           // Tracking starts from (0, 0), so a relative move counts even before
                           // the first absolute one, unlike in the live sink.
                           last_.first += static_cast<std::int16_t>(m.x);
                           last_.second += static_cast<std::int16_t>(m.y);
                       } else {
                           last_ = pixel(m.x, m.y);
                       }
                       // Keeps what was received, not the tracked pixel: 65535 is recorded as -1
                       // when relative and as 65535 when absolute.
                       record({K::Pointer,
                               m.relative ? static_cast<std::int16_t>(m.x) : m.x,
                               m.relative ? static_cast<std::int16_t>(m.y) : m.y,
                               {}});
                   },
                   [&](const se::ButtonAt& b) {
                       const auto p = pixel(b.x, b.y);
                       // The move is recorded only when the pixel changed, so a click without
                       // movement gives one MoveTo at most, then button down and button up.
                       if (p != last_) {
                           last_ = p;
                           record({K::MoveTo, p.first, p.second, {}});
                       }
                       record({K::Button, static_cast<std::int32_t>(b.button), b.down, {}});
                   },
                   [&](const se::Wheel& w) {
                       record({K::Wheel, w.horizontal, w.vertical, {}});
                   },
                   [&](const se::MoveToPixel& m) {
                       last_ = {m.x, m.y};
                       record({K::MoveToPixel, m.x, m.y, {}});
                   },
                   [&](const se::ButtonHere& b) {
                       record({K::Button, static_cast<std::int32_t>(b.button), b.down, {}});
                   },
                   [&](const se::Key& k) {
                       record({K::Key, 0, 0, k.key});
                   },
                   [](const se::ReleaseAll&) {},
                   [](const se::Reset&) {},
               },
               event);
}

} // namespace kt_session::host
