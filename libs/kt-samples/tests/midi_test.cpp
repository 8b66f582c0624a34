#include "kt_samples/midi.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>

namespace kt_samples {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<std::uint8_t>(v >> s));
    }
}

Bytes header(std::uint16_t tracks, std::uint16_t division, std::uint16_t format = 1) {
    Bytes b = {'M', 'T', 'h', 'd'};
    put32(b, 6);
    b.push_back(static_cast<std::uint8_t>(format >> 8));
    b.push_back(static_cast<std::uint8_t>(format));
    b.push_back(static_cast<std::uint8_t>(tracks >> 8));
    b.push_back(static_cast<std::uint8_t>(tracks));
    b.push_back(static_cast<std::uint8_t>(division >> 8));
    b.push_back(static_cast<std::uint8_t>(division));
    return b;
}

void chunk(Bytes& file, const char* type, const Bytes& body) {
    file.insert(file.end(), type, type + 4);
    put32(file, static_cast<std::uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
}

Bytes smf(std::uint16_t division, std::initializer_list<Bytes> tracks) {
    Bytes f = header(static_cast<std::uint16_t>(tracks.size()), division);
    for (const auto& t : tracks) {
        chunk(f, "MTrk", t);
    }
    return f;
}

std::expected<MidiPreview, std::string> parse(const Bytes& b) {
    return parse_midi_file(b);
}

const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(MidiReader, RefusesWhatItCannotFollow) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    const char* invalid = "fichier MIDI invalide";
    const char* smpte = "MIDI en timecode SMPTE non pris en charge";
    Bytes smpte_header = header(1, 0);
    smpte_header[12] = 0xE7;
    smpte_header[13] = 0x28;
    const Case cases[] = {
        {"short", {'M', 'T', 'h', 'd', 0, 0}, invalid},
        {"not MThd", Bytes(20, 0), invalid},
        {"SMPTE division E7 28", smpte_header, smpte},
        {"division 0", header(1, 0), smpte},
        {"delta cut", smf(96, {{0x81}}), invalid},
        {"five-byte delta", smf(96, {{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100}}), invalid},
        {"delta then nothing", smf(96, {{0x00}}), invalid},
        {"data without running status", smf(96, {{0x00, 60, 100}}), invalid},
        {"note cut", smf(96, {{0x00, 0x90, 60}}), invalid},
        {"meta length cut", smf(96, {{0x00, 0xFF, 0x51}}), invalid},
        {"tempo bytes cut", smf(96, {{0x00, 0xFF, 0x51, 0x03, 0x07}}), invalid},
        {"sysex length cut", smf(96, {{0x00, 0xF0, 0x81}}), invalid},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST(MidiReader, ReadsNotesInBeatsWithRunningStatus) {
    // 96 ticks per beat. Running status carries over a meta and a sysex event.
    const Bytes track = cat({
        {0x00, 0x90, 60, 100},              // on C4 at 0
        {0x00, 64, 90},                     // running: on E4 at 0
        {0x30, 0xFF, 0x01, 0x02, 'h', 'i'}, // text at 48
        {0x00, 0xF0, 0x01, 0xF7},           // sysex
        {0x00, 60, 0},                      // running, velocity 0 = off C4 at 48
        {0x30, 0x80, 64, 64},               // off E4 at 96
        {0x00, 0x91, 67, 80},               // channel 1 on
        {0x00, 0x80, 67, 0},                // off on channel 0: ignored
        {0x60, 0x81, 67, 0},                // off on channel 1 at 192
        {0x00, 0xB0, 7, 100},               // controller: ignored
        {0x00, 0xC0, 5},                    // program change: one data byte
        kEnd,
    });
    const auto r = parse(smf(96, {track}));
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::vector<MidiNote> expected = {
        {0.0F, 0.5F, 60, 100}, // 48 ticks / 96
        {0.0F, 1.0F, 64, 90},
        {1.0F, 1.0F, 67, 80},
    };
    EXPECT_EQ(r->notes, expected);
    EXPECT_EQ(r->tracks, 1);
    EXPECT_FLOAT_EQ(r->lengthBeats, 2.0F);
    EXPECT_FALSE(r->bpm.has_value());
    EXPECT_FALSE(r->truncated);
}

TEST(MidiReader, EdgeCasesOfNotes) {
    // A note-on and its note-off at the same tick last one tick; a repeated note-on replaces the
    // pending one; notes still held at the end are dropped but the track's length counts.
    const Bytes track = cat({
        {0x00, 0x90, 50, 10},
        {0x00, 0x80, 50, 0}, // same tick: 1/96 beat
        {0x10, 0x90, 52, 20},
        {0x10, 0x90, 52, 30},                    // second note-on at 32 replaces the first
        {0x10, 0x80, 52, 0},                     // off at 48
        {0x00, 0x90, 55, 40},                    // held to the end
        {0x83, 0x00, 0xFF, 0x2F, 0x00},          // end of track at 48 + 384 = 432 ticks
        {0x00, 0x90, 57, 50, 0x10, 0x80, 57, 0}, // after the end: not read
    });
    const auto r = parse(smf(96, {track}));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->notes.size(), 2u);
    EXPECT_EQ(r->notes[0], (MidiNote{0.0F, 1.0F / 96.0F, 50, 10}));
    EXPECT_EQ(r->notes[1], (MidiNote{32.0F / 96.0F, 16.0F / 96.0F, 52, 30}));
    EXPECT_FLOAT_EQ(r->lengthBeats, 432.0F / 96.0F);
}

TEST(MidiReader, TempoMapTakesTheFirstUsableTempo) {
    const auto tempo = [](std::uint32_t t) {
        return Bytes{0x00,
                     0xFF,
                     0x51,
                     0x03,
                     static_cast<std::uint8_t>(t >> 16),
                     static_cast<std::uint8_t>(t >> 8),
                     static_cast<std::uint8_t>(t)};
    };
    struct Case {
        const char* what;
        Bytes file;
        std::optional<float> bpm;
    };
    const Case cases[] = {
        {"120", smf(96, {cat({tempo(500000), kEnd})}), 120.0F},
        {"100", smf(96, {cat({tempo(600000), kEnd})}), 100.0F},
        {"144 rounded", smf(96, {cat({tempo(416667), kEnd})}), 144.0F},
        {"zero then 120", smf(96, {cat({tempo(0), tempo(500000), kEnd})}), 120.0F},
        {"first wins", smf(96, {cat({tempo(500000), tempo(600000), kEnd})}), 120.0F},
        {"second track", smf(96, {kEnd, cat({tempo(600000), kEnd})}), 100.0F},
        {"none", smf(96, {kEnd}), std::nullopt},
        {"format 0",
         [&] {
             Bytes f = header(1, 480, 0);
             chunk(f, "MTrk", cat({tempo(461538), kEnd}));
             return f;
         }(),
         130.0F},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.file);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(r->bpm, c.bpm) << c.what;
    }
}

