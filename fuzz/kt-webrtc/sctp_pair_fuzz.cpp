// Two SCTP associations joined in memory (no ICE, no DTLS: the handshake that made the older
// target run at a few inputs a second), with the input acting as both the application and the
// network between them. It sends messages on three data channels either way, drops, duplicates
// and reorders packets, moves the clock, closes channels, and forges packets into either side.
// At the end the network heals and runs until nothing is in flight, and these must hold:
//   - each side's events tell one story: no data on a channel that is not open, no second open,
//     nothing after the association failed, and channel_open agrees with them;
//   - messages arrive whole, at most once, in order on the ordered channels;
//   - on the reliable channels every message written arrives, unless a side closed the channel,
//     the association failed or a packet was lost; an association alive with messages stuck in
//     it is a fault. usrsctp only retransmits a chunk once its timeout has passed on the real
//     clock, which a virtual minute here does not move, so a lost packet is never resent (its
//     retransmission timer runs out instead) and after a loss nothing more is owed.
//     usrsctp (0.9.5) acknowledges and then never delivers an unordered message that arrives
//     while a stream reset from the peer waits for an earlier gap to fill, so the unordered
//     channel is owed its messages only in an input in which no stream was reset. Our own
//     channels are all ordered.
// A forged packet may take the place of a real one, so a pair that took one checks only the
// events from then on. Inputs that forge or lose packets get a pair of their own, so the other
// pair stays one that owes every message. A pair is rebuilt only when an input leaves it
// unusable (failed, or a channel closed); a rebuild is an INIT exchange and three channel opens
// on a virtual clock. Messages carry the number of the input that wrote them: one held back by a
// loss may surface during a later input, and only the current input's are counted.
#include "../kt-proto/fuzz_check.hpp"
#include "sctp/association.hpp"
#include "sctp_packet.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace kt_webrtc;
using namespace kt_fuzzing;
using sctp::Association;

constexpr size_t kLanes = 3;
// Reliable ordered, reliable unordered, and ordered without retransmission (partial reliability).
const std::array<ChannelConfig, kLanes> kLaneConfigs = [] {
    std::array<ChannelConfig, kLanes> lanes{};
    lanes[0].label = "ctrl";
    lanes[1].label = "bulk";
    lanes[1].ordered = false;
    lanes[2].label = "lossy";
    lanes[2].reliability = Reliability::MaxRetransmits;
    lanes[2].max_retransmits = 0;
    return lanes;
}();
constexpr bool kReliable[kLanes] = {true, true, false};
constexpr bool kOrdered[kLanes] = {true, false, true};

// Bounds on what one input can ask for, so that healing always has a bounded amount to move.
constexpr size_t kMaxOps = 512;
constexpr size_t kMaxMessage = 3000; // up to three packets at the association's 1150-byte MTU
constexpr size_t kMaxInFlight = 1024;
constexpr Duration kHealStep = std::chrono::milliseconds(50);
// The longest retransmission back-off is 10 s and an association gives up after ten of them at
// worst; two minutes of virtual time lets a live association deliver after any loss pattern.
constexpr int kHealSteps = 2400;

// A message carries its number and length, and its bytes follow from both, so a receiver tells a
// whole message from a cut, merged or altered one.
struct Stamp {
    uint32_t input = 0;
    uint32_t seq = 0;
};

constexpr size_t kStampSize = 12;

uint8_t filler(Stamp stamp, size_t i) {
    return static_cast<uint8_t>(stamp.seq * 31 + stamp.input * 7 + i);
}

std::vector<uint8_t> make_message(Stamp stamp, size_t length) {
    std::vector<uint8_t> m(std::max(length, kStampSize));
    store32(m.data(), stamp.input);
    store32(m.data() + 4, stamp.seq);
    store32(m.data() + 8, static_cast<uint32_t>(m.size()));
    for (size_t i = kStampSize; i < m.size(); ++i) {
        m[i] = filler(stamp, i);
    }
    return m;
}

