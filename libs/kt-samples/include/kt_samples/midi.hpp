#pragma once
// A tolerant one-pass reader of Standard MIDI Files for the browser's piano-roll preview: the
// notes in beats, the length, the first tempo and the track count. A pure function of the bytes,
// callable from any thread; its result holds at most 4096 notes whatever the input's size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_samples {

struct MidiNote {
    float start = 0; // beats from the start of its track
    float len = 0;   // beats, at least one tick
    std::uint8_t pitch = 0;
    std::uint8_t vel = 0;
    friend bool operator==(const MidiNote&, const MidiNote&) = default;
};

struct MidiPreview {
    std::uint16_t tracks = 0; // the header's count, whatever was found
    float lengthBeats = 0;
    std::optional<float> bpm;
    std::vector<MidiNote> notes;
    bool truncated = false;
};

inline constexpr std::size_t kMaxMidiNotes = 4096;
// The command refuses larger files before reading them.
inline constexpr std::uint64_t kMaxMidiFileBytes = 8 * 1024 * 1024;

// The preview, or "fichier MIDI invalide" / "MIDI en timecode SMPTE non pris en charge".
std::expected<MidiPreview, std::string> parse_midi_file(std::span<const std::uint8_t> bytes);

// Reads and parses a MIDI file: the system's text when it cannot be read, "fichier MIDI trop
// volumineux" over 8 MiB (refused before reading), else the reader's answer. Blocking.
std::expected<MidiPreview, std::string> read_midi_file(const std::string& path);

} // namespace kt_samples
