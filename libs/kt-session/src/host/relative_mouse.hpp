#pragma once
// Notices when an application on the host has put the mouse into relative mode during a guest's
// drag (it hides the cursor, confines it, or keeps warping it back), so that the guest can send
// motion as deltas. Pure: the worker feeds it one sample per tick.

#include <cstdint>
#include <optional>
#include <vector>

namespace kt_session::host {

struct RelativeMouseSample {
    std::optional<std::uint32_t> drag_owner;
    std::int32_t x = 0, y = 0; // the cursor, pixels
    std::uint64_t drag_moves = 0;
    bool showing = true;
    bool confined = false;
};

struct RelativeModeChange {
    bool on = false;
    std::uint32_t guest = 0;
    bool operator==(const RelativeModeChange&) const = default;
};

class RelativeMouseDetector {
public:
    // Free, visible movement must last longer than this before relative mode goes off.
    static constexpr std::uint64_t kOffAfterUs = 149'999;

    std::vector<RelativeModeChange> update(const RelativeMouseSample& sample, std::uint64_t now_us);
    bool on() const { return on_; }

private:
    void stop_tracking(std::vector<RelativeModeChange>& out);

    bool tracking_ = false;
    std::int32_t anchor_x_ = 0, anchor_y_ = 0;
    std::int32_t last_x_ = 0, last_y_ = 0;
    std::uint64_t last_moves_ = 0;
    std::uint32_t owner_ = 0;
    std::uint8_t history_ = 0; // bit 0: the newest motion left the cursor still or at the anchor
    std::optional<std::uint64_t> off_since_;
    bool on_ = false;
    std::uint32_t on_guest_ = 0;
};

} // namespace kt_session::host
