// The relative-mouse detector's decision per sample.

#include "relative_mouse.hpp"

#include <bit>

namespace kt_session::host {

void RelativeMouseDetector::stop_tracking(std::vector<RelativeModeChange>& out) {
    tracking_ = false;
    off_since_.reset();
    if (on_) {
        on_ = false;
        out.push_back({false, on_guest_});
    }
}

std::vector<RelativeModeChange> RelativeMouseDetector::update(const RelativeMouseSample& sample,
                                                              std::uint64_t now_us) {
    std::vector<RelativeModeChange> out;
    if (!sample.drag_owner) {
        stop_tracking(out);
        return out;
    }
    const std::uint32_t owner = *sample.drag_owner;
    if (tracking_ && owner == owner_) {
        // Only the guest's own motions count: a sample between them says nothing.
        if (sample.drag_moves != last_moves_) {
            const bool still = sample.x == last_x_ && sample.y == last_y_;
            const bool warped_back = sample.x == anchor_x_ && sample.y == anchor_y_;
            history_ = static_cast<std::uint8_t>((history_ << 1) | (still || warped_back ? 1 : 0));
            last_moves_ = sample.drag_moves;
        }
        last_x_ = sample.x;
        last_y_ = sample.y;
    } else {
        stop_tracking(out);
        tracking_ = true;
        anchor_x_ = last_x_ = sample.x;
        anchor_y_ = last_y_ = sample.y;
        last_moves_ = sample.drag_moves;
        owner_ = owner;
        history_ = 0;
    }
    const bool moving_freely = std::popcount(static_cast<unsigned>(history_ & 0x3F)) <= 2;
    if (sample.showing && !sample.confined && moving_freely) {
        if (on_) {
            if (!off_since_) {
                off_since_ = now_us;
            } else if ((now_us > *off_since_ ? now_us - *off_since_ : 0) > kOffAfterUs) {
                on_ = false;
                off_since_.reset();
                history_ = 0;
                out.push_back({false, owner});
            }
        }
    } else {
        off_since_.reset();
        if (!on_) {
            on_ = true;
            on_guest_ = owner;
            out.push_back({true, owner});
        }
    }
    return out;
}

} // namespace kt_session::host
