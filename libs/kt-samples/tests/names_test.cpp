#include "kt_samples/names.hpp"

#include <gtest/gtest.h>

namespace kt_samples {
namespace {

struct NameCase {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::uint16_t> bpm;
};

TEST(AnalyzeName, ReadsKeyAndTempoFromNames) {
    const NameCase cases[] = {
        {"Pad_Am_120.wav", "Am", 120},                // bare 120 counts: a key was found
        {"Kick 120.wav", std::nullopt, std::nullopt}, // no key, no loop word
        {"Drum Loop 95.wav", std::nullopt, 95},       // loop word
        {"Bass F# minor 128 BPM.wav", "F#m", 128},    // mode word, then "bpm" word
        {"Lead_Ebmaj_140bpm.wav", "Eb", 140},         // explicit suffix
        {"Chord A moll.mid", "Am", std::nullopt},     // bare letter + mode word
        {"Chord A.mid", std::nullopt, std::nullopt},  // bare letter alone
        {"Bass Line 128.wav", std::nullopt, std::nullopt},
        {"Synth 090.wav", std::nullopt, std::nullopt},      // leading zero
        {"Synth 250 loop.wav", std::nullopt, std::nullopt}, // out of range
        {"Am major 100.wav", "A", 100},                     // the mode word overrides
        {"Bb\u266F pad.wav", std::nullopt, std::nullopt},   // Bb# is no key
        {"C\u266F\u266D.wav", std::nullopt, std::nullopt},
        {"Pad D\u266D 90.wav", "Db", 90},
        {"Abm_bpm128.wav", "Abm", 128}, // prefix bpm
        {"Ab.wav", "Ab", std::nullopt},
        {"Abc 120 loop.wav", std::nullopt, 120}, // b before a letter is no accidental
        {"G dur 61 beats.wav", "G", 61},         // "beats" is no loop word, the key counts
        {"Hat 99 beats.wav", std::nullopt, std::nullopt},
        {"Hat 99 grooves.wav", std::nullopt, std::nullopt},
        {"Hat 99 drumloop.wav", std::nullopt, 99},
        {"Hat 99 groove.wav", std::nullopt, 99},
        {"Hat 80 100 bpm.wav", std::nullopt, 100}, // "bpm" after a later value wins at once
        {"Cmi 70 201.wav", "Cm", 70},              // 201 out of range; the first bare is kept
        {"c#MIN 200", "C#m", 200},                 // no extension: the whole name
        {".Em 120", "Em", 120},                    // only a leading dot: analysed whole
        {"Em.120.wav", "Em", 120},                 // the stem keeps its inner dot
        {"FM 60.wav", "F", 60},
        {"Fmajor 59.wav", "F", std::nullopt}, // 59 out of range
        {"Gm_Gmaj.wav", "Gm", std::nullopt},  // the first word with a key wins
    };
    for (const auto& c : cases) {
        const NameInfo info = analyze_name(c.name);
        EXPECT_EQ(info.key, c.key) << c.name;
        EXPECT_EQ(info.bpm, c.bpm) << c.name;
    }
}

TEST(SplitNameWords, SplitsOnEverythingButLettersNumbersAndSharpsFlats) {
    EXPECT_EQ(split_name_words("Bass F# minor_128-BPM"),
              (std::vector<std::string>{"Bass", "F#", "minor", "128", "BPM"}));
    EXPECT_EQ(split_name_words("  Éclat__Ré\u266D  "),
              (std::vector<std::string>{"Éclat", "Ré\u266D"}));
    EXPECT_EQ(split_name_words("漢字 ٣"), (std::vector<std::string>{"漢字", "٣"}));
    EXPECT_TRUE(split_name_words("-_ .").empty());
}

} // namespace
} // namespace kt_samples
