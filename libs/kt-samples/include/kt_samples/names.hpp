#pragma once
// Tempo and musical key read from a sample's file name ("Pad_Am_120", "Bass F# minor 128 BPM").
// Pure functions of the name, callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_samples {

struct NameInfo {
    std::optional<std::string> key; // "C", "F#", "Eb", "Am", "C#m" ...
    std::optional<std::uint16_t> bpm;
    friend bool operator==(const NameInfo&, const NameInfo&) = default;
};

NameInfo analyze_name(std::string_view file_name);

// Maximal runs of Unicode letters and numbers, '#', U+266D and U+266F; everything else separates.
std::vector<std::string> split_name_words(std::string_view stem);

} // namespace kt_samples
