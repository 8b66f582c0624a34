/*
 * Checks how a port is chosen from a list by name alone: the feed input, the fallback output, the
 * keyboard and a lookup by full name. Each test builds a list with ports(), runs one chooser and
 * turns the returned pointer into text with picked(), so that finding nothing can stand in a table
 * as "(none)".
 */
#include "kt_midi/port.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using kt_midi::MidiPort;

// Indices follow the list order from 0 and addresses stay empty, so these rows can tell ports
// apart only by name and position.
std::vector<MidiPort> ports(std::initializer_list<const char*> names) {
    std::vector<MidiPort> out;
    uint32_t i = 0;
    for (const char* n : names) {
        out.push_back(MidiPort{n, i++, ""});
    }
    return out;
}

// Returns a copy of the name, as the pointer refers to an element of the list that was searched.
std::string picked(const MidiPort* p) {
    return p ? p->name : "(none)";
}

TEST(MidiPortChoice, FeedPort) {
    struct Case {
        std::vector<MidiPort> list;
        std::string feed;
    };
    // An exact name beats an earlier partial one, whatever its letter case: in the first row
    // "KESTRUNE FEED" wins from second place.
    for (const auto& c : std::vector<Case>{
             {ports({"my kestrune thing", "KESTRUNE FEED"}), "KESTRUNE FEED"},
             {ports({"Synth", "my Kestrune thing"}), "my Kestrune thing"},
             {ports({"Kestrune Feedback"}), "Kestrune Feedback"}, // contains, not equal
             {ports({"Synth"}), "(none)"},
             // The hub's own ports carry guests' MIDI: never the feed, on either back end.
             {ports({"Kestrune"}), "(none)"},
             {ports({"Kestrune", "Kestrune Feed"}), "Kestrune Feed"},
             {ports({"Kestrune:Kestrune"}), "(none)"},
             {ports({"Kestrune out:out", "system:midi_capture_1"}), "(none)"},
             {ports({"Kestrune:Kestrune", "Kestrune Feed:out"}), "Kestrune Feed:out"},
             {ports({"Kestrune:Kestrune", "Kestrune:Kestrune Feed"}), "Kestrune:Kestrune Feed"},
             {ports({"Kestrune:Kestrune", "a2j:Kestrune Feed"}), "a2j:Kestrune Feed"},
             {ports({"Kestrune:Kestrune", "Bridge:my kestrune"}), "Bridge:my kestrune"},
         }) {
        EXPECT_EQ(picked(kt_midi::find_feed_port(c.list)), c.feed);
    }
}

TEST(MidiPortChoice, FallbackOutputFollowsTheFragmentOrder) {
    struct Case {
        std::vector<MidiPort> list;
        std::string output;
    };
    // Position only settles ties within one fragment: "loopmidi 1" wins over "loopMIDI 2" because
    // it is listed first.
    for (const auto& c : std::vector<Case>{
             // The fragment's rank decides, not the port's.
             {ports({"loopMIDI Port", "Default App Loopback (A)"}), "Default App Loopback (A)"},
             {ports({"Kestrune", "Kestrune Feed"}), "Kestrune Feed"},
             {ports({"Synth", "my Kestrune"}), "my Kestrune"},
             {ports({"Loopback A 1", "loopMIDI"}), "Loopback A 1"},
             {ports({"loopmidi 1", "loopMIDI 2"}), "loopmidi 1"},
             {ports({"Synth", "Midi Through"}), "(none)"},
         }) {
        EXPECT_EQ(picked(kt_midi::choose_output_port(c.list)), c.output);
    }
}

TEST(MidiPortChoice, KeyboardSetting) {
    // The automatic choice has to pass over the first three names to reach "Keystation 49",
    // although the second also contains "Keystation".
    const auto list = ports({"Kestrune Feed", "MidiIn2 (Keystation)", "DAW out", "Keystation 49",
                             "MPE Ctrl 1", "Roland"});
    struct Case {
        std::optional<std::string> setting;
        std::string keyboard;
    };
    // Absent, empty and "auto" all mean the automatic choice. A named keyboard that is not in the
    // list gives none rather than falling back to it.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "Keystation 49"},
             {"", "Keystation 49"},
             {"auto", "Keystation 49"},
             {"off", "(none)"},
             {"Roland", "Roland"},
             {"roland", "(none)"}, // a chosen keyboard's name counts letter case
             {"Missing", "(none)"},
         }) {
        // The view borrows the row's string, which outlives the call; an absent setting must stay
        // nullopt and not become an empty view.
        const std::optional<std::string_view> setting =
            c.setting ? std::optional<std::string_view>(*c.setting) : std::nullopt;
        EXPECT_EQ(picked(kt_midi::choose_keyboard_port(list, setting)), c.keyboard)
            << c.setting.value_or("(absent)");
    }
    // When every name is passed over, the automatic choice is null too.
    EXPECT_EQ(kt_midi::choose_keyboard_port(ports({"Kestrune", "loopback 3"}), std::nullopt),
              nullptr);
}

TEST(MidiPortChoice, NamesMatchIgnoringAsciiCaseOnly) {
    const auto list = ports({"Synth É", "synth e"});
    EXPECT_EQ(picked(kt_midi::find_port_by_name(list, "SYNTH E")), "synth e");
    // Only ASCII letters fold: É and é stay different.
    EXPECT_EQ(kt_midi::find_port_by_name(list, "synth é"), nullptr);
}

} // namespace
