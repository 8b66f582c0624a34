/*
 * Maps setting words to enum values by exact, case-sensitive comparison, with a fallback instead
 * of an error: an empty word or "Standard" with a capital gives studio, and "Stable" gives
 * balanced.
 */
#include "kt_desktop/session_state/modes.hpp"

namespace kt_desktop::session {

AudioQuality audio_quality_from_setting(std::string_view word) {
    return word == "standard" ? AudioQuality::standard : AudioQuality::studio;
}

BufferMode buffer_mode_from_setting(std::string_view word) {
    if (word == "stable") {
        return BufferMode::stable;
    }
    if (word == "reactive") {
        return BufferMode::reactive;
    }
    return BufferMode::balanced;
}

MidiTimingMode midi_timing_from_setting(std::string_view word) {
    return word == "tight" ? MidiTimingMode::tight : MidiTimingMode::stable;
}

DisplayMode display_mode_from_setting(std::string_view word) {
    return word == "windows" ? DisplayMode::windows : DisplayMode::tabs;
}

} // namespace kt_desktop::session
