#pragma once
// Where guests' input ends up on the host: `LiveInputSink` injects it through kt-input's Injector
// (XTest on Linux), `RecordingInputSink` keeps a list instead, for a host that records guest input
// rather than letting it drive the machine. A sink lives behind its own mutex, shared by the
// "kt-input-inject" thread and the worker; it allocates only to record.

#include "kt_input/inject.hpp"
#include "kt_proto/types.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

namespace kt_session::host {

// What the input filter tells the sink to do. Normalised points (0..65535) are over the target
// area; pixels are on the virtual screen.
namespace sink_event {
struct AbsoluteMove {
    std::uint16_t x = 0, y = 0;
};
struct PointerMove {
    bool relative = false;
    std::uint16_t x = 0, y = 0; // i16 deltas when relative
};
struct ButtonAt {
    kt_proto::MouseButton button = kt_proto::MouseButton::Left;
    bool down = false;
    std::uint16_t x = 0, y = 0;
};
struct Wheel {
    std::int16_t horizontal = 0, vertical = 0;
};
struct MoveToPixel {
    std::int32_t x = 0, y = 0;
};
struct ButtonHere {
    kt_proto::MouseButton button = kt_proto::MouseButton::Left;
    bool down = false;
};
struct Key {
    kt_proto::KeyEvent key;
};
struct ReleaseAll {};
struct Reset {};
} // namespace sink_event

using SinkEvent =
    std::variant<sink_event::AbsoluteMove, sink_event::PointerMove, sink_event::ButtonAt,
                 sink_event::Wheel, sink_event::MoveToPixel, sink_event::ButtonHere,
                 sink_event::Key, sink_event::ReleaseAll, sink_event::Reset>;

struct HeldCounts {
    std::size_t keys = 0;
    std::size_t buttons = 0;
};

class InputSink {
public:
    virtual ~InputSink() = default;
    // Every kind: moves, buttons and the wheel, keys, releasing all and forgetting the position.
    virtual void apply(const SinkEvent& event) = 0;
    virtual void set_display_rect(const kt_input::DisplayRect& rect) = 0;
    virtual HeldCounts counters() const = 0;
    virtual std::pair<std::int32_t, std::int32_t> cursor_position() const = 0;
};

// Pixel of a normalised value across `extent` pixels from `origin`.
std::int32_t to_pixel(std::uint16_t n, std::int32_t origin, std::uint32_t extent);

class LiveInputSink final : public InputSink {
public:
    explicit LiveInputSink(std::unique_ptr<kt_input::InjectBackend> backend);
    void apply(const SinkEvent& event) override;
    void set_display_rect(const kt_input::DisplayRect& rect) override;
    HeldCounts counters() const override;
    // The backend cannot read the pointer: the last position injected, or the centre of the
    // target area before the first.
    std::pair<std::int32_t, std::int32_t> cursor_position() const override;

private:
    std::unique_ptr<kt_input::InjectBackend> backend_;
    kt_input::Injector injector_;
    std::optional<std::pair<std::int32_t, std::int32_t>> last_;
};

struct RecordedInput {
    enum class Kind : std::uint8_t { MoveTo, Pointer, Button, Wheel, Key, MoveToPixel };
    Kind kind = Kind::MoveTo;
    std::int32_t a = 0, b = 0; // pixel, deltas or values as received, button and down
    kt_proto::KeyEvent key;
    bool operator==(const RecordedInput&) const = default;
};

class RecordingInputSink final : public InputSink {
public:
    static constexpr std::size_t kMaxEntries = 100'000;
    explicit RecordingInputSink(
        std::shared_ptr<std::pair<std::mutex, std::vector<RecordedInput>>> list);
    void apply(const SinkEvent& event) override;
    void set_display_rect(const kt_input::DisplayRect& rect) override { rect_ = rect; }
    HeldCounts counters() const override { return {}; }
    std::pair<std::int32_t, std::int32_t> cursor_position() const override { return last_; }

private:
    void record(RecordedInput entry);
    std::shared_ptr<std::pair<std::mutex, std::vector<RecordedInput>>> list_;
    kt_input::DisplayRect rect_;
    std::pair<std::int32_t, std::int32_t> last_{0, 0};
};

} // namespace kt_session::host
