/*
 * Puts two fake backends behind combine_backends and checks that they act as one: their port lists
 * are merged, an address leads back to the system it came from, and one virtual port sends to each
 * system that can offer one.
 */
#include "fake_backend.hpp"
#include "kt_midi/system.hpp"

#include <gtest/gtest.h>

namespace {

using kt_midi::MidiPort;
using kt_midi_test::FakeBackend;
using namespace std::chrono_literals;

// The raw pointers let a test look inside the fakes after combined has taken ownership of them, so
// they are valid only while combined lives.
struct Pair {
    FakeBackend* seq;
    FakeBackend* jack;
    std::unique_ptr<kt_midi::MidiBackend> combined;
};

Pair make_pair(bool seq_virtual, bool jack_virtual) {
    auto seq = std::make_unique<FakeBackend>();
    auto jack = std::make_unique<FakeBackend>();
    seq->outputs = {MidiPort{"Synth", 0, "20:0"}};
    jack->outputs = {MidiPort{"system:midi_playback_1", 0, "system:midi_playback_1"}};
    seq->virtual_available = seq_virtual;
    jack->virtual_available = jack_virtual;
    // The pointers must be taken before the moves below, which leave seq and jack null.
    Pair p{seq.get(), jack.get(), nullptr};
    p.combined = kt_midi::combine_backends(std::move(seq), std::move(jack));
    return p;
}

TEST(SystemMidi, ListsBothSystemsAndRoutesByAddress) {
    auto p = make_pair(true, true);
    const auto outputs = p.combined->list_outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0], (MidiPort{"Synth", 0, "seq:20:0"}));
    // Both fakes number their port 0; the merged list renumbers the second to 1.
    EXPECT_EQ(outputs[1], (MidiPort{"system:midi_playback_1", 1, "jack:system:midi_playback_1"}));
    ASSERT_TRUE(p.combined->open_output(outputs[1]));
    // Only the leading "jack:" is removed, so the colon inside the port's own name survives.
    EXPECT_EQ(p.jack->opened, "system:midi_playback_1");
    EXPECT_EQ(p.seq->opened, "");
    EXPECT_FALSE(p.combined->open_output(MidiPort{"x", 0, "20:0"})); // no prefix: no system
}

TEST(SystemMidi, VirtualPortOnEverySystemThatIsThere) {
    struct Case {
        bool seq, jack;
        size_t reached; // sends seen across both systems for one message
        std::string error;
    };
    // An empty error marks a row where opening must succeed; with neither system available, both
    // reasons are joined by "; ".
    for (const auto& c :
         {Case{true, true, 2, ""}, Case{false, true, 1, ""}, Case{true, false, 1, ""},
          Case{false, false, 0, "no sequencer; no sequencer"}}) {
        auto p = make_pair(c.seq, c.jack);
        auto port = p.combined->open_virtual_port();
        if (!c.error.empty()) {
            ASSERT_FALSE(port);
            EXPECT_EQ(port.error(), c.error);
            continue;
        }
        ASSERT_TRUE(port) << port.error();
        EXPECT_EQ((*port)->name(), "Kestrune");
        ASSERT_TRUE((*port)->send(std::vector<uint8_t>{0x90, 1, 1}));
        EXPECT_EQ(p.seq->wire->sent.size() + p.jack->wire->sent.size(), c.reached);
    }
}

} // namespace