TEST(MidiReader, ChunkCountsAndCutFiles) {
    const Bytes note = cat({{0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0}, kEnd});
    // An unknown chunk uses up the track count.
    Bytes unknown = header(1, 96);
    chunk(unknown, "XFIH", {1, 2, 3});
    chunk(unknown, "MTrk", note);
    auto r = parse(unknown);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->notes.empty());

    // Three announced, two present.
    Bytes fewer = header(3, 96);
    chunk(fewer, "MTrk", note);
    chunk(fewer, "MTrk", note);
    r = parse(fewer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->tracks, 3);
    EXPECT_EQ(r->notes.size(), 2u);

    // A last chunk cut short: its bytes run to the end of the data.
    Bytes cut = header(1, 96);
    chunk(cut, "MTrk", {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0});
    cut[cut.size() - 9] = 0x40; // claims far more than is there
    r = parse(cut);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->notes.size(), 1u);

    // A sysex or meta event whose data run past the end ends the track quietly.
    r = parse(smf(96, {cat({{0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0}, {0x00, 0xF0, 0x7F, 1}})}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->notes.size(), 1u);

    // A header length that points past the data, and a huge one: nothing read, no failure.
    Bytes far = header(1, 96);
    far[4] = 0xFF;
    far[5] = 0xFF;
    far[6] = 0xFF;
    far[7] = 0xFF;
    r = parse(far);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->lengthBeats, 0.0F);
}

