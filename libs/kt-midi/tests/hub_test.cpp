/*
 * Follows guest messages through MidiHub to the places they can end up: an output port, faked by
 * FakeBackend, and a ring in shared memory, read back through MidiRing. Rig ties a hub to a
 * backend and a section of its own; the backend must be set up before open, since the port is
 * chosen there. The port is fed from an output thread, so tests wait on the Wire for its traffic,
 * while the ring and the counters are read right after the call. The later tests cover what the
 * hub keeps for a guest: clock, timing mode and held notes.
 */
#include "fake_backend.hpp"
#include "kt_link_shm/section.hpp"
#include "kt_midi/hub.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

using kt_midi::MidiHub;
using kt_midi::MidiHubOptions;
using kt_midi::MidiPort;
using kt_midi::MidiPortStatus;
using kt_midi::MidiVerdict;
using kt_midi_test::FakeBackend;
using namespace std::chrono_literals;

// Each hub gets a section of its own, unlinked afterwards.
struct Section {
    std::string name;
    Section() {
        static int counter = 0;
        // The process id separates test runs going on at once and the counter separates rigs
        // within one run, so no test reads another's write count.
        name = "KestruneMidiTest." + std::to_string(getpid()) + "." + std::to_string(counter++);
    }
    ~Section() { shm_unlink(kt_link_shm::section_object_name(name).c_str()); }
    // Opens the ring afresh for each read. A ring that cannot be opened also reads as 0.
    uint64_t written() const {
        auto ring = kt_link_shm::MidiRing::open(name);
        return ring ? kt_link_shm::load_shared(ring->header().write_count) : 0;
    }
    uint32_t packed(uint64_t i) const {
        auto ring = kt_link_shm::MidiRing::open(name);
        return kt_link_shm::load_shared(ring->slot(i).packed);
    }
};

// Members are destroyed in reverse order, so the hub goes first, while the backend it points to is
// alive and before the section is unlinked.
struct Rig {
    Section section;
    FakeBackend backend;
    std::optional<MidiHub> hub;
    // No value means automatic choice, an empty string means no output, and other text is a port
    // name matched without regard to case.
    void open(std::optional<std::string> choice) {
        MidiHubOptions options;
        options.port_choice = std::move(choice);
        options.ring_name = section.name;
        hub.emplace(MidiHub::open(&backend, options));
    }
};

// A named port that fails to open is not replaced by the virtual one: the hub ends up with no
// port, as with "off". The fallback takes the third output rather than the first, and the status
// keeps the virtual port's error.
TEST(MidiHub, OutputChoice) {
    struct Case {
        const char* what;
        std::optional<std::string> choice;
        bool virtual_available;
        bool open_fails;
        std::string opened;
        MidiPortStatus status;
    };
    const std::vector<Case> cases{
        {"name in another case",
         "SYNTH B",
         true,
         false,
         "Synth B",
         {"Synth B", std::nullopt, true, false}},
        {"unknown name: automatic",
         "Nothing",
         true,
         false,
         "(virtual)",
         {"Kestrune", std::nullopt, false, true}},
        {"automatic",
         std::nullopt,
         true,
         false,
         "(virtual)",
         {"Kestrune", std::nullopt, false, true}},
        {"no virtual port: fallback",
         std::nullopt,
         false,
         false,
         "loopMIDI Port",
         {"loopMIDI Port", "no sequencer", true, false}},
        {"off", "", true, false, "", {std::nullopt, std::nullopt, true, false}},
        {"cannot open", "Synth B", true, true, "", {std::nullopt, std::nullopt, true, false}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.backend.outputs = {MidiPort{"Synth A", 0, ""}, MidiPort{"Synth B", 1, ""},
                               MidiPort{"loopMIDI Port", 2, ""}};
        rig.backend.virtual_available = c.virtual_available;
        rig.backend.open_fails = c.open_fails;
        rig.open(c.choice);
        EXPECT_EQ(rig.backend.opened, c.opened) << c.what;
        EXPECT_EQ(rig.hub->port_status(), c.status) << c.what;
    }
}

TEST(MidiHub, RoutesByLength) {
    Rig rig;
    rig.backend.virtual_available = false;
    rig.backend.outputs = {MidiPort{"loopMIDI", 0, ""}};
    rig.open(std::nullopt);
    // The filler must stay below 0x80, because a higher byte inside a SysEx would be a status
    // byte.
    std::vector<uint8_t> sysex(65536, 0x01);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    EXPECT_TRUE(rig.hub->send_guest_midi_now(1, 1000, sysex));
    EXPECT_TRUE(rig.hub->send_guest_midi_now(1, 1001, std::vector<uint8_t>{0xF8}));
    // Only the clock byte reaches the section, as a one-byte message.
    EXPECT_EQ(rig.section.written(), 1u);
    // The low byte is the length and the message follows above it: 0xF8 shifted up by 8 bits, plus
    // 1.
    EXPECT_EQ(rig.section.packed(0), 0xF801u);
    const auto sent = rig.backend.wire->wait_for(2, 2s);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 65536u);
    EXPECT_EQ(sent[1].bytes, std::vector<uint8_t>{0xF8});
}