std::optional<Stamp> read_message(std::span<const uint8_t> m) {
    if (m.size() < kStampSize || load32(m.data() + 8) != m.size()) {
        return std::nullopt;
    }
    const Stamp stamp{load32(m.data()), load32(m.data() + 4)};
    for (size_t i = kStampSize; i < m.size(); ++i) {
        if (m[i] != filler(stamp, i)) {
            return std::nullopt;
        }
    }
    return stamp;
}

// What one direction of one lane has sent and delivered during the current input.
struct LaneFlow {
    uint32_t next_seq = 0;     // numbers written so far
    uint32_t next_ordered = 0; // reliable ordered: the one that must come next
    std::vector<bool> seen;
    std::optional<uint32_t> last; // partially reliable ordered: the last one delivered
    bool closed = false;          // a side closed the lane: completeness no longer owed
};

struct Side {
    std::unique_ptr<Association> assoc;
    std::array<std::optional<ChannelId>, kLanes> lane_id; // this side's id of each lane
    std::deque<std::vector<uint8_t>> outgoing;            // sent, not yet delivered
    std::vector<bool> open;                               // by channel id, as events told it
    bool failed_seen = false;
    std::array<uint8_t, 8> header{}; // ports and the verification tag its packets carry
    uint32_t next_tsn = 0;           // after the highest TSN it sent
    bool tsn_known = false;

    std::optional<size_t> lane_of(ChannelId id) const {
        for (size_t lane = 0; lane < kLanes; ++lane) {
            if (lane_id[lane] == id) {
                return lane;
            }
        }
        return std::nullopt;
    }
};

struct Pair {
    std::array<Side, 2> sides; // 0 the host (DTLS server role), 1 the guest
    // flows[s][lane]: messages side s writes on the lane, which the other side receives.
    std::array<std::array<LaneFlow, kLanes>, 2> flows{};
    Instant now;
    bool little_endian_checksum = false;
    bool checksum_known = false;
    const bool for_tainted; // serves the inputs that forge or lose packets
    bool forged = false;    // ever, since the pair was made
    bool lossy = false;     // ever lost a packet
    uint32_t input = 0;     // the number of the current input
    bool reset = false;     // a stream was reset during the current input

    Pair(Instant start, bool tainted) : now(start), for_tainted(tainted) {
        sctp::AssociationConfig host;
        sctp::AssociationConfig guest;
        guest.dtls_client = true;
        sides[0].assoc = std::make_unique<Association>(
            host, std::vector<ChannelConfig>(kLaneConfigs.begin(), kLaneConfigs.end()), now);
        sides[1].assoc = std::make_unique<Association>(guest, std::vector<ChannelConfig>{}, now);
        for (int step = 0; step < 400 && !all_lanes_open(); ++step) {
            pump();
            for (int s = 0; s < 2; ++s) {
                while (!sides[s].outgoing.empty()) {
                    deliver(s);
                }
            }
            tick(std::chrono::milliseconds(10));
        }
        // A pair that does not connect would fuzz the handshake's failure, not the association.
        if (!all_lanes_open()) {
            std::fprintf(stderr, "sctp pair: no connection\n");
            std::abort();
        }
    }

