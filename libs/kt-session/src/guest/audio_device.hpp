#pragma once
// The guest's real audio output: kt-audio's output and receiver behind the engine's AudioOutput
// seam. The output's meters fill a block of their own; the session thread moves them into the
// engine's level accumulator each time it hands the output a packet or asks for its figures.

#include "kt_audio/audio_output.hpp"
#include "kt_session/guest/audio_output.hpp"

#include <memory>

namespace kt_session::guest {

// Adds what the meter block holds to the accumulator and empties the block.
void move_levels(kt_audio::LevelMeterBlock& from, LevelAccumulator& to);

AudioStats guest_audio_stats(const kt_audio::AudioStats& stats);

std::unique_ptr<AudioOutput> wrap_audio_output(kt_audio::AudioOutput output,
                                               std::shared_ptr<kt_audio::LevelMeterBlock> meters,
                                               std::shared_ptr<LevelAccumulator> levels);

// Opens the audio server's output for the request.
std::expected<std::unique_ptr<AudioOutput>, std::string>
open_system_audio_output(const AudioOpenRequest& request);

} // namespace kt_session::guest