TEST(MidiHub, VirtualPortLeavesTheSectionAlone) {
    Rig rig;
    rig.open(std::nullopt);
    rig.hub->send_guest_midi_now(1, 1000, std::vector<uint8_t>{0x90, 60, 100});
    // Waiting for delivery first makes the zero below mean something: the message was handled, yet
    // not written to the ring.
    EXPECT_EQ(rig.backend.wire->wait_for(1, 2s).size(), 1u);
    EXPECT_EQ(rig.section.written(), 0u);
}

TEST(MidiHub, RefusedMessagesAreCountedAndCreateNoState) {
    Rig rig;
    rig.open("");
    // In order: two without a status byte, a SysEx lacking its 0xF7, a note-on one byte short, a
    // data byte above 127 and an empty message.
    const std::vector<std::vector<uint8_t>> bad{{0x3C, 0x40}, {0x3C, 0x40},    {0xF0, 0x01},
                                                {0x90, 60},   {0x90, 0x80, 1}, {}};
    for (const auto& m : bad) {
        EXPECT_FALSE(rig.hub->send_guest_midi_now(7, 1, m));
    }
    const auto counters = rig.hub->counters();
    EXPECT_EQ(counters.rejected[size_t(MidiVerdict::NoStatus)], 2u);
    EXPECT_EQ(counters.rejected[size_t(MidiVerdict::BadSysex)], 1u);
    EXPECT_EQ(counters.rejected[size_t(MidiVerdict::WrongLength)], 1u);
    EXPECT_EQ(counters.rejected[size_t(MidiVerdict::DataOverflow)], 1u);
    EXPECT_EQ(counters.rejected[size_t(MidiVerdict::Empty)], 1u);
    EXPECT_FALSE(rig.hub->timing_stats(7));
    EXPECT_EQ(rig.section.written(), 0u);
}

TEST(MidiHub, TimingModesOutliveTheGuestsState) {
    Rig rig;
    rig.open("");
    rig.hub->set_timing_mode(5, 2); // before the guest has sent anything
    rig.hub->send_guest_midi_now(5, 10, std::vector<uint8_t>{0xF8});
    EXPECT_EQ(rig.hub->timing_stats(5)->timing_mode, 2);
    // Drops the clock but keeps the mode, so a guest that returns finds its setting. forget_guest
    // below drops the mode too, which brings back the default of 1.
    rig.hub->remove_guest(5);
    EXPECT_FALSE(rig.hub->timing_stats(5));
    rig.hub->send_guest_midi_now(5, 20, std::vector<uint8_t>{0xF8});
    EXPECT_EQ(rig.hub->timing_stats(5)->timing_mode, 2);
    EXPECT_EQ(rig.hub->timing_stats(5)->events, 1u); // a fresh clock
    rig.hub->forget_guest(5);
    rig.hub->send_guest_midi_now(5, 30, std::vector<uint8_t>{0xF8});
    EXPECT_EQ(rig.hub->timing_stats(5)->timing_mode, 1);
}

