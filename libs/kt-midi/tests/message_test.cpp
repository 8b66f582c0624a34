/*
 * Runs tables of raw byte messages through check_guest_midi and is_release, comparing each answer
 * with the one written in the row. The first table covers the verdicts, with the System Exclusive
 * size limit tested on both sides; the second separates messages that end a sound from those that
 * do not.
 */
#include "kt_midi/message.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace {

using kt_midi::check_guest_midi;
using kt_midi::MidiVerdict;

// The length counts both the F0 and the F7, so it must be at least 2: at 1 the F7 overwrites the
// F0, and at 0 there is no front to write.
std::vector<uint8_t> sysex(size_t length) {
    std::vector<uint8_t> m(length, 0x11);
    m.front() = 0xF0;
    m.back() = 0xF7;
    return m;
}

TEST(GuestMidiCheck, ValidationTable) {
    struct Case {
        std::vector<uint8_t> bytes;
        MidiVerdict verdict;
    };
    for (const auto& c : std::vector<Case>{
             {{}, MidiVerdict::Empty},
             {{0x40, 0x7F}, MidiVerdict::NoStatus}, // running status: data without its status
             {{0x90, 60, 100}, MidiVerdict::Accepted},
             {{0x90, 60}, MidiVerdict::WrongLength}, // a note-on cut short
             {{0x90, 60, 0x80}, MidiVerdict::DataOverflow},
             {{0xC0, 0x05}, MidiVerdict::Accepted},
             {{0xC0, 0x05, 0x00}, MidiVerdict::WrongLength},
             {{0xD3, 0x40}, MidiVerdict::Accepted},
             {{0xE0, 0x00, 0x40}, MidiVerdict::Accepted},
             {{0xF1, 0x10}, MidiVerdict::Accepted},
             {{0xF2, 0x01, 0x02}, MidiVerdict::Accepted},
             {{0xF3, 0x01}, MidiVerdict::Accepted},
             {{0xF6}, MidiVerdict::Accepted},
             {{0xF8}, MidiVerdict::Accepted},
             {{0xFF}, MidiVerdict::Accepted},
             {{0xF8, 0x00}, MidiVerdict::WrongLength},
             {{0xF7}, MidiVerdict::WrongLength}, // an end of exclusive alone is never a message
             {{0xF0, 0xF7}, MidiVerdict::Accepted},
             {{0xF0}, MidiVerdict::BadSysex},
             {{0xF0, 0x01, 0x02}, MidiVerdict::BadSysex},       // truncated: no F7
             {{0xF0, 0x01, 0x90, 0xF7}, MidiVerdict::BadSysex}, // a status inside
             {sysex(65536), MidiVerdict::Accepted},
             {sysex(65537), MidiVerdict::BadSysex},
         }) {
        // The size is printed because a row of 65536 bytes cannot be told from its neighbour by
        // its first byte; -1 stands for the empty row, which has no first byte to read.
        EXPECT_EQ(check_guest_midi(c.bytes), c.verdict)
            << "size " << c.bytes.size() << " first " << (c.bytes.empty() ? -1 : c.bytes[0]);
    }
}

TEST(GuestMidiCheck, ReleasesAreTheMessagesThatEndASound) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool release;
    };
    // The value decides for some messages: a note-on (0x93) releases only at velocity 0, and
    // controller 64 releases at 63 but not at 64. Controller 7 at 0 shows that a zero value alone
    // is not enough.
    for (const auto& c : std::vector<Case>{
             {{0x83, 60, 40}, true},
             {{0x93, 60, 0}, true},
             {{0x93, 60, 1}, false},
             {{0xB0, 64, 63}, true},
             {{0xB0, 64, 64}, false},
             {{0xB5, 120, 0}, true},
             {{0xB5, 123, 0}, true},
             {{0xB5, 7, 0}, false},
             {{0xC0, 5}, false},
         }) {
        // The failure text reads bytes[1], so a row needs at least two bytes.
        EXPECT_EQ(kt_midi::is_release(c.bytes), c.release)
            << int(c.bytes[0]) << " " << int(c.bytes[1]);
    }
}

} // namespace
