#include "kt_proto/rt.hpp"
#include "kt_proto/text.hpp"
#include "wire_fill.hpp"

#include <gtest/gtest.h>
#include <random>

namespace kt_proto_test {
namespace {

namespace rm = rt_message;

TEST(RtMessage, VariantsAndFieldsInWireOrder) {
    const std::pair<std::string, std::string> want[] = {
        {"ClockPing", "id u32, t1_us u64"},
        {"ClockPong", "id u32, t1_us u64, t2_us u64, t3_us u64"},
        {"Midi", "t_us u64, bytes bytes"},
        {"Button", "iseq u32, t_us u64, display option<u32>, button enum5, down bool, x u16, "
                   "y u16"},
        {"Key", "iseq u32, t_us u64, key KeyEvent"},
        {"Wheel", "iseq u32, t_us u64, dx i16, dy i16"},
        {"Pointer", "iseq u32, mseq u32, t_us u64, motion variant3"},
        {"ReleaseAll", "iseq u32"},
        {"Held", "iseq u32, buttons u8, keys list<u16>"},
        {"Probe", "kind u8, id u32, t_us u64"},
        {"MidiState", "t_us u64, notes list<MidiChannelNotes>, sustain u16"},
        {"Pointers", "t_us u64, list list<RtPointer>"},
        {"RelativeMode", "id u32, on bool"},
    };
    const auto got = layouts<RtMessage>(std::make_index_sequence<std::variant_size_v<RtMessage>>{});
    ASSERT_EQ(got.size(), std::size(want));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], want[i]) << "index " << i;
    }
    EXPECT_EQ(layout_text<MidiChannelNotes>(), "channel u8, notes u128");
    EXPECT_EQ(layout_text<RtPointer>(), "pid u32, display u32, x u16, y u16, flags u8");
    EXPECT_EQ(layout_text<pointer_motion::Absolute>(), "x u16, y u16");
    EXPECT_EQ(layout_text<pointer_motion::Relative>(), "dx i16, dy i16");
    EXPECT_EQ(layout_text<pointer_motion::AbsoluteOn>(), "display u8, x u16, y u16");
    EXPECT_EQ(layout_text<RtPacket>(),
              "seq u32, t_us u64, messages list<variant13>, history list<RtHistoryEntry>");
    EXPECT_EQ(layout_text<RtHistoryEntry>(), "seq u32, messages list<variant13>");
}

template <std::size_t I>
void expect_rt_round_trip() {
    RtMessage message;
    Filler filler{static_cast<unsigned>(I)};
    filler.fill(message.emplace<I>());
    Bytes bytes;
    encode_rt_messages(std::span(&message, 1), bytes);
    EXPECT_EQ(bytes.size(), 1 + rt_message_size(message)) << I;
    Reader r(bytes);
    const auto back = decode_rt_messages(r);
    ASSERT_TRUE(back) << I;
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), message) << text(message);
}

template <std::size_t... I>
void rt_round_trip_all(std::index_sequence<I...>) {
    (expect_rt_round_trip<I>(), ...);
}

TEST(RtMessage, EveryVariantRoundTripsWithNonDefaultFields) {
    rt_round_trip_all(std::make_index_sequence<std::variant_size_v<RtMessage>>{});
}

TEST(RtMessage, HistoryKinds) {
    std::string kinds;
    RtMessage m;
    for (std::size_t i = 0; i < std::variant_size_v<RtMessage>; ++i) {
        Filler f;
        // Walk the alternatives by decoding their index with default fields.
        Bytes b{static_cast<std::uint8_t>(i)};
        b.resize(64, 0);
        m = decode<RtMessage>(b).value();
        if (is_history_kind(m)) {
            kinds += std::string(std::visit([](const auto& a) { return a.kName; }, m)) + " ";
        }
    }
    EXPECT_EQ(kinds, "Midi Button Key Wheel ReleaseAll Held RelativeMode ");
}

