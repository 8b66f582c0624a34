#include "kt_session/shared/control_arbiter.hpp"

#include <algorithm>

namespace kt_session {

namespace ev = arbiter_event;

ControlArbiter::ControlArbiter(Duration min_hold, std::uint8_t policy)
    : min_hold_(min_hold), policy_(policy) {}

bool ControlArbiter::queued(std::uint32_t guest) const {
    return std::find(queue_.begin(), queue_.end(), guest) != queue_.end();
}

void ControlArbiter::become_holder(std::uint32_t guest, Instant now) {
    holder_ = guest;
    last_activity_ = now;
}

void ControlArbiter::dequeue(std::uint32_t guest) {
    std::erase(queue_, guest);
}

ArbiterEvents ControlArbiter::request(std::uint32_t guest, bool allowed, Instant now) {
    if (!allowed || holder_ == guest || queued(guest)) {
        return {};
    }
    if (policy_ == 0) {
        return take(guest, true, now, false).events;
    }
    if (policy_ == 2 && !holder_) {
        become_holder(guest, now);
        return {ev::State{guest, exclusive_}};
    }
    queue_.push_back(guest);
    return {ev::Requested{guest}};
}

TakeOutcome ControlArbiter::take(std::uint32_t guest, bool allowed, Instant now, bool extended) {
    if (!allowed || exclusive_) {
        return {};
    }
    if (holder_ == guest) {
        last_activity_ = now;
        return {true, {}};
    }
    if (policy_ != 0) {
        return {};
    }
    if (!holder_) {
        become_holder(guest, now);
        return {true, {ev::State{guest, false}}};
    }
    const Duration hold = extended ? std::max(min_hold_, kExtendedHold) : min_hold_;
    if (last_activity_) {
        // An activity stamped after `now` (another thread's clock read) counts as no idleness.
        const Duration idle = now > *last_activity_ ? now - *last_activity_ : Duration::zero();
        if (idle < hold) {
            return {};
        }
    }
    become_holder(guest, now);
    return {true, {ev::ReleaseInput{}, ev::State{guest, false}}};
}

ArbiterEvents ControlArbiter::grant(std::uint32_t guest, Instant now) {
    dequeue(guest);
    if (holder_ == guest) {
        return {};
    }
    ArbiterEvents events;
    if (holder_) {
        events.emplace_back(ev::ReleaseInput{});
    }
    become_holder(guest, now);
    events.emplace_back(ev::State{guest, exclusive_});
    return events;
}

ArbiterEvents ControlArbiter::release(bool only_if_holder, std::uint32_t guest, Instant now) {
    if (!holder_ || (only_if_holder && holder_ != guest)) {
        return {};
    }
    holder_.reset();
    last_activity_.reset();
    ArbiterEvents events{ev::ReleaseInput{}};
    if (!queue_.empty() && policy_ == 2) {
        const std::uint32_t next = queue_.front();
        queue_.pop_front();
        become_holder(next, now);
        events.emplace_back(ev::State{next, exclusive_});
        return events;
    }
    events.emplace_back(ev::State{std::nullopt, exclusive_});
    return events;
}

ArbiterEvents ControlArbiter::remove_guest(std::uint32_t guest, Instant now) {
    dequeue(guest);
    if (holder_ != guest) {
        return {};
    }
    return release(true, guest, now);
}

ArbiterEvents ControlArbiter::set_exclusive(bool on) {
    if (exclusive_ == on) {
        return {};
    }
    exclusive_ = on;
    ArbiterEvents events;
    if (on && holder_) {
        events.emplace_back(ev::ReleaseInput{});
    }
    events.emplace_back(ev::State{holder_, on});
    return events;
}

void ControlArbiter::set_policy(std::uint8_t policy) {
    policy_ = policy;
    if (policy == 0) {
        queue_.clear();
    }
}

// ---- key guard ---------------------------------------------------------------------------------

namespace {

constexpr std::uint16_t kVkBackspace = 0x08;
constexpr std::uint16_t kVkTab = 0x09;
constexpr std::uint16_t kVkEscape = 0x1B;
constexpr std::uint16_t kVkF1 = 0x70;
constexpr std::uint16_t kVkF4 = 0x73;
constexpr std::uint16_t kVkF12 = 0x7B;

std::uint8_t modifier_bit(std::uint16_t vk, bool extended) {
    switch (vk) {
    case 0x12:
        return extended ? kModRightAlt : kModLeftAlt;
    case 0xA4:
        return kModLeftAlt;
    case 0xA5:
        return kModRightAlt;
    case 0x11:
        return extended ? kModRightCtrl : kModLeftCtrl;
    case 0xA2:
        return kModLeftCtrl;
    case 0xA3:
        return kModRightCtrl;
    case 0x10:
    case 0xA0:
        return kModLeftShift;
    case 0xA1:
        return kModRightShift;
    case 0x5B:
        return kModLeftWin;
    case 0x5C:
        return kModRightWin;
    default:
        return 0;
    }
}

bool system_key_blocked(std::uint8_t modifiers, std::uint16_t vk) {
    const bool alt = (modifiers & kModAlt) != 0;
    const bool ctrl = (modifiers & kModCtrl) != 0;
    if (vk == 0x5B || vk == 0x5C || vk == 0x5F) {
        return true; // Windows keys, Sleep
    }
    if (vk >= 0xA6 && vk <= 0xB7) {
        return true; // browser, volume, media and launch keys
    }
    // On X11 Ctrl+Alt+F1…F12 switch to a text console and Ctrl+Alt+Backspace may end the
    // X server, taking the DAW with it.
    if (alt && ctrl && ((vk >= kVkF1 && vk <= kVkF12) || vk == kVkBackspace)) {
        return true;
    }
    // Alt+F4 would close the very window the restriction keeps the guest in.
    return (vk == kVkTab && alt) || (vk == kVkF4 && alt) || (vk == kVkEscape && (alt || ctrl));
}

} // namespace

KeyVerdict track_modifier_keys(std::uint8_t& modifiers, const KeyRestriction& restriction,
                               std::uint16_t vk, bool extended, bool down, bool foreground_known,
                               std::uint32_t foreground_process) {
    const std::uint8_t bit = modifier_bit(vk, extended);
    if (!down) {
        modifiers &= static_cast<std::uint8_t>(~bit);
        return KeyVerdict::Apply;
    }
    if (restriction.daw_only) {
        const auto& pids = restriction.daw_processes;
        const bool daw_in_front = foreground_known && std::find(pids.begin(), pids.end(),
                                                                foreground_process) != pids.end();
        if (!daw_in_front || system_key_blocked(modifiers, vk)) {
            return KeyVerdict::Block;
        }
    }
    modifiers |= bit;
    return KeyVerdict::Apply;
}

} // namespace kt_session
