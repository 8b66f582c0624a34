#pragma once
// The real-time lane ("rt"): its messages and packets, the sending half with history and
// repeats, the 256-slot receive window and the estimate of the peer's clock. Pure state
// machines: every operation takes the current time in microseconds and does no I/O.

#include "kt_proto/encoding.hpp"
#include "kt_proto/types.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kt_proto {

// Notes held on one MIDI channel: bit n of `notes` is note n.
struct MidiChannelNotes {
    std::uint8_t channel = 0;
    u128 notes = 0;
    KT_PROTO_RECORD(MidiChannelNotes, channel, notes);
};

namespace rt_message {
// clang-format off
struct ClockPing { std::uint32_t id = 0; std::uint64_t t1_us = 0; KT_PROTO_RECORD(ClockPing, id, t1_us); };
struct ClockPong { std::uint32_t id = 0; std::uint64_t t1_us = 0; std::uint64_t t2_us = 0;
    std::uint64_t t3_us = 0; KT_PROTO_RECORD(ClockPong, id, t1_us, t2_us, t3_us); };
struct Midi { std::uint64_t t_us = 0; Bytes bytes; KT_PROTO_RECORD(Midi, t_us, bytes); };
struct Button { std::uint32_t iseq = 0; std::uint64_t t_us = 0; std::optional<std::uint32_t> display;
    MouseButton button = MouseButton::Left; bool down = false; std::uint16_t x = 0; std::uint16_t y = 0;
    KT_PROTO_RECORD(Button, iseq, t_us, display, button, down, x, y); };
struct Key { std::uint32_t iseq = 0; std::uint64_t t_us = 0; KeyEvent key;
    KT_PROTO_RECORD(Key, iseq, t_us, key); };
struct Wheel { std::uint32_t iseq = 0; std::uint64_t t_us = 0; std::int16_t dx = 0; std::int16_t dy = 0;
    KT_PROTO_RECORD(Wheel, iseq, t_us, dx, dy); };
struct Pointer { std::uint32_t iseq = 0; std::uint32_t mseq = 0; std::uint64_t t_us = 0;
    PointerMotion motion; KT_PROTO_RECORD(Pointer, iseq, mseq, t_us, motion); };
struct ReleaseAll { std::uint32_t iseq = 0; KT_PROTO_RECORD(ReleaseAll, iseq); };
struct Held { std::uint32_t iseq = 0; std::uint8_t buttons = 0; std::vector<std::uint16_t> keys;
    KT_PROTO_RECORD(Held, iseq, buttons, keys); };
struct Probe { std::uint8_t kind = 0; std::uint32_t id = 0; std::uint64_t t_us = 0;
    KT_PROTO_RECORD(Probe, kind, id, t_us); };
struct MidiState { std::uint64_t t_us = 0; std::vector<MidiChannelNotes> notes; std::uint16_t sustain = 0;
    KT_PROTO_RECORD(MidiState, t_us, notes, sustain); };
struct Pointers { std::uint64_t t_us = 0; std::vector<RtPointer> list; KT_PROTO_RECORD(Pointers, t_us, list); };
struct RelativeMode { std::uint32_t id = 0; bool on = false; KT_PROTO_RECORD(RelativeMode, id, on); };
// clang-format on
} // namespace rt_message

using RtMessage =
    std::variant<rt_message::ClockPing, rt_message::ClockPong, rt_message::Midi, rt_message::Button,
                 rt_message::Key, rt_message::Wheel, rt_message::Pointer, rt_message::ReleaseAll,
                 rt_message::Held, rt_message::Probe, rt_message::MidiState, rt_message::Pointers,
                 rt_message::RelativeMode>;

// The kinds that later packets carry again, as a mask over the variant index.
inline constexpr std::uint32_t kRtHistoryKinds = 0x11BC;

constexpr bool is_history_kind(const RtMessage& m) {
    return ((kRtHistoryKinds >> m.index()) & 1U) != 0;
}

struct RtHistoryEntry {
    std::uint32_t seq = 0;
    std::vector<RtMessage> messages;
    KT_PROTO_RECORD(RtHistoryEntry, seq, messages);
};

struct RtPacket {
    std::uint32_t seq = 0;
    std::uint64_t t_us = 0;
    std::vector<RtMessage> messages;
    std::vector<RtHistoryEntry> history; // oldest first
    KT_PROTO_RECORD(RtPacket, seq, t_us, messages, history);
};

// Encoded size of one message; equals what encode_rt_messages writes for it.
std::size_t rt_message_size(const RtMessage& message);
// Appends a list: the count, then each message.
void encode_rt_messages(std::span<const RtMessage> messages, Bytes& out);
std::expected<std::vector<RtMessage>, WireError> decode_rt_messages(Reader& reader);
std::expected<PointerMotion, WireError> decode_motion(Reader& reader);
std::expected<RtPacket, WireError> decode_rt_packet(ByteView bytes);