TEST(RtPacket, Decoding) {
    RtPacket p{
        7, 1234, {rm::Wheel{1, 2, -1, 1}}, {{6, {rm::Key{0, 1, {0x41, 0x1E, false, true}}}}}};
    Bytes bytes;
    encode(p, bytes);
    bytes.push_back(0xEE); // trailing bytes are ignored
    EXPECT_EQ(decode_rt_packet(bytes), p);

    struct Row {
        const char* what;
        const char* bytes;
        WireError want;
    };
    const Row rows[] = {
        {"button down byte 2", "00 00 01 03 01 02 00 00 02 00 00 00", WireError::BadBool},
        {"message index 13", "00 00 01 0D", WireError::BadValue},
        {"button index 5", "00 00 01 03 01 02 00 05 00 00 00 00", WireError::BadValue},
        {"display option tag 2", "00 00 01 03 01 02 02", WireError::BadOption},
        {"motion index 3", "00 00 01 06 00 00 00 03", WireError::BadValue},
        {"history cut short", "00 00 00 01 05", WireError::UnexpectedEnd},
        {"empty", "", WireError::UnexpectedEnd},
    };
    for (const auto& row : rows) {
        const auto got = decode_rt_packet(unhex(row.bytes));
        ASSERT_FALSE(got) << row.what;
        EXPECT_EQ(got.error(), row.want) << row.what;
    }
    const Bytes relative = unhex("01 FF FF 03 00");
    Reader r(relative);
    EXPECT_EQ(decode_motion(r), PointerMotion(pointer_motion::Relative{-32768, 0}));
}

RtPacket packet_of(const Bytes& b) {
    return decode_rt_packet(b).value();
}

RtMessage midi(std::size_t n, std::uint64_t t = 0) {
    return rm::Midi{t, Bytes(n, 0x42)};
}

