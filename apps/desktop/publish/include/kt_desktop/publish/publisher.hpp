#pragma once
// One window's view stream: a full snapshot first, then numbered patches against the view the
// window last received, paced by the kind of change: urgent changes go at once, normal ones at
// most every 33 ms and volatile figures (statistics, progress) at most every 100 ms after the
// window's previous event; changes that wait merge into one patch. For "main", a connected
// guest in fullscreen is a mode in which only urgent changes go out.
//
// Sans-IO: every operation takes "now" and returns the event to emit, if any.

#include "kt_json/value.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kt_desktop::publish {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::chrono::milliseconds kNormalGap{33};
inline constexpr std::chrono::milliseconds kVolatileGap{100};

enum class ChangeClass : std::uint8_t { None = 0, Volatile = 1, Normal = 2, Urgent = 3 };

struct FullEvent {
    std::uint64_t seq = 0;
    kt_json::Value view;
};
struct PatchEvent {
    std::uint64_t seq = 0;
    std::uint64_t base = 0; // always seq - 1
    kt_json::Value patch;
};
using SessionEvent = std::variant<FullEvent, PatchEvent>;

struct ViewPublisher {
    std::string label;
    std::optional<kt_json::Value> base;    // the view last sent, as sent
    std::optional<kt_json::Value> pending; // the newest view not yet sent
    std::uint64_t seq = 0;
    std::optional<Instant> last_sent;
    std::optional<Instant> deadline;
    bool tracks_fullscreen = false;
    bool in_fullscreen = false;
    bool force_full = false;

    ViewPublisher(std::string window_label, bool track_fullscreen)
        : label(std::move(window_label)), tracks_fullscreen(track_fullscreen) {}
};

std::optional<SessionEvent> publish_view(ViewPublisher& p, kt_json::Value view, Instant now);
std::optional<SessionEvent> emit_now(ViewPublisher& p, Instant now);
std::optional<SessionEvent> resync_view(ViewPublisher& p, Instant now);

// The kind of the change from `old_view` to `new_view`. Volatile keys mark everything below
// them at any depth; urgent keys count only as top-level members.
ChangeClass classify_change(const kt_json::Value& old_view, const kt_json::Value& new_view,
                            bool is_volatile = false, const std::string* top = nullptr);

// A connected guest's view with "fullscreen" true.
bool is_guest_fullscreen(const kt_json::Value& view);

} // namespace kt_desktop::publish