TEST(MidiHub, ReleasesComeAtTheGuestsLastScheduledTime) {
    Rig rig;
    rig.open(std::nullopt);
    const uint64_t now_us = kt_rt::now_us();
    // Received now, with a 30 ms default delay: scheduled 30 ms ahead.
    MidiHubOptions options;
    options.ring_name = rig.section.name;
    // Within the clock's range of 1 to 80 ms, so the first message is scheduled at exactly arrival
    // plus this delay.
    options.default_delay_us = 30'000;
    rig.hub.emplace(MidiHub::open(&rig.backend, options));
    rig.hub->send_guest_midi(1, 5'000, std::vector<uint8_t>{0x91, 62, 90}, now_us);
    rig.hub->send_guest_midi(1, 5'000, std::vector<uint8_t>{0x90, 61, 90}, now_us);
    const uint64_t scheduled_ns = rig.hub->guest_state(1).clock.previous_output_us() * 1000;
    EXPECT_EQ(scheduled_ns, (now_us + 30'000) * 1000);
    // The note-ons are still waiting for their time. Releases sent at once would overtake them and
    // leave both notes sounding.
    rig.hub->remove_guest(1);
    const auto sent = rig.backend.wire->wait_for(4, 2s);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].bytes, (std::vector<uint8_t>{0x80, 61, 0})); // channel 0 first
    EXPECT_EQ(sent[3].bytes, (std::vector<uint8_t>{0x81, 62, 0}));
    EXPECT_GE(sent[2].at_ns, scheduled_ns);
}

TEST(MidiHub, RepairReleasesThroughBothRoutes) {
    Rig rig;
    rig.backend.virtual_available = false;
    rig.backend.outputs = {MidiPort{"loopMIDI", 0, ""}};
    rig.open(std::nullopt);
    rig.hub->send_guest_midi_now(2, 100, std::vector<uint8_t>{0x90, 60, 100});
    kt_midi::HeldProbe empty;
    for (uint64_t t : {200u, 300u}) {
        empty.t_us = t;
        EXPECT_EQ(rig.hub->repair_stuck_notes(2, empty), 0u);
    }
    empty.t_us = 400;
    EXPECT_EQ(rig.hub->repair_stuck_notes(2, empty), 1u);
    EXPECT_FALSE(rig.hub->guest_state(2).held.any_held());
    EXPECT_EQ(rig.section.written(), 2u);
    // Length 3 in the low byte, then 0x80, key 0x3C = 60 and velocity 0. Slot 0 holds the note-on.
    EXPECT_EQ(rig.section.packed(1), 0x003C8003u);
    EXPECT_EQ(rig.backend.wire->wait_for(2, 2s).size(), 2u);
    EXPECT_EQ(rig.hub->repair_stuck_notes(99, empty), 0u);
}

TEST(MidiHub, FloodedOutputShedsButKeepsNeededReleases) {
    Rig rig;
    rig.backend.wire->hold(true); // the port takes nothing: the queue can only grow
    MidiHubOptions options;
    options.ring_name = rig.section.name;
    // Three SysEx messages take 196 608 of 196 672 bytes. The 64 left over hold five note-ons of 3
    // bytes, so from there on the message limit decides, not the byte limit.
    options.limits = {.max_bytes = 3 * 65536 + 64, .max_messages = 8};
    rig.hub.emplace(MidiHub::open(&rig.backend, options));
    std::vector<uint8_t> sysex(65536, 0x01);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(rig.hub->send_guest_midi_now(3, 1000 + i, sysex)); // accepted, maybe shed
    }
    auto counters = rig.hub->counters();
    EXPECT_EQ(counters.shed_messages, 2u); // three fit in 3 × 64 KiB + 64
    EXPECT_EQ(counters.shed_bytes, 2u * 65536u);

    // Notes are shed once the message budget is spent, yet the note-offs of notes the guest
    // holds always pass, so nothing is left sounding.
    for (uint8_t k = 0; k < 10; ++k) {
        rig.hub->send_guest_midi_now(3, 2000 + k, std::vector<uint8_t>{0x90, k, 100});
    }
    // All ten pass, even for the five notes whose note-on was shed, because the hub counts those
    // as held too.
    for (uint8_t k = 0; k < 10; ++k) {
        rig.hub->send_guest_midi_now(3, 3000 + k, std::vector<uint8_t>{0x80, k, 0});
    }
    // A note-off for a note nobody holds is not needed and is shed like the rest.
    rig.hub->send_guest_midi_now(3, 4000, std::vector<uint8_t>{0x80, 99, 0});
    counters = rig.hub->counters();
    EXPECT_EQ(counters.shed_messages, 2u + 10u - 5u + 1u); // 8 − 3 = 5 note-ons found room
    rig.backend.wire->hold(false);
    const auto sent = rig.backend.wire->wait_for(3 + 5 + 10, 5s);
    ASSERT_EQ(sent.size(), 18u);
    size_t offs = 0;
    for (const auto& s : sent) {
        offs += (s.bytes[0] == 0x80) ? 1 : 0;
    }
    EXPECT_EQ(offs, 10u);
}

} // namespace