    bool all_lanes_open() const {
        for (const auto& side : sides) {
            for (const auto& id : side.lane_id) {
                if (!id || !side.assoc->channel_open(*id)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool alive() const {
        return !sides[0].assoc->failure() && !sides[1].assoc->failure() &&
               sides[0].assoc->established() && sides[1].assoc->established();
    }

    void learn_header(Side& side, std::vector<uint8_t>& packet) {
        if (packet.size() < 12) {
            return;
        }
        std::copy(packet.begin(), packet.begin() + 8, side.header.begin());
        if (!checksum_known) {
            const uint32_t stored = load32(packet.data() + 8);
            std::vector<uint8_t> zeroed = packet;
            store32(zeroed.data() + 8, 0);
            const uint32_t crc = crc32c(zeroed);
            little_endian_checksum = stored == __builtin_bswap32(crc);
            checksum_known = little_endian_checksum || stored == crc;
        }
        for_each_chunk(packet, [&](size_t at, size_t length) {
            if (is_data(packet[at]) && length >= 8) {
                const uint32_t next = load32(packet.data() + at + 4) + 1;
                if (!side.tsn_known || static_cast<int32_t>(next - side.next_tsn) > 0) {
                    side.next_tsn = next;
                    side.tsn_known = true;
                }
            }
        });
    }

    // Collects what side s has to say: packets onto the wire, events through the checks.
    void collect(int s) {
        Side& side = sides[s];
        while (auto packet = side.assoc->poll_packet()) {
            learn_header(side, *packet);
            if (side.outgoing.size() >= kMaxInFlight) {
                side.outgoing.pop_front(); // a full queue loses packets, as a router's would
                lossy = true;
            }
            side.outgoing.push_back(std::move(*packet));
        }
        while (auto event = side.assoc->poll_event()) {
            on_event(s, *event);
        }
        check_state(s);
    }

    void pump() {
        collect(0);
        collect(1);
    }

    void on_event(int s, const Event& event) {
        Side& side = sides[s];
        auto grow = [&](ChannelId id) {
            if (side.open.size() <= id) {
                side.open.resize(size_t{id} + 1);
            }
        };
        if (const auto* open = std::get_if<event::ChannelOpen>(&event)) {
            KT_FUZZ_CHECK(!side.failed_seen);
            grow(open->id);
            KT_FUZZ_CHECK(!side.open[open->id]);
            side.open[open->id] = true;
            for (size_t lane = 0; lane < kLanes; ++lane) {
                if (open->label == kLaneConfigs[lane].label && !side.lane_id[lane]) {
                    // The host's lanes are its first channels; the guest learns them by label.
                    side.lane_id[lane] = open->id;
                }
            }
            return;
        }
        if (const auto* close = std::get_if<event::ChannelClose>(&event)) {
            grow(close->id);
            side.open[close->id] = false;
            reset = true;
            if (auto lane = side.lane_of(close->id)) {
                flows[0][*lane].closed = flows[1][*lane].closed = true;
            }
            return;
        }
        if (const auto* data = std::get_if<event::ChannelData>(&event)) {
            KT_FUZZ_CHECK(!side.failed_seen);
            KT_FUZZ_CHECK(data->id < side.open.size() && side.open[data->id]);
            if (auto lane = side.lane_of(data->id); lane && !forged) {
                on_message(flows[1 - s][*lane], *lane, data->data);
            }
        }
    }

    void on_message(LaneFlow& flow, size_t lane, std::span<const uint8_t> bytes) {
        const auto stamp = read_message(bytes);
        KT_FUZZ_CHECK(stamp.has_value());
        KT_FUZZ_CHECK(stamp->input <= input);
        if (stamp->input != input) {
            return;
        }
        const std::optional<uint32_t> seq = stamp->seq;
        KT_FUZZ_CHECK(*seq < flow.next_seq);
        if (flow.seen.size() < flow.next_seq) {
            flow.seen.resize(flow.next_seq);
        }
        KT_FUZZ_CHECK(!flow.seen[*seq]);
        flow.seen[*seq] = true;
        if (kOrdered[lane] && kReliable[lane] && !flow.closed) {
            KT_FUZZ_CHECK(*seq == flow.next_ordered);
            ++flow.next_ordered;
        }
        if (kOrdered[lane]) {
            KT_FUZZ_CHECK(!flow.last || *seq > *flow.last);
            flow.last = seq;
        }
    }

    void check_state(int s) {
        Side& side = sides[s];
        const Association& a = *side.assoc;
        if (a.failure()) {
            // Every channel the user saw open has been closed by the time the failure shows.
            for (bool open : side.open) {
                KT_FUZZ_CHECK(!open);
            }
            KT_FUZZ_CHECK(!a.established());
            side.failed_seen = true;
        }
        for (ChannelId id = 0; id < side.open.size() + 2; ++id) {
            if (a.channel_open(id)) {
                KT_FUZZ_CHECK(a.established());
                KT_FUZZ_CHECK(id < side.open.size() && side.open[id]);
            }
        }
    }

    void deliver(int from) {
        Side& src = sides[from];
        if (src.outgoing.empty()) {
            return;
        }
        std::vector<uint8_t> packet = std::move(src.outgoing.front());
        src.outgoing.pop_front();
        sides[1 - from].assoc->handle_packet(packet, now);
        pump();
    }

    void tick(Duration by) {
        now += by;
        sides[0].assoc->handle_timeout(now);
        sides[1].assoc->handle_timeout(now);
        pump();
    }

    void send(int s, size_t lane, size_t length) {
        Side& side = sides[s];
        if (!side.lane_id[lane]) {
            return;
        }
        LaneFlow& flow = flows[s][lane];
        const auto message = make_message({input, flow.next_seq}, length);
        const auto written = side.assoc->write(*side.lane_id[lane], message);
        if (written && *written == WriteStatus::Written) {
            ++flow.next_seq;
        }
        pump();
    }

    void close(int s, size_t lane) {
        if (auto id = sides[s].lane_id[lane]) {
            flows[0][lane].closed = flows[1][lane].closed = true;
            reset = true;
            sides[s].assoc->close_channel(*id);
            pump();
        }
    }

    // Chunks behind side `from`'s own common header, each DATA or I-DATA chunk's TSN counted
    // from the next one the receiver expects; or (whole) a packet of the input's own, of which
    // only the checksum is made right.
    void forge(int from, bool whole, std::span<const uint8_t> body) {
        forged = true;
        const Side& src = sides[from];
        std::vector<uint8_t> packet;
        if (whole) {
            if (body.size() < 12) {
                return;
            }
            packet.assign(body.begin(), body.end());
        } else {
            packet.assign(src.header.begin(), src.header.end());
            packet.resize(12);
            packet.insert(packet.end(), body.begin(), body.end());
            for_each_chunk(packet, [&](size_t at, size_t length) {
                if (is_data(packet[at]) && length >= 8) {
                    store32(packet.data() + at + 4, src.next_tsn + load32(packet.data() + at + 4));
                }
            });
        }
        store32(packet.data() + 8, 0);
        const uint32_t crc = crc32c(packet);
        store32(packet.data() + 8, little_endian_checksum ? __builtin_bswap32(crc) : crc);
        sides[1 - from].assoc->handle_packet(packet, now);
        pump();
    }

    bool quiet() const {
        for (const auto& side : sides) {
            if (!side.outgoing.empty()) {
                return false;
            }
            for (const auto& id : side.lane_id) {
                if (id && side.assoc->buffered_amount(*id) > 0) {
                    return false;
                }
            }
        }
        return true;
    }

    bool all_delivered() const {
        for (const auto& side_flows : flows) {
            for (size_t lane = 0; lane < kLanes; ++lane) {
                const LaneFlow& flow = side_flows[lane];
                if (!kReliable[lane] || flow.closed || (!kOrdered[lane] && reset)) {
                    continue;
                }
                for (uint32_t seq = 0; seq < flow.next_seq; ++seq) {
                    if (seq >= flow.seen.size() || !flow.seen[seq]) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

    // The network stops losing packets: everything goes through until both sides are quiet.
    // Returns whether the pair can take the next input.
    bool heal() {
        // After a forged or lost packet nothing is owed; a second of timers runs what it set off.
        const bool owed = !forged && !lossy;
        const int steps = owed ? kHealSteps : 20;
        for (int step = 0; step < steps; ++step) {
            while (!sides[0].outgoing.empty() || !sides[1].outgoing.empty()) {
                deliver(0);
                deliver(1);
            }
            if (!alive()) {
                return false;
            }
            if (owed && quiet() && all_delivered()) {
                return all_lanes_open();
            }
            if (!owed && quiet()) {
                break;
            }
            tick(kHealStep);
        }
        if (!owed) {
            // The pair kept for inputs that owe everything is not handed a tainted one.
            return for_tainted && alive() && all_lanes_open();
        }
        std::fprintf(stderr, "sctp pair: alive but messages still undelivered after %d steps\n",
                     kHealSteps);
        std::abort();
    }

    // The pair waited while the other one ran: its clock catches up, and what usrsctp's timers
    // made it send meanwhile goes through before the input starts.
    void start_input(Instant shared_now) {
        now = std::max(now, shared_now);
        tick(Duration{});
        while (!sides[0].outgoing.empty() || !sides[1].outgoing.empty()) {
            deliver(0);
            deliver(1);
        }
        flows = {};
        reset = false;
        ++input;
        for (auto& lane_flows : flows) {
            for (size_t lane = 0; lane < kLanes; ++lane) {
                lane_flows[lane].closed = !sides[0].assoc->channel_open(*sides[0].lane_id[lane]);
            }
        }
    }
};

struct Reader {
    std::span<const uint8_t> in;
    uint8_t byte() {
        if (in.empty()) {
            return 0;
        }
        const uint8_t b = in.front();
        in = in.subspan(1);
        return b;
    }
    size_t u16() { return size_t{byte()} << 8 | byte(); }
    std::span<const uint8_t> bytes(size_t n) {
        n = std::min(n, in.size());
        auto out = in.first(n);
        in = in.subspan(n);
        return out;
    }
};

// One step of an input: a byte (the kind in its low three bits, the side in the next, an
// argument in the high four) and the operands its kind takes.
struct Op {
    enum class Kind : uint8_t { Send, Deliver, Lose, Duplicate, Overtake, Tick, Close, Forge };
    Kind kind = Kind::Send;
    int side = 0;
    uint8_t arg = 0;
    size_t value = 0;
    std::span<const uint8_t> body;
};

// Decoded before anything runs, so that an input that forges is known before it picks a pair.
std::vector<Op> decode(Reader input) {
    std::vector<Op> ops;
    while (ops.size() < kMaxOps && !input.in.empty()) {
        const uint8_t code = input.byte();
        Op op;
        op.kind = static_cast<Op::Kind>(code & 7);
        op.side = (code >> 3) & 1;
        op.arg = static_cast<uint8_t>(code >> 4);
        if (op.kind == Op::Kind::Send) {
            op.value = input.u16() % (kMaxMessage + 1);
        } else if (op.kind == Op::Kind::Tick) {
            op.value = input.byte();
        } else if (op.kind == Op::Kind::Forge) {
            op.body = input.bytes(input.byte());
        }
        ops.push_back(op);
    }
    return ops;
}

void run(Pair& pair, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
        auto& wire = pair.sides[op.side].outgoing;
        switch (op.kind) {
        case Op::Kind::Send:
            pair.send(op.side, op.arg % kLanes, op.value);
            break;
        case Op::Kind::Deliver:
            for (int n = 1 + op.arg; n > 0; --n) {
                pair.deliver(op.side);
            }
            break;
        case Op::Kind::Lose:
            if (!wire.empty()) {
                wire.pop_front();
                pair.lossy = true;
            }
            break;
        case Op::Kind::Duplicate:
            if (!wire.empty() && wire.size() < kMaxInFlight) {
                wire.push_back(wire.front());
            }
            break;
        case Op::Kind::Overtake:
            if (wire.size() >= 2) {
                std::swap(wire[0], wire[1 + op.arg % (wire.size() - 1)]);
            }
            break;
        case Op::Kind::Tick:
            pair.tick(std::chrono::milliseconds(10) * (1 + op.value));
            break;
        case Op::Kind::Close:
            pair.close(op.side, op.arg % kLanes);
            break;
        case Op::Kind::Forge:
            pair.forge(op.side, (op.arg & 1) != 0, op.body);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One clock for every pair in the process: usrsctp runs all its timers from it.
    static Instant now = Instant{} + std::chrono::seconds(1000);
    // Inputs that forge or lose packets run on a pair of their own, which owes nothing once
    // tainted and is kept while it lives: otherwise most inputs would pay for a new pair.
    static std::unique_ptr<Pair> clean;
    static std::unique_ptr<Pair> tainted;
    const std::vector<Op> ops = decode(Reader{{data, size}});
    const bool taints = std::ranges::any_of(
        ops, [](const Op& op) { return op.kind == Op::Kind::Forge || op.kind == Op::Kind::Lose; });
    std::unique_ptr<Pair>& pair = taints ? tainted : clean;
    if (!pair) {
        pair = std::make_unique<Pair>(now, taints);
    }
    pair->start_input(now);
    run(*pair, ops);
    const bool reusable = pair->heal();
    now = pair->now;
    if (!reusable) {
        pair.reset();
    }
    return 0;
}
