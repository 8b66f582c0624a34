#pragma once
// Who drives the host's mouse and keyboard: one arbiter per hosting session, and the key guard
// that keeps a guest's keys inside the DAW while the host restricts input to it. Plain data with
// synchronous operations; the host engine keeps the arbiter behind the mutex its worker and its
// input thread share, and the key guard's byte on the input thread. Operations allocate only
// their small event lists.

#include "kt_core/channel.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace kt_session {

using kt_core::Duration;
using kt_core::Instant;

namespace arbiter_event {
// The new control state, for every guest and for the shell.
struct State {
    std::optional<std::uint32_t> holder;
    bool exclusive = false;
    bool operator==(const State&) const = default;
};
// A guest waits for the host's decision.
struct Requested {
    std::uint32_t guest = 0;
    bool operator==(const Requested&) const = default;
};
// What the previous holder's input holds down must be released on the host.
struct ReleaseInput {
    bool operator==(const ReleaseInput&) const = default;
};
} // namespace arbiter_event

using ArbiterEvent =
    std::variant<arbiter_event::State, arbiter_event::Requested, arbiter_event::ReleaseInput>;
using ArbiterEvents = std::vector<ArbiterEvent>;

// 0: using control takes it; 1: every request waits for the host; 2: a free control is given at
// once and a release passes it to the first waiting guest.
enum class ControlPolicy : std::uint8_t { Free = 0, Ask = 1, AskAutoGrant = 2 };

struct TakeOutcome {
    bool taken = false;
    ArbiterEvents events;
};

class ControlArbiter {
public:
    // A take against an active holder needs at least this much idleness when extended.
    static constexpr Duration kExtendedHold = std::chrono::seconds(5);

    ControlArbiter(Duration min_hold, std::uint8_t policy);

    ArbiterEvents request(std::uint32_t guest, bool allowed, Instant now);
    // `extended`: the holder is in the middle of a press or a gesture.
    TakeOutcome take(std::uint32_t guest, bool allowed, Instant now, bool extended);
    ArbiterEvents grant(std::uint32_t guest, Instant now);
    ArbiterEvents release(bool only_if_holder, std::uint32_t guest, Instant now);
    ArbiterEvents remove_guest(std::uint32_t guest, Instant now);
    ArbiterEvents set_exclusive(bool on);
    // Policy 0 empties the queue, without events; the holder keeps control.
    void set_policy(std::uint8_t policy);
    // Takes the guest out of the queue; used by the host's refusal.
    void dequeue(std::uint32_t guest);

    std::optional<std::uint32_t> holder() const { return holder_; }
    bool exclusive() const { return exclusive_; }
    std::uint8_t policy() const { return policy_; }
    const std::deque<std::uint32_t>& queue() const { return queue_; }
    std::optional<Instant> last_activity() const { return last_activity_; }

private:
    bool queued(std::uint32_t guest) const;
    void become_holder(std::uint32_t guest, Instant now);

    std::deque<std::uint32_t> queue_;
    std::optional<std::uint32_t> holder_;
    Duration min_hold_;
    std::optional<Instant> last_activity_;
    bool exclusive_ = false;
    std::uint8_t policy_ = 0;
};

// ---- key guard ---------------------------------------------------------------------------------

// One bit per modifier key: the host holds left and right Alt (or Ctrl) as two keys, and the one
// going up leaves the other down.
inline constexpr std::uint8_t kModLeftAlt = 1U << 0;
inline constexpr std::uint8_t kModRightAlt = 1U << 1;
inline constexpr std::uint8_t kModLeftCtrl = 1U << 2;
inline constexpr std::uint8_t kModRightCtrl = 1U << 3;
inline constexpr std::uint8_t kModLeftShift = 1U << 4;
inline constexpr std::uint8_t kModRightShift = 1U << 5;
inline constexpr std::uint8_t kModLeftWin = 1U << 6;
inline constexpr std::uint8_t kModRightWin = 1U << 7;
inline constexpr std::uint8_t kModAlt = kModLeftAlt | kModRightAlt;
inline constexpr std::uint8_t kModCtrl = kModLeftCtrl | kModRightCtrl;

struct KeyRestriction {
    bool daw_only = false;
    std::span<const std::uint32_t> daw_processes;
};

enum class KeyVerdict : std::uint8_t { Apply, Block };

// Keeps the guest's modifier bits in `modifiers`; while input is restricted to the DAW, refuses
// the keys that would leave or disturb it. `extended` tells the right-hand twin of the generic
// Alt and Ctrl codes, as the injector does. A blocked key leaves `modifiers` unchanged.
KeyVerdict track_modifier_keys(std::uint8_t& modifiers, const KeyRestriction& restriction,
                               std::uint16_t vk, bool extended, bool down, bool foreground_known,
                               std::uint32_t foreground_process);

} // namespace kt_session