TEST(MidiReader, HugeDeltasStayExact) {
    // Four-byte deltas near 2^28 ticks, repeated: the tick counter is 64-bit.
    Bytes track;
    for (int i = 0; i < 20; ++i) {
        track.insert(track.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x01, 0x00});
    }
    track.insert(track.end(), kEnd.begin(), kEnd.end());
    const auto r = parse(smf(1, {track}));
    ASSERT_TRUE(r.has_value());
    EXPECT_FLOAT_EQ(r->lengthBeats, 20.0F * 268435455.0F);
}

TEST(MidiReader, KeepsTheFirst4096CompletedNotes) {
    Bytes track;
    // 5000 notes completed in reverse pitch order per step; the kept ones are then sorted.
    for (int i = 0; i < 5000; ++i) {
        const auto pitch = static_cast<std::uint8_t>(i % 128);
        track.insert(track.end(), {0x00, 0x90, pitch, 100, 0x01, 0x80, pitch, 0});
    }
    track.insert(track.end(), kEnd.begin(), kEnd.end());
    const auto r = parse(smf(1, {track}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->notes.size(), 4096u);
    EXPECT_TRUE(r->truncated);
    EXPECT_FLOAT_EQ(r->notes.back().start, 4095.0F);
    EXPECT_FLOAT_EQ(r->lengthBeats, 5000.0F); // the track's final tick still counts
}

TEST(MidiReader, SortsByStartThenPitchKeepingCompletionOrder) {
    const Bytes track = cat({
        {0x00, 0x90, 70, 1, 0x00, 0x91, 70, 2, 0x00, 0x90, 40, 3},
        {0x10, 0x81, 70, 0, 0x00, 0x80, 70, 0, 0x00, 0x80, 40, 0},
        kEnd,
    });
    const auto r = parse(smf(16, {track}));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->notes.size(), 3u);
    EXPECT_EQ(r->notes[0].pitch, 40);
    EXPECT_EQ(r->notes[1].vel, 2); // channel 1's note completed first
    EXPECT_EQ(r->notes[2].vel, 1);
}

} // namespace
} // namespace kt_samples

namespace kt_samples {
namespace {

TEST(MidiFile, RefusesFilesOver8MiBBeforeReadingThem) {
    const std::string dir = ::testing::TempDir();
    const std::string exact = dir + "/exact.mid";
    const std::string over = dir + "/over.mid";
    // A valid file padded with an unknown chunk to exactly 8 MiB, and one byte more.
    Bytes file = header(2, 96);
    chunk(file, "MTrk", {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00});
    const std::size_t pad = kMaxMidiFileBytes - file.size() - 8;
    chunk(file, "XPAD", Bytes(pad, 0));
    ASSERT_EQ(file.size(), kMaxMidiFileBytes);
    std::ofstream(exact, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    file.push_back(0);
    std::ofstream(over, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    const auto read = read_midi_file(exact);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->notes.size(), 1u);
    EXPECT_EQ(read_midi_file(over).error(), "fichier MIDI trop volumineux");
    EXPECT_EQ(read_midi_file(dir + "/none.mid").error(), "No such file or directory (os error 2)");
    std::remove(exact.c_str());
    std::remove(over.c_str());
}

} // namespace
} // namespace kt_samples
