#pragma once
// The benchmark material: speech, a sweep, pink noise, plucked chords, noise bursts and sparse
// hits between silences, 48 kHz stereo: what a session carries, from dense to mostly silent.

#include "material.hpp"

#include <string>
#include <vector>

inline std::vector<float> bench_material(const kt_audio_test::TempDir& dir) {
    using namespace kt_audio_test;
    std::vector<float> all;
    auto add = [&](std::vector<float> part) { all.insert(all.end(), part.begin(), part.end()); };
    add(espeak_speech(dir, 48000,
                      "The guitar is a little loud in the chorus. Bring the vocal up and try "
                      "the second take again from the top."));
    add(sox_synth(dir, 48000, "3 sine 20-20000 vol 0.7"));
    add(sox_synth(dir, 48000, "3 pinknoise vol 0.25"));
    add(sox_synth(dir, 48000, "4 pluck C3 pluck E3 pluck G3 pluck C4 remix 1,2 3,4 vol 0.3"));
    add(sox_synth(dir, 48000, "3 pinknoise vol 0.5 tremolo 3 100"));
    add(sox_synth(dir, 48000, "0.06 pluck A2 pluck E4 vol 0.6 pad 0 0.44 repeat 7"));
    return all;
}