namespace {

TEST(MidiHub, AMangledNoteOffIsRepairedByTheProbes) {
    Rig rig;
    // With no output port, the ring is where the release can be seen: slot 0 is the note-on, slot
    // 1 the repair.
    rig.open("");
    rig.hub->send_guest_midi_now(4, 100, std::vector<uint8_t>{0x95, 70, 100});
    // The note-off arrives cut short, then without its status (running status): both refused.
    EXPECT_FALSE(rig.hub->send_guest_midi_now(4, 150, std::vector<uint8_t>{0x85, 70}));
    EXPECT_FALSE(rig.hub->send_guest_midi_now(4, 160, std::vector<uint8_t>{70, 0}));
    EXPECT_TRUE(rig.hub->guest_state(4).held.any_held());
    kt_midi::HeldProbe empty;
    size_t released = 0;
    for (uint64_t t : {200u, 300u, 400u}) {
        empty.t_us = t;
        released += rig.hub->repair_stuck_notes(4, empty);
    }
    EXPECT_EQ(released, 1u);
    EXPECT_FALSE(rig.hub->guest_state(4).held.any_held());
    EXPECT_EQ(rig.section.packed(1), 0x00468503u); // note-off, channel 5, key 70, velocity 0
}

// The port refuses a note-off (a JACK output ring with no room): the hub must still count the note
// as held, so that the guest's probes, which no longer show it, release it again.
TEST(MidiHub, ANoteOffThePortRefusedIsReleasedByTheRepair) {
    Rig rig;
    rig.open(std::nullopt); // the virtual port: the DAW hears nothing else
    auto& wire = *rig.backend.wire;
    rig.hub->send_guest_midi_now(6, 100, std::vector<uint8_t>{0x90, 62, 100});
    // The note-on must be through before the port is made to refuse, or it could be refused
    // itself.
    ASSERT_EQ(wire.wait_for(1, 5s).size(), 1u);
    {
        std::lock_guard lock(wire.m);
        wire.full = true;
    }
    rig.hub->send_guest_midi_now(6, 150, std::vector<uint8_t>{0x80, 62, 0});
    {
        std::unique_lock lock(wire.m);
        // Room is given back only after the refusal has happened. Any earlier, the note-off might
        // get through and leave nothing to repair.
        ASSERT_TRUE(wire.cv.wait_for(lock, 5s, [&] { return wire.refused == 1; }));
        wire.full = false;
    }
    // The refusal reaches the hub from the output thread: probes that still show the note (the
    // guest's view before its note-off) neither release nor miss it, until the hub holds it again.
    kt_midi::HeldProbe showing;
    // Between the note-on at 100 and the note-off at 150, when the guest did still hold the key.
    showing.t_us = 120;
    showing.notes[0].set(62);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!rig.hub->guest_state(6).held.any_held() && std::chrono::steady_clock::now() < until) {
        EXPECT_EQ(rig.hub->repair_stuck_notes(6, showing), 0u);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(rig.hub->guest_state(6).held.any_held());
    kt_midi::HeldProbe empty;
    size_t released = 0;
    for (uint64_t t : {200u, 300u, 400u}) {
        empty.t_us = t;
        released += rig.hub->repair_stuck_notes(6, empty);
    }
    EXPECT_EQ(released, 1u);
    // A refused message is not recorded in sent, so the second entry can only be the repair's
    // release.
    const auto sent = wire.wait_for(2, 5s);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].bytes, (std::vector<uint8_t>{0x80, 62, 0}));
}

} // namespace