TEST(RtSender, FirstStepOfASendingLanePingsAndAnEmptyOneSendsNothing) {
    RtLane lane = RtLane::create();
    auto packets = rt_send_tick(lane, 1'000);
    ASSERT_EQ(packets.size(), 1u);
    const RtPacket p = packet_of(packets[0]);
    EXPECT_EQ(p.seq, 0u);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0], RtMessage(rm::ClockPing{1, 1'000}));
    EXPECT_TRUE(rt_send_tick(lane, 2'000).empty());
    EXPECT_TRUE(rt_send_tick(lane, 100'000).empty());

    RtLane quiet = RtLane::create_receive_only();
    quiet.sender.push(rm::ReleaseAll{1});
    EXPECT_TRUE(rt_send_tick(quiet, 1'000).empty());
    EXPECT_EQ(quiet.sender.pending.size(), 1u);
}

TEST(RtSender, MessagesThatDoNotFitTogetherSplitOverConsecutivePackets) {
    RtSender s;
    s.next_seq = 41;
    for (int i = 0; i < 3; ++i) {
        s.push(rm::Pointers{static_cast<std::uint64_t>(i), std::vector<RtPointer>(80)});
    }
    const auto packets = pack_rt_messages(s, 5'000);
    ASSERT_EQ(packets.size(), 2u);
    const RtPacket a = packet_of(packets[0]);
    const RtPacket b = packet_of(packets[1]);
    EXPECT_EQ(a.seq, 41u);
    EXPECT_EQ(b.seq, 42u);
    EXPECT_EQ(a.t_us, 5'000u);
    EXPECT_EQ(b.t_us, 5'000u);
    EXPECT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(b.messages.size(), 1u);
    EXPECT_LE(packets[0].size(), 1100u);
    EXPECT_TRUE(s.pending.empty());
    EXPECT_EQ(s.packets_built, 2u);
    EXPECT_EQ(s.messages_packed, 3u);
    EXPECT_EQ(s.bytes_sent, packets[0].size() + packets[1].size());
}

TEST(RtSender, OversizedMessageTravelsAlone) {
    RtSender s;
    s.push(midi(2000));
    s.push(rm::ReleaseAll{3});
    const auto packets = pack_rt_messages(s, 0);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_GT(packets[0].size(), 1100u);
    EXPECT_EQ(packet_of(packets[0]).messages.size(), 1u);
    EXPECT_EQ(packet_of(packets[1]).messages, std::vector<RtMessage>{rm::ReleaseAll{3}});
    // The SysEx entry is too big to ride along as history, so the second packet goes without.
    EXPECT_TRUE(packet_of(packets[1]).history.empty());
}

TEST(RtSender, SequenceNumbersWrap) {
    RtSender s;
    s.next_seq = 4294967295u;
    s.push(rm::ReleaseAll{});
    s.push(midi(1095));
    const auto packets = pack_rt_messages(s, 0);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packet_of(packets[0]).seq, 4294967295u);
    EXPECT_EQ(packet_of(packets[1]).seq, 0u);
}

// Which earlier packets' entries a packet built at `now` carries.
std::vector<std::uint32_t> carried_after(RtSender& s, std::uint64_t now) {
    s.push(rm::Pointer{0, 0, now, pointer_motion::Absolute{1, 2}});
    const auto packets = pack_rt_messages(s, now);
    std::vector<std::uint32_t> seqs;
    for (const auto& e : packet_of(packets.back()).history) {
        seqs.push_back(e.seq);
    }
    return seqs;
}

TEST(RtSender, HistoryIsCarriedWhileYoungAndAmongTheTwoNewest) {
    struct Row {
        const char* what;
        std::uint64_t age;
        std::vector<std::uint32_t> want;
    };
    const Row rows[] = {
        {"aged 100000 us", 100'000, {7}},
        {"aged 100001 us", 100'001, {}},
        {"aged 1 us", 1, {7}},
    };
    for (const auto& row : rows) {
        RtSender s;
        s.next_seq = 7;
        s.push(rm::Key{1, 0, {0x41, 0x1E, false, true}});
        pack_rt_messages(s, 1'000'000);
        EXPECT_EQ(carried_after(s, 1'000'000 + row.age), row.want) << row.what;
    }

    RtSender s;
    s.next_seq = 7;
    s.push(rm::Key{1, 0, {0x41, 0x1E, false, true}});
    pack_rt_messages(s, 0);
    s.push(rm::Button{2, 0, 1, MouseButton::Left, true, 5, 5});
    pack_rt_messages(s, 10'000);
    s.push(rm::Wheel{3, 0, 0, -1});
    pack_rt_messages(s, 20'000);
    EXPECT_EQ(carried_after(s, 30'000), (std::vector<std::uint32_t>{8, 9}));
}

TEST(RtSender, HistoryThatDoesNotFitIsSkippedForOlderEntries) {
    RtSender s;
    s.push(rm::ReleaseAll{1});
    pack_rt_messages(s, 0); // seq 0: small entry
    s.push(midi(700));
    pack_rt_messages(s, 1'000); // seq 1: large entry
    s.push(midi(500));
    const auto packets = pack_rt_messages(s, 2'000);
    ASSERT_EQ(packets.size(), 1u);
    const RtPacket p = packet_of(packets[0]);
    ASSERT_EQ(p.history.size(), 1u);
    EXPECT_EQ(p.history[0].seq, 0u);
    EXPECT_EQ(p.history[0].messages, std::vector<RtMessage>{rm::ReleaseAll{1}});
    EXPECT_LE(packets[0].size(), 1100u);
}

TEST(RtSender, RepeatsCopyTheLastPacket) {
    RtLane lane = RtLane::create();
    rt_send_tick(lane, 0); // the first ping
    lane.sender.push(rm::Button{1, 0, std::nullopt, MouseButton::Right, true, 9, 9});
    const auto sent = rt_send_tick(lane, 1'000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(rt_send_tick(lane, 5'999).empty()); // not due yet
    EXPECT_EQ(rt_send_tick(lane, 6'000), sent);
    EXPECT_EQ(rt_send_tick(lane, 11'000), sent);
    EXPECT_TRUE(rt_send_tick(lane, 16'000).empty());
    EXPECT_EQ(lane.sender.repeats_sent, 2u);
}

TEST(RtSender, PacketWithoutHistoryKeepsRepeatsButBecomesTheOneRepeated) {
    RtSender s;
    s.push(rm::Button{1, 0, std::nullopt, MouseButton::Left, true, 1, 1});
    pack_rt_messages(s, 0);
    EXPECT_EQ(s.repeats_left, 2);
    // Older than the history age: the pointer packet carries no entry.
    s.push(rm::Pointer{1, 1, 0, pointer_motion::Relative{1, 1}});
    const auto packets = pack_rt_messages(s, 200'000);
    EXPECT_EQ(s.repeats_left, 2);
    EXPECT_EQ(s.last_packet, packets[0]);
    // One that carries history but brings none of its own uses up a repeat.
    s.push(rm::Button{2, 0, std::nullopt, MouseButton::Left, false, 1, 1});
    pack_rt_messages(s, 300'000);
    s.push(rm::Pointer{2, 2, 0, pointer_motion::Relative{1, 1}});
    pack_rt_messages(s, 301'000);
    EXPECT_EQ(s.repeats_left, 1);
}

// ---- receive window ---------------------------------------------------------------------------

TEST(RtReceiveWindow, MarkingSequences) {
    constexpr auto N = SeqVerdict::New;
    constexpr auto D = SeqVerdict::Duplicate;
    constexpr auto O = SeqVerdict::TooOld;
    struct Row {
        const char* what;
        std::vector<std::uint32_t> seqs;
        std::vector<SeqVerdict> want;
        std::uint64_t lost;
    };
    const Row rows[] = {
        {"before the first number", {1000, 999}, {N, O}, 0},
        {"out of order", {5, 7, 6}, {N, N, N}, 0},
        {"duplicate", {5, 5}, {N, D}, 0},
        {"wrap-around", {4294967294u, 4294967295u, 0, 1}, {N, N, N, N}, 0},
        {"gap inside the window", {0, 3}, {N, N}, 0},
        // 1..744 can no longer arrive; 745..999 still can.
        {"far jump", {0, 1000}, {N, N}, 744},
        {"far jump then stragglers", {0, 1000, 745, 744}, {N, N, N, O}, 744},
    };
    for (const auto& row : rows) {
        RtReceiveWindow w;
        std::vector<SeqVerdict> got;
        for (auto s : row.seqs) {
            got.push_back(w.mark(s));
        }
        EXPECT_EQ(got, row.want) << row.what;
        EXPECT_EQ(w.lost, row.lost) << row.what;
    }
}

TEST(RtReceiveWindow, JumpCountsOnlyNumbersThatNeverHadASlot) {
    RtReceiveWindow w;
    for (std::uint32_t s = 0; s <= 100; ++s) {
        ASSERT_EQ(w.mark(s), SeqVerdict::New);
    }
    EXPECT_EQ(w.mark(400), SeqVerdict::New);
    EXPECT_EQ(w.lost, 44u);
    EXPECT_EQ(w.mark(200), SeqVerdict::New);
    EXPECT_EQ(w.mark(145), SeqVerdict::New);
    EXPECT_EQ(w.mark(144), SeqVerdict::TooOld);
    // 146..399 but 200 leave the window unmarked, and 401..744 never get a slot.
    EXPECT_EQ(w.mark(1000), SeqVerdict::New);
    EXPECT_EQ(w.lost, 44u + 253 + 344);
}

RtPacket packet(std::uint32_t seq, std::vector<RtMessage> own,
                std::vector<RtHistoryEntry> history = {}) {
    return RtPacket{seq, 1000ULL * seq, std::move(own), std::move(history)};
}

TEST(RtReceiveWindow, AcceptsEachPacketOnceAndRescuesFromHistory) {
    RtReceiveWindow w;
    EXPECT_EQ(w.accept(packet(8, {rm::ReleaseAll{8}})).size(), 1u);
    // 9 is lost; 10 carries it (and 8, already seen) in its history, newest first on the wire.
    const auto out = w.accept(
        packet(10, {rm::ReleaseAll{10}},
               {{9, {rm::ReleaseAll{9}, rm::Wheel{9, 0, 0, 1}}}, {8, {rm::ReleaseAll{8}}}}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].message, RtMessage(rm::ReleaseAll{9}));
    EXPECT_TRUE(out[0].from_history);
    EXPECT_EQ(out[0].seq, 9u);
    EXPECT_EQ(out[0].t_us, 10'000u);
    EXPECT_EQ(out[1].message, RtMessage(rm::Wheel{9, 0, 0, 1}));
    EXPECT_EQ(out[2].message, RtMessage(rm::ReleaseAll{10}));
    EXPECT_FALSE(out[2].from_history);
    EXPECT_EQ(w.rescued, 1u);
    EXPECT_TRUE(w.accept(packet(9, {rm::ReleaseAll{9}})).empty());
    EXPECT_EQ(w.duplicates, 1u);
    EXPECT_TRUE(w.accept(packet(10, {rm::ReleaseAll{10}})).empty());
    EXPECT_EQ(w.duplicates, 2u);
    EXPECT_EQ(w.received, 2u);
    EXPECT_EQ(w.delivered, 4u);
    EXPECT_EQ(w.newest_t_us, 10'000u);
}

TEST(RtReceiveWindow, TooOldPacketStillLendsItsHistory) {
    RtReceiveWindow w;
    w.accept(packet(1000, {}));
    w.accept(packet(1300, {}));
    // 1040 is too old; its entry 1045 was never marked and is still in the window.
    const auto out = w.accept(packet(1040, {rm::ReleaseAll{1}}, {{1045, {rm::ReleaseAll{2}}}}));
    EXPECT_EQ(w.too_old, 1u);
    EXPECT_TRUE(out.empty()); // 1045 is not older than the packet that carries it
    const auto rescued =
        w.accept(packet(1030, {rm::ReleaseAll{3}}, {{1029, {}}, {1100, {rm::ReleaseAll{4}}}}));
    EXPECT_EQ(w.too_old, 2u);
    EXPECT_TRUE(rescued.empty());
}

// ---- clock estimate ---------------------------------------------------------------------------

// One exchange: our ping at t1, the peer stamps t2 = t3, the answer arrives at t4.
void exchange(ClockEstimate& c, std::uint64_t t1, std::uint64_t t2, std::uint64_t t4) {
    c.next_ping_at = 0;
    const auto ping = make_clock_ping(c, t1);
    ASSERT_TRUE(ping);
    estimate_clock_offset(c, rm::ClockPong{ping->id, t1, t2, t2}, t4, t4);
}

TEST(ClockEstimate, OneExchange) {
    ClockEstimate c;
    exchange(c, 1'000'000, 7'000'000, 1'010'000);
    ASSERT_EQ(c.samples.size(), 1u);
    EXPECT_EQ(c.samples[0].rtt, 10'000u);
    EXPECT_EQ(c.samples[0].offset, (7'000'000.0 - 1'000'000.0) - 5'000.0);
    EXPECT_EQ(c.samples[0].mid, 1'005'000u);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.offset_us, 5'995'000.0);
    EXPECT_EQ(c.slope, 0.0);
    EXPECT_EQ(c.srtt_us, 10'000.0);
    EXPECT_TRUE(c.outstanding.empty());
}

TEST(ClockEstimate, AnswersThatMatchNoPingAreIgnored) {
    ClockEstimate c;
    const auto ping = make_clock_ping(c, 500);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->id, 1u);
    estimate_clock_offset(c, rm::ClockPong{1, 501, 600, 600}, 900, 900);
    estimate_clock_offset(c, rm::ClockPong{2, 500, 600, 600}, 900, 900);
    EXPECT_FALSE(c.valid);
    EXPECT_EQ(c.outstanding.size(), 1u);
    // Answered before it was sent: the ping is used up, no sample.
    estimate_clock_offset(c, rm::ClockPong{1, 500, 600, 600}, 400, 400);
    EXPECT_TRUE(c.outstanding.empty());
    EXPECT_TRUE(c.samples.empty());
}

TEST(ClockEstimate, PingsAreSpacedAndOutstandingOnesBounded) {
    ClockEstimate c;
    EXPECT_TRUE(make_clock_ping(c, 0));
    EXPECT_FALSE(make_clock_ping(c, 249'999));
    EXPECT_TRUE(make_clock_ping(c, 250'000));
    EXPECT_EQ(c.outstanding.size(), 2u);
    for (std::uint64_t i = 2; i < 40; ++i) {
        c.next_ping_at = 0;
        make_clock_ping(c, 250'000 + i);
    }
    EXPECT_EQ(c.outstanding.size(), 32u);
    EXPECT_EQ(c.outstanding.front().id, 9u);
    c.next_ping_at = 0;
    make_clock_ping(c, 5'000'000); // the ping at 0 has expired; the others have not
    EXPECT_EQ(c.outstanding.size(), 32u);
    c.next_ping_at = 0;
    make_clock_ping(c, 5'250'039); // all but the one at 5 s are 5 s old or more
    EXPECT_EQ(c.outstanding.size(), 2u);
}

TEST(ClockEstimate, AnsweringAPingTracksTransitJitter) {
    ClockEstimate c;
    const auto pong = estimate_clock_offset(c, rm::ClockPing{4, 100}, 1'100, 1'100);
    EXPECT_EQ(pong, (rm::ClockPong{4, 100, 1'100, 1'100}));
    estimate_clock_offset(c, rm::ClockPing{5, 200}, 1'300, 1'250);
    EXPECT_EQ(c.jitter_us, 100 * 0.0625);
    EXPECT_EQ(estimate_clock_offset(c, rm::ClockPing{6, 0}, 10, 20)->t3_us, 20u);
}

TEST(ClockEstimate, FewSamplesUseTheMinimumScale) {
    // Two samples 500 us apart in round trip: weights 1 and 1/4.
    ClockEstimate c;
    exchange(c, 0, 500, 1'000);          // rtt 1000, offset 0
    exchange(c, 10'000, 11'750, 11'500); // rtt 1500, offset 1000
    EXPECT_DOUBLE_EQ(c.offset_us, (0 * 1.0 + 1000 * 0.25) / 1.25);
    EXPECT_EQ(c.slope, 0.0);
}

TEST(ClockEstimate, SlopeWaitsForOneSecondOfSpreadAndIsClamped) {
    struct Row {
        double ppm;
        int samples;
        double want_slope;
    };
    const Row rows[] = {
        {100, 13, 0.0},       // spread 0.94 s
        {100, 14, 100e-6},    // spread 1.01 s
        {1000, 14, 0.0005},   // clamped
        {-1000, 14, -0.0005}, // clamped
    };
    for (const auto& row : rows) {
        ClockEstimate c;
        for (int i = 0; i < row.samples; ++i) {
            const std::uint64_t t1 = 1'000'000 + 250'000ULL * i;
            const std::uint64_t mid = t1 + 1'000;
            const auto peer = static_cast<std::uint64_t>(2e9 + mid * (1 + row.ppm * 1e-6));
            exchange(c, t1, peer, t1 + 2'000);
        }
        EXPECT_NEAR(c.slope, row.want_slope, 1e-9) << row.ppm << " ppm, " << row.samples;
    }
}

// Two lanes over a simulated link: the peer's clock runs 200 ppm fast and 5 s ahead, each
// direction has 10 ms of delay plus up to 2 ms of jitter, and 2 % of packets are lost.
TEST(ClockEstimate, TracksADriftingPeerClock) {
    constexpr double kDrift = 200e-6;
    const auto peer_clock = [](std::uint64_t t) {
        return static_cast<std::uint64_t>(5e6 + static_cast<double>(t) * (1 + kDrift));
    };
    struct InFlight {
        std::uint64_t arrive;
        bool to_peer;
        Bytes bytes;
    };
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> jitter(0, 2'000);
    std::uniform_real_distribution<double> loss(0, 1);
    RtLane local = RtLane::create();
    RtLane peer = RtLane::create();
    std::vector<InFlight> flight;
    double worst_error = 0;
    for (std::uint64_t t = 0; t <= 120'000'000; t += 1'000) {
        std::vector<InFlight> later;
        for (auto& f : flight) {
            if (f.arrive > t) {
                later.push_back(std::move(f));
            } else if (f.to_peer) {
                rt_receive(peer, f.bytes, peer_clock(t));
            } else {
                rt_receive(local, f.bytes, t);
            }
        }
        flight = std::move(later);
        for (auto& b : rt_send_tick(local, t)) {
            if (loss(rng) >= 0.02) {
                flight.push_back({t + 10'000 + jitter(rng), true, std::move(b)});
            }
        }
        for (auto& b : rt_send_tick(peer, peer_clock(t))) {
            if (loss(rng) >= 0.02) {
                flight.push_back({t + 10'000 + jitter(rng), false, std::move(b)});
            }
        }
        if (t >= 20'000'000 && t % 1'000'000 == 0) {
            ASSERT_TRUE(local.clock.valid);
            const double error = local.clock.peer_time_at(t) - static_cast<double>(peer_clock(t));
            worst_error = std::max(worst_error, std::abs(error));
        }
    }
    RecordProperty("worst_offset_error_us", std::to_string(worst_error));
    RecordProperty("slope", std::to_string(local.clock.slope));
    EXPECT_LE(std::abs(local.clock.slope), kMaxClockSlope);
    EXPECT_NEAR(local.clock.slope, kDrift, 20e-6);
    EXPECT_LT(worst_error, 1'000.0);
    EXPECT_NEAR(peer.clock.slope, -kDrift, 20e-6);
    EXPECT_NEAR(local.clock.srtt_us, 21'000, 3'000);
    EXPECT_GT(local.window.lost, 0u);
}

TEST(RtLane, ReceivingAnswersPingsAndDropsUndecodableBytes) {
    RtLane host = RtLane::create_receive_only();
    RtLane guest = RtLane::create();
    guest.sender.push(rm::ReleaseAll{4});
    const auto packets = rt_send_tick(guest, 10'000);
    ASSERT_EQ(packets.size(), 1u);
    const auto out = rt_receive(host, packets[0], 50'000);
    ASSERT_EQ(out.size(), 1u); // the ping is answered, not delivered
    EXPECT_EQ(out[0].message, RtMessage(rm::ReleaseAll{4}));
    ASSERT_EQ(host.sender.pending.size(), 1u);
    EXPECT_EQ(host.sender.pending[0], RtMessage(rm::ClockPong{1, 10'000, 50'000, 50'000}));
    EXPECT_EQ(host.last_packet_times, (std::pair<std::uint64_t, std::uint64_t>{10'000, 50'000}));

    const RtReceiveWindow before = host.window;
    EXPECT_TRUE(rt_receive(host, unhex("00 00 01 0D"), 60'000).empty());
    EXPECT_EQ(host.window.received, before.received);
    EXPECT_EQ(host.window.highest, before.highest);

    // The host's "rt" channel opens: a fresh sending lane starts from sequence 0 again.
    host = RtLane::create();
    EXPECT_TRUE(host.sender.pending.empty());
    EXPECT_FALSE(host.window.started);
}

TEST(RtLane, ClockMessagesFromHistoryAreNotReplayed) {
    RtLane lane = RtLane::create_receive_only();
    RtPacket p{5, 100, {}, {{4, {rm::ClockPing{9, 50}, rm::ReleaseAll{1}}}}};
    Bytes bytes;
    encode(p, bytes);
    const auto out = rt_receive(lane, bytes, 200);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].message, RtMessage(rm::ReleaseAll{1}));
    EXPECT_TRUE(lane.sender.pending.empty());
}

} // namespace
} // namespace kt_proto_test
