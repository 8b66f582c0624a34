// Reordering of one guest's real-time input: discrete events wait for the gap before them for at
// most the gap wait, motions and held-set snapshots ride on the discrete event they follow, and a
// release that was lost is made up from the next snapshot.

#include "input_reorder.hpp"

#include <algorithm>

namespace kt_session::host {

namespace rm = kt_proto::rt_message;

namespace {

// Turns messages that arrive out of order into one ordered list of released events. push() sorts
// them by kind: discrete events wait in pending_ under their iseq, motions and snapshots wait
// under the iseq they follow. last_iseq_ is the last number released or given up on, max_iseq_ the
// highest one seen, and flush() closes the distance between them, starting a wait at a gap and
// calling give_up_to() when it runs out. Released events go through apply(), which keeps the held
// buttons and keys that snapshots are later compared with.
constexpr std::uint8_t kButtons = 5;

// The enum value doubles as the bit number in held_buttons_. Values of kButtons or more are not
// tracked, though their events still go out.
std::uint8_t button_index(kt_proto::MouseButton b) {
    return static_cast<std::uint8_t>(b);
}

// The discrete number of an input message; none for the kinds this side ignores.
std::optional<std::uint32_t> discrete_iseq(const kt_proto::RtMessage& m) {
    if (const auto* b = std::get_if<rm::Button>(&m)) {
        return b->iseq;
    }
    if (const auto* k = std::get_if<rm::Key>(&m)) {
        return k->iseq;
    }
    if (const auto* w = std::get_if<rm::Wheel>(&m)) {
        return w->iseq;
    }
    if (const auto* r = std::get_if<rm::ReleaseAll>(&m)) {
        return r->iseq;
    }
    return std::nullopt;
}

// Motion numbers wrap: a motion is newer when the signed distance is positive.
bool newer_mseq(std::uint32_t a, std::uint32_t than) {
    return static_cast<std::int32_t>(a - than) > 0;
}

} // namespace

// Appends to `out` whatever this message makes ready, which may be nothing or several events.
// Discrete events flush inside push_discrete(), hence the early return.
void RtInputReorder::push(const kt_proto::RtMessage& message, std::uint64_t now_us,
                          std::vector<ReleasedEvent>& out) {
    if (const auto* p = std::get_if<rm::Pointer>(&message)) {
        push_motion(*p, out);
    } else if (const auto* h = std::get_if<rm::Held>(&message)) {
        push_held(*h, out);
    } else if (auto iseq = discrete_iseq(message)) {
        push_discrete(*iseq, message, now_us, out);
        return;
    } else {
        return;
    }
    // A motion or snapshot ahead of the last released event means the event it follows is still
    // missing: start waiting for it now rather than at the next discrete event.
    flush(now_us, out);
}

void RtInputReorder::push_motion(const rm::Pointer& p, std::vector<ReleasedEvent>& out) {
    // A last_mseq_ of 0 means no motion has gone out yet, so the first is taken whatever its
    // number. A motion tied to an earlier discrete event is stale even with a newer mseq: with
    // last_iseq_ at 7, one that follows 6 is dropped, one that follows 7 goes out now, and one
    // that follows 9 waits.
    if ((last_mseq_ != 0 && !newer_mseq(p.mseq, last_mseq_)) || p.iseq < last_iseq_) {
        ++counters_.stale_motions;
        return;
    }
    if (p.iseq == last_iseq_) {
        release_motion(p, out);
        return;
    }
    make_room(p.iseq, out);
    // One motion is kept per discrete number, the one with the newest mseq.
    auto [it, inserted] = pending_motion_.try_emplace(p.iseq, p);
    if (!inserted) {
        if (newer_mseq(p.mseq, it->second.mseq)) {
            it->second = p;
        } else {
            ++counters_.stale_motions;
        }
    }
    // Raising max_iseq_ is what lets flush() see that the event this motion follows is missing.
    max_iseq_ = std::max(max_iseq_, p.iseq);
}

void RtInputReorder::push_held(const rm::Held& h, std::vector<ReleasedEvent>& out) {
    // A snapshot older than the last released event must not count: one taken after event 4
    // doesn't know the press numbered 5 and would release it again.
    if (h.iseq < last_iseq_) {
        return;
    }
    if (h.iseq == last_iseq_) {
        repair_held(h, out);
        return;
    }
    make_room(h.iseq, out);
    pending_held_.insert_or_assign(h.iseq, h);
    // The snapshot is what repairs a lost release: it must make the gap before it count.
    max_iseq_ = std::max(max_iseq_, h.iseq);
}

void RtInputReorder::push_discrete(std::uint32_t iseq, const kt_proto::RtMessage& message,
                                   std::uint64_t now_us, std::vector<ReleasedEvent>& out) {
    // The number was already released or given up on; push_late() tells the two apart. A second
    // copy of an event still waiting is dropped by try_emplace below.
    if (iseq <= last_iseq_) {
        push_late(iseq, message, out);
        return;
    }
    make_room(iseq, out);
    pending_.try_emplace(iseq, message);
    max_iseq_ = std::max(max_iseq_, iseq);
    flush(now_us, out);
}

// Handles a number that last_iseq_ has already passed. If it isn't in skipped_, it is a duplicate
// or too old to be remembered, and is dropped. Of the skipped ones, only a release of a button or
// key still held is applied; a late press, wheel step or ReleaseAll would act out of its order.
void RtInputReorder::push_late(std::uint32_t iseq, const kt_proto::RtMessage& message,
                               std::vector<ReleasedEvent>& out) {
    auto it = std::find(skipped_.begin(), skipped_.end(), iseq);
    if (it == skipped_.end()) {
        return;
    }
    ++counters_.late_seen;
    bool releases_held = false;
    if (const auto* b = std::get_if<rm::Button>(&message)) {
        const auto bit = button_index(b->button);
        releases_held = !b->down && bit < kButtons && (held_buttons_ & (1U << bit)) != 0;
    } else if (const auto* k = std::get_if<rm::Key>(&message)) {
        releases_held = !k->key.down && held_keys_.contains(k->key.vk);
    }
    if (releases_held) {
        // Forgetting the number makes a further copy of the same release count as a duplicate.
        skipped_.erase(it);
        apply(message, out);
    }
}

void RtInputReorder::make_room(std::uint32_t iseq, std::vector<ReleasedEvent>& out) {
    // Keeps waiting numbers within kMaxAhead of last_iseq_. The sum is taken in 64 bits so that it
    // can't wrap, and past this check iseq - kMaxAhead can't go below zero. An event at last_iseq_
    // + kMaxAhead still fits; one number further moves last_iseq_ up by one.
    if (static_cast<std::uint64_t>(iseq) <= static_cast<std::uint64_t>(last_iseq_) + kMaxAhead) {
        return;
    }
    ++counters_.beyond_window;
    give_up_to(iseq - kMaxAhead, out);
    // The wait belonged to a gap now passed; flush() starts a new one if another gap remains.
    timer_running_ = false;
}

// Releases consecutive numbers until a gap. With last_iseq_ 4 and 5 and 7 waiting, 5 goes out and
// the wait for 6 starts; a call at or after the deadline gives up 6, and the next round releases
// 7.
void RtInputReorder::flush(std::uint64_t now_us, std::vector<ReleasedEvent>& out) {
    while (last_iseq_ < max_iseq_) {
        const std::uint32_t n = last_iseq_ + 1;
        if (auto it = pending_.find(n); it != pending_.end()) {
            // The missing number came in while the wait was running, so the wait ends and a later
            // gap gets its full time.
            if (timer_running_) {
                timer_running_ = false;
                ++counters_.late_filled;
            }
            auto message = std::move(it->second);
            pending_.erase(it);
            last_iseq_ = n;
            apply(message, out);
            release_after(n, out);
            continue;
        }
        if (!timer_running_) {
            timer_running_ = true;
            timer_started_us_ = now_us;
            // With a gap wait of 0 the gap is given up in this same call.
            if (gap_wait_us_ != 0) {
                return;
            }
        } else if (now_us < timer_started_us_ + gap_wait_us_) {
            return;
        }
        // The wait ran out: every missing number up to the next one held goes in one step.
        auto next = pending_.lower_bound(n);
        // With last_iseq_ 4 and only 8 waiting, this is 7, so 5 to 7 go together. When no discrete
        // event waits, max_iseq_ came from a motion or snapshot, and its own number is given up
        // too.
        const std::uint32_t last =
            next == pending_.end() ? max_iseq_ : std::min(max_iseq_, next->first - 1);
        give_up_to(last, out);
        if (pending_.contains(last_iseq_ + 1)) {
            timer_running_ = false;
        }
    }
    // Nothing is missing any more: a wait left running would count the next event as late.
    timer_running_ = false;
}

std::optional<std::uint64_t> RtInputReorder::deadline() const {
    if (!timer_running_) {
        return std::nullopt;
    }
    return timer_started_us_ + gap_wait_us_;
}

// Moves last_iseq_ up to `last`, applying the events that did arrive and skipping the rest. From 4
// to 8 with 6 waiting: 5 is skipped, 6 applied, 7 and 8 skipped.
void RtInputReorder::give_up_to(std::uint32_t last, std::vector<ReleasedEvent>& out) {
    while (last_iseq_ < last) {
        const std::uint32_t n = last_iseq_ + 1;
        if (auto it = pending_.find(n); it != pending_.end()) {
            auto message = std::move(it->second);
            pending_.erase(it);
            last_iseq_ = n;
            apply(message, out);
            release_after(n, out);
            continue;
        }
        auto next = pending_.lower_bound(n);
        const std::uint32_t run_end =
            next == pending_.end() ? last : std::min(last, next->first - 1);
        const std::uint64_t run = static_cast<std::uint64_t>(run_end) - n + 1;
        counters_.skipped_count += run;
        // Only the tail of a long run is remembered, so a huge jump doesn't walk each number. With
        // n = 10 and run_end = 10 + kSkippedKept, it starts at 11. The 64-bit loop counter still
        // ends when run_end is the highest 32-bit value.
        const std::uint32_t keep_from = run > kSkippedKept ? run_end - kSkippedKept + 1 : n;
        for (std::uint64_t k = keep_from; k <= run_end; ++k) {
            skipped_.push_back(static_cast<std::uint32_t>(k));
            if (skipped_.size() > kSkippedKept) {
                skipped_.pop_front();
            }
        }
        // Set before the release below, since made-up releases carry last_iseq_ as their number.
        last_iseq_ = run_end;
        // Motions and snapshots that followed a number given up on go out in their order.
        for (;;) {
            std::uint32_t k = UINT32_MAX;
            if (!pending_motion_.empty()) {
                k = pending_motion_.begin()->first;
            }
            if (!pending_held_.empty()) {
                k = std::min(k, pending_held_.begin()->first);
            }
            // The emptiness test is needed because k is also UINT32_MAX when nothing waits, which
            // run_end could equal. Each round removes at least one entry, so the loop ends.
            if (k > run_end || (pending_motion_.empty() && pending_held_.empty())) {
                break;
            }
            release_after(k, out);
        }
    }
}

// The motion goes before the snapshot, so the pointer has moved before any made-up release. Both
// are taken out of their maps before use, as the erase ends the entry.
void RtInputReorder::release_after(std::uint32_t n, std::vector<ReleasedEvent>& out) {
    if (auto m = pending_motion_.find(n); m != pending_motion_.end()) {
        const auto motion = m->second;
        pending_motion_.erase(m);
        release_motion(motion, out);
    }
    if (auto h = pending_held_.find(n); h != pending_held_.end()) {
        const auto held = std::move(h->second);
        pending_held_.erase(h);
        repair_held(held, out);
    }
}

void RtInputReorder::release_motion(const rm::Pointer& p, std::vector<ReleasedEvent>& out) {
    last_mseq_ = p.mseq;
    ++counters_.motions;
    // The flag is false for a message the guest sent and true for a release made up here.
    out.push_back({p, false});
}

void RtInputReorder::apply(const kt_proto::RtMessage& message, std::vector<ReleasedEvent>& out) {
    if (const auto* b = std::get_if<rm::Button>(&message)) {
        const auto bit = button_index(b->button);
        if (bit < kButtons) {
            // A second press with no release between them gets a made-up release first. It uses
            // the position of the previous button event, because the last_button_ fields are
            // updated further down.
            if (b->down && (held_buttons_ & (1U << bit)) != 0) {
                release_button(bit, out); // its release was lost: never press twice
            }
            if (b->down) {
                held_buttons_ |= static_cast<std::uint8_t>(1U << bit);
            } else {
                held_buttons_ &= static_cast<std::uint8_t>(~(1U << bit));
            }
        }
        last_button_display_ = b->display;
        last_button_x_ = b->x;
        last_button_y_ = b->y;
    } else if (const auto* k = std::get_if<rm::Key>(&message)) {
        if (k->key.down) {
            held_keys_.insert(k->key.vk);
        } else {
            held_keys_.erase(k->key.vk);
        }
    } else if (std::holds_alternative<rm::ReleaseAll>(message)) {
        // Clearing the held state here keeps a later snapshot from releasing the same things
        // again.
        held_buttons_ = 0;
        held_keys_.clear();
    }
    ++counters_.released;
    out.push_back({message, false});
}

// Callers check that the button is held. The event takes the display and point of the last button
// event, and counts as both repaired and released.
void RtInputReorder::release_button(std::uint8_t button, std::vector<ReleasedEvent>& out) {
    held_buttons_ &= static_cast<std::uint8_t>(~(1U << button));
    ++counters_.repaired;
    ++counters_.released;
    rm::Button up;
    up.iseq = last_iseq_;
    up.t_us = 0;
    up.display = last_button_display_;
    up.button = static_cast<kt_proto::MouseButton>(button);
    up.down = false;
    up.x = last_button_x_;
    up.y = last_button_y_;
    out.push_back({up, true});
}

// Only releases, never presses: what the snapshot holds but this side doesn't is left alone. With
// held_buttons_ 0b101 and a snapshot of 0b001, button 2 is released. It must run while no event
// after the snapshot's number has been applied, which its callers ensure.
void RtInputReorder::repair_held(const rm::Held& snapshot, std::vector<ReleasedEvent>& out) {
    for (std::uint8_t b = 0; b < kButtons; ++b) {
        if ((held_buttons_ & (1U << b)) != 0 && (snapshot.buttons & (1U << b)) == 0) {
            release_button(b, out);
        }
    }
    for (auto it = held_keys_.begin(); it != held_keys_.end();) {
        if (std::find(snapshot.keys.begin(), snapshot.keys.end(), *it) != snapshot.keys.end()) {
            ++it;
            continue;
        }
        rm::Key up;
        up.iseq = last_iseq_;
        up.key = {*it, 0, false, false};
        // The key value was copied into `up` first, because the erase invalidates this iterator;
        // the one returned continues the loop.
        it = held_keys_.erase(it);
        ++counters_.repaired;
        ++counters_.released;
        out.push_back({up, true});
    }
}

} // namespace kt_session::host