// ---- sending half -----------------------------------------------------------------------------

struct RtSentHistory {
    std::vector<RtMessage> messages;
    std::uint64_t t_us = 0; // when their packet was built
    std::uint64_t size = 0; // encoded size of the entry
    std::uint32_t seq = 0;
};

struct RtSender {
    std::vector<RtMessage> pending;
    std::deque<RtSentHistory> history; // oldest first
    std::optional<Bytes> last_packet;
    std::uint64_t max_history_entries = 2;
    std::uint64_t max_history_age_us = 100'000;
    std::uint64_t max_packet_bytes = 1100;
    std::uint64_t repeat_interval_us = 5'000;
    std::uint8_t repeat_count = 2;
    std::uint64_t next_repeat_at = 0;
    std::uint64_t packets_built = 0;
    std::uint64_t messages_packed = 0;
    std::uint64_t repeats_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint32_t next_seq = 0;
    std::uint8_t repeats_left = 0;

    void push(RtMessage message) { pending.push_back(std::move(message)); }
};

// Consumes the whole pending list; returns the packets built, in sending order.
std::vector<Bytes> pack_rt_messages(RtSender& sender, std::uint64_t now_us);

// ---- receiving half ---------------------------------------------------------------------------

enum class SeqVerdict : std::uint8_t { New, Duplicate, TooOld };

struct RtDelivery {
    RtMessage message;
    std::uint64_t t_us = 0; // of the packet that carried it
    std::uint32_t seq = 0;  // of the packet it was first sent in
    bool from_history = false;
};

class RtReceiveWindow {
public:
    SeqVerdict mark(std::uint32_t seq);
    std::vector<RtDelivery> accept(RtPacket packet);

    std::optional<std::uint64_t> newest_t_us;
    bool started = false;
    std::uint32_t highest = 0;
    std::uint64_t span = 0;
    std::uint64_t lost = 0;
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t rescued = 0;
    std::uint64_t too_old = 0;
    std::uint64_t delivered = 0;
    std::uint32_t base = 0;

private:
    struct Slot {
        bool present = false;
        std::uint32_t seq = 0;
    };
    std::array<Slot, 256> slots_{};
};

// ---- peer clock -------------------------------------------------------------------------------

struct OutstandingPing {
    std::uint32_t id = 0;
    std::uint64_t t1_us = 0;
};

struct ClockSample {
    std::uint64_t mid = 0;
    double offset = 0;
    std::uint64_t rtt = 0;
    std::int64_t forward = 0;  // t2 - t1
    std::int64_t backward = 0; // t4 - t3
};

struct ClockRecord {
    double time = 0;
    double offset = 0;
    double weight = 0;
};

// With `valid` set, the peer's clock at local time t is
// t + offset_us + slope * (t - anchor_us).
struct ClockEstimate {
    bool valid = false;
    std::uint64_t anchor_us = 0;
    double offset_us = 0;
    double slope = 0;
    bool srtt_known = false;
    double srtt_us = 0;
    bool transit_known = false;
    std::int64_t last_transit = 0;
    std::deque<OutstandingPing> outstanding;
    std::deque<ClockSample> samples;
    std::deque<ClockRecord> records;
    std::uint64_t next_ping_at = 0;
    double jitter_us = 0;
    std::uint32_t next_ping_id = 1;

    // The peer's clock at local time t as estimated now; meaningful only while `valid`.
    double peer_time_at(std::uint64_t local_us) const;
};

inline constexpr double kMaxClockSlope = 0.0005;

std::optional<rt_message::ClockPing> make_clock_ping(ClockEstimate& clock, std::uint64_t now_us);
// A ping gives the answer to queue; an answer to one of our pings updates the estimate.
std::optional<rt_message::ClockPong> estimate_clock_offset(ClockEstimate& clock,
                                                           const RtMessage& message,
                                                           std::uint64_t arrival_us,
                                                           std::uint64_t send_us);

// ---- the lane ---------------------------------------------------------------------------------

struct RtLane {
    RtReceiveWindow window;
    ClockEstimate clock;
    // t_us of the newest packet accepted for its own messages, and the local time it arrived.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> last_packet_times;
    RtSender sender;
    bool sending = true;

    // A fresh lane; replace an existing one by assigning it (`lane = RtLane::create()`).
    static RtLane create() { return RtLane{}; }
    static RtLane create_receive_only() {
        RtLane lane;
        lane.sending = false;
        return lane;
    }
};

std::vector<Bytes> rt_send_tick(RtLane& lane, std::uint64_t now_us);
// Messages new to the window, history first, without the clock messages.
std::vector<RtDelivery> rt_receive(RtLane& lane, ByteView datagram, std::uint64_t now_us);

} // namespace kt_proto
