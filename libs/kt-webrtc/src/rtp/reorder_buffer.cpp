/*
 * Queues packets by sequence number and releases them in order, singly or as whole frames. insert
 * files a packet into pending_ or, when its gap was already given up without waiting, into late_;
 * pop then drains late_ first and tries take_frame on the head of pending_. When the head is
 * blocked, give_up decides whether to go on waiting, and drop_blocked moves next_ past the loss.
 * contiguous_ carries the news of that loss to the next item taken from pending_.
 */
#include "rtp/reorder_buffer.hpp"

#include <algorithm>

namespace kt_webrtc::rtp {

// The number is removed once found, so a second copy of the same late packet is refused.
bool ReorderBuffer::take_skipped(uint64_t seq) {
    auto it = std::lower_bound(skipped_.begin(), skipped_.end(), seq);
    if (it == skipped_.end() || *it != seq) {
        return false;
    }
    skipped_.erase(it);
    return true;
}

bool ReorderBuffer::insert(ReceivedPacket p) {
    // Stragglers of the video frame dropped last are refused, as the rest of it is gone.
    if (frames_ && dropped_time_ && p.time == *dropped_time_) {
        return false;
    }
    if (next_ && p.seq < *next_) {
        if (delivered_any_) {
            if (!take_skipped(p.seq)) {
                return false; // delivered already, or given up after a wait
            }
            late_.push_back(std::move(p));
            return true;
        }
        // Until something is handed out the start can still move back: 10 followed by 9 makes 9
        // the first.
        next_ = p.seq; // reordered ahead of the stream's first packet
    }
    if (!next_) {
        next_ = p.seq;
    }
    return pending_.emplace(p.seq, std::move(p)).second;
}

// Needs next_ to be set. With next_ at 5 and 5, 6, 8, 9 queued, the hole is at 7 and `behind` is
// 2. `since` is the earlier arrival of 8 and 9, because 9 may have come first.
std::optional<ReorderBuffer::Hole> ReorderBuffer::find_hole() const {
    uint64_t expect = *next_;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first != expect) {
            Hole hole{it->second.arrival, 0};
            for (auto jt = it; jt != pending_.end(); ++jt) {
                hole.since = std::min(hole.since, jt->second.arrival);
                ++hole.behind;
            }
            return hole;
        }
        ++expect;
    }
    return std::nullopt;
}

bool ReorderBuffer::give_up(Instant now) const {
    // This limit applies even when there is no hole, for example to a frame that never ends.
    if (pending_.size() > kMaxPending) {
        return true;
    }
    auto hole = find_hole();
    if (!hole) {
        return false;
    }
    return depth_ == 0 || hole->behind > depth_ || now >= hole->since + wait_;
}

std::optional<Instant> ReorderBuffer::deadline() const {
    if (pending_.empty()) {
        return std::nullopt;
    }
    auto hole = find_hole();
    if (!hole) {
        return std::nullopt;
    }
    if (depth_ == 0 || hole->behind > depth_) {
        return Instant{}; // due at once
    }
    return hole->since + wait_;
}

std::optional<Frame> ReorderBuffer::take_frame() {
    auto first = pending_.begin();
    if (first == pending_.end() || first->first != *next_) {
        return std::nullopt;
    }
    if (!frames_) {
        Frame f{first->second.pt, first->second.time, contiguous_, {}};
        f.packets.push_back(std::move(first->second));
        pending_.erase(first);
        ++*next_;
        contiguous_ = true;
        delivered_any_ = true;
        return f;
    }
    // Without a known start the frame could be missing its first packets; pop sees the same flag
    // and drops it.
    if (!at_frame_start_) {
        return std::nullopt;
    }
    // Complete when consecutive packets of one time end at a marker, or at a packet of the next
    // frame (a sender that never sets the marker).
    uint64_t time = first->second.time;
    uint64_t seq = first->first;
    // If 5 and 6 have time 100 without a marker and 7 has time 200, the walk stops at 7, the frame
    // gets 5 and 6, and next_ becomes 7. If 6 were the last one queued, the frame would have to
    // wait for more.
    auto it = first;
    while (true) {
        if (it->second.time != time) {
            break;
        }
        if (it->second.marker) {
            ++it;
            break;
        }
        auto next = std::next(it);
        if (next == pending_.end() || next->first != seq + 1) {
            return std::nullopt;
        }
        it = next;
        ++seq;
    }
    Frame f{first->second.pt, time, contiguous_, {}};
    for (auto jt = first; jt != it; ++jt) {
        f.packets.push_back(std::move(jt->second));
    }
    *next_ = f.packets.back().seq + 1;
    pending_.erase(first, it);
    contiguous_ = true;
    delivered_any_ = true;
    at_frame_start_ = true;
    return f;
}

// Must be called with pending_ not empty, since it reads the head.
void ReorderBuffer::drop_blocked() {
    contiguous_ = false;
    auto first = pending_.begin();
    if (!frames_) {
        if (waits_for_nothing()) {
            // With next_ at 10 and 13 at the head, 10, 11 and 12 are recorded. The lower bound
            // keeps a huge jump from looping over more than kMaxSkipped numbers.
            uint64_t from =
                std::max(*next_, first->first > kMaxSkipped ? first->first - kMaxSkipped : 0);
            for (uint64_t seq = from; seq < first->first; ++seq) {
                skipped_.push_back(seq);
            }
            while (skipped_.size() > kMaxSkipped) {
                skipped_.pop_front();
            }
        }
        next_ = first->first;
        return;
    }
    // The frame at the head may have lost its start or its middle: all of it goes.
    uint64_t time = first->second.time;
    uint64_t last = first->first;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.time == time) {
            last = it->first;
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    dropped_time_ = time;
    next_ = last + 1;
    // What follows is a frame start only when its predecessor is known.
    first = pending_.begin();
    // If 6 and 7 were dropped and 8 is queued, 8 starts a frame. If 9 comes next instead, the
    // missing 8 could belong to either frame, so the frame at 9 is dropped as well.
    at_frame_start_ = first == pending_.end() || first->first == *next_;
    if (first != pending_.end()) {
        next_ = first->first;
    }
}

std::optional<Frame> ReorderBuffer::pop(Instant now) {
    // A late packet is out of order by nature, so it is marked not contiguous while contiguous_
    // itself is left alone.
    if (!late_.empty()) {
        Frame f{late_.front().pt, late_.front().time, false, {}};
        f.packets.push_back(std::move(late_.front()));
        late_.pop_front();
        return f;
    }
    // The loop ends because drop_blocked either puts next_ on the head, which lets audio go out,
    // or erases at least one video packet.
    while (!pending_.empty()) {
        if (auto f = take_frame()) {
            return f;
        }
        if (!at_frame_start_ || give_up(now)) {
            drop_blocked();
            continue;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace kt_webrtc::rtp
