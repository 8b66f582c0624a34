/*
 * Decides when a changed view goes out and whether it leaves as a patch or in full. A new view
 * becomes pending, is compared with the base, which is the last view sent, and is then sent at
 * once, held until a deadline, or dropped if nothing differs. Sending makes the view the new base
 * and raises the sequence number. The state lives in the ViewPublisher passed in, and these
 * functions take no lock.
 */
#include "kt_desktop/publish/publisher.hpp"

#include "kt_desktop/publish/patch.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kt_desktop::publish {

using kt_json::Value;

namespace {

// Matched at any depth, and everything beneath such a key counts as volatile too.
constexpr std::array<std::string_view, 6> kVolatileKeys = {"sent",   "stats",   "beats",
                                                           "midiAt", "current", "bytesDone"};
// Compared only with the outermost key on the path to a change, so a nested "status" under another
// key does not make it urgent.
constexpr std::array<std::string_view, 11> kUrgentKeys = {
    "kind",        "status",      "holder",       "notice",       "fullscreen",       "holderName",
    "endedReason", "controlling", "reconnecting", "hostOverride", "canRequestControl"};

bool is_in(std::string_view key, auto const& keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Volatile is tested first, so a volatile key beneath an urgent one stays volatile.
ChangeClass leaf_change(bool is_volatile, const std::string* top) {
    if (is_volatile) {
        return ChangeClass::Volatile;
    }
    if (top != nullptr && is_in(*top, kUrgentKeys)) {
        return ChangeClass::Urgent;
    }
    return ChangeClass::Normal;
}

bool kind_differs(const Value& a, const Value& b) {
    const Value* ka = a.find("kind");
    const Value* kb = b.find("kind");
    if (ka == nullptr || kb == nullptr) {
        // Two missing kinds are equal as null pointers; one missing kind counts as a difference.
        return ka != kb;
    }
    return !(*ka == *kb);
}

} // namespace

// Walks both values together and returns the most pressing class found. std::max relies on the
// enumerators being declared from None up to Urgent. Arrays of different length are not walked but
// judged as one leaf.
ChangeClass classify_change(const Value& old_v, const Value& new_v, bool is_volatile,
                            const std::string* top) {
    if (old_v == new_v) {
        return ChangeClass::None;
    }
    const auto* old_a = old_v.as_array();
    const auto* new_a = new_v.as_array();
    if (old_a != nullptr && new_a != nullptr && old_a->size() == new_a->size()) {
        ChangeClass g = ChangeClass::None;
        for (std::size_t i = 0; i < old_a->size(); ++i) {
            g = std::max(g, classify_change((*old_a)[i], (*new_a)[i], is_volatile, top));
        }
        return g;
    }
    const auto* old_o = old_v.as_object();
    const auto* new_o = new_v.as_object();
    if (old_o != nullptr && new_o != nullptr) {
        ChangeClass g = ChangeClass::None;
        for (const auto& [key, value] : *new_o) {
            const bool volatile_k = is_volatile || is_in(key, kVolatileKeys);
            // The first key met is kept all the way down: a change at status.code is judged as
            // "status".
            const std::string* top_k = top != nullptr ? top : &key;
            const auto it = old_o->find(key);
            // An added key is Normal or Volatile, even when its name is in kUrgentKeys.
            const ChangeClass r = it != old_o->end()
                                      ? classify_change(it->second, value, volatile_k, top_k)
                                  : volatile_k ? ChangeClass::Volatile
                                               : ChangeClass::Normal;
            g = std::max(g, r);
        }
        const bool removed = std::any_of(old_o->begin(), old_o->end(), [&](const auto& kv) {
            return !new_o->contains(kv.first);
        });
        // A removed key counts as at least Normal, also inside a volatile part.
        return removed ? std::max(g, ChangeClass::Normal) : g;
    }
    return leaf_change(is_volatile, top);
}

bool is_guest_fullscreen(const Value& view) {
    const Value* kind = view.find("kind");
    const Value* status = view.find("status");
    const Value* fullscreen = view.find("fullscreen");
    return kind != nullptr && status != nullptr && fullscreen != nullptr &&
           *kind == Value("guest") && *status == Value("connected") && *fullscreen == Value(true);
}

std::optional<SessionEvent> emit_now(ViewPublisher& p, Instant now) {
    p.deadline.reset();
    if (!p.pending) {
        return std::nullopt;
    }
    Value view = std::move(*p.pending);
    p.pending.reset();

    std::optional<Value> patch;
    if (p.base && !p.force_full && !kind_differs(*p.base, view)) {
        patch = view_diff(*p.base, view);
        // Nothing differs from the base, so the sequence number and last_sent stay as they were.
        if (patch && patch->is_object() && patch->as_object()->empty()) {
            return std::nullopt;
        }
    }
    SessionEvent event;
    if (patch) {
        // Carries the new number and the one it builds on: with seq at 7 this is 8 on top of 7.
        event = PatchEvent{p.seq + 1, p.seq, std::move(*patch)};
    } else {
        // Copied, not moved, because the view is still needed as the next base.
        event = FullEvent{p.seq + 1, view};
    }
    p.seq += 1;
    p.force_full = false;
    p.base = std::move(view);
    p.last_sent = now;
    return event;
}

std::optional<SessionEvent> publish_view(ViewPublisher& p, Value view, Instant now) {
    const bool fs = p.tracks_fullscreen && is_guest_fullscreen(view);
    // Has to be read before the next line overwrites it, or the end of fullscreen would go
    // unnoticed.
    const bool was = p.in_fullscreen;
    p.in_fullscreen = fs;
    p.pending = std::move(view);

    if (!p.base || p.force_full || (was && !fs)) {
        p.force_full = true;
        return emit_now(p, now);
    }
    if (kind_differs(*p.base, *p.pending)) {
        return emit_now(p, now);
    }
    const ChangeClass change = classify_change(*p.base, *p.pending);
    if (change == ChangeClass::None) {
        // The view has returned to what was last sent, so an earlier held change is dropped along
        // with its deadline.
        p.pending.reset();
        p.deadline.reset();
        return std::nullopt;
    }
    if (fs) {
        // In fullscreen only urgent changes leave; the rest waits, without a deadline, for the
        // next urgent change or the end of fullscreen.
        return change == ChangeClass::Urgent ? emit_now(p, now) : std::nullopt;
    }
    if (change == ChangeClass::Urgent) {
        return emit_now(p, now);
    }
    const auto gap = change == ChangeClass::Volatile ? Clock::duration(kVolatileGap)
                                                     : Clock::duration(kNormalGap);
    // Measured from the last send: sent at 1000 ms with a gap of 100 ms, a change at 1040 waits
    // until 1100.
    const Instant due = p.last_sent ? *p.last_sent + gap : now;
    if (now >= due) {
        return emit_now(p, now);
    }
    // The earlier deadline wins, so a steady stream of changes cannot keep pushing the send back.
    p.deadline = p.deadline ? std::min(*p.deadline, due) : due;
    return std::nullopt;
}

std::optional<SessionEvent> resync_view(ViewPublisher& p, Instant now) {
    p.force_full = true;
    if (!p.pending) {
        // With nothing pending, the last sent view is sent again. If there is no base either,
        // emit_now returns nothing and force_full stays set for the first view.
        p.pending = p.base;
    }
    if (p.in_fullscreen) {
        // The request is kept: force_full makes the next publish_view send in full, even in
        // fullscreen.
        return std::nullopt;
    }
    return emit_now(p, now);
}

} // namespace kt_desktop::publish
