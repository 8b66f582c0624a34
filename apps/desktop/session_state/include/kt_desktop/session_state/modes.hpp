#pragma once
// The closed sets of the session state records: the phase of each side and the guest's
// options. The records hold these values, never their words; the view writer in publish/ is
// the one place that turns them into the interface's text. Plain values; any thread.

#include <cstdint>
#include <string_view>

namespace kt_desktop::session {

enum class HostStatus : std::uint8_t { starting, live, error };

enum class GuestStatus : std::uint8_t { connecting, waiting, joining, connected, ended };

// The audio the guest asks for: lossless ("studio") or compressed ("standard").
enum class AudioQuality : std::uint8_t { studio, standard };

// The guest's playout buffer profile.
enum class BufferMode : std::uint8_t { stable, balanced, reactive };

enum class MidiTimingMode : std::uint8_t { tight, stable };

// Several host displays laid out in tabs of one window or in a window each.
enum class DisplayMode : std::uint8_t { tabs, windows };

// The settings' words, read with the rules the session tasks apply to them: anything but
// "standard" is studio, anything but "stable" or "reactive" is balanced, anything but "tight" is
// stable, anything but "windows" is tabs.
AudioQuality audio_quality_from_setting(std::string_view word);
BufferMode buffer_mode_from_setting(std::string_view word);
MidiTimingMode midi_timing_from_setting(std::string_view word);
DisplayMode display_mode_from_setting(std::string_view word);

} // namespace kt_desktop::session
