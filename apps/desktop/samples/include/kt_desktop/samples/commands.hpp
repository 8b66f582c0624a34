#pragma once
// The sample browser's commands: "samples_list", "samples_meta", "samples_midi", "preview_play"
// (asynchronous: their file work runs on the blocking pool) and "samples_places",
// "preview_state", "preview_volume", "preview_loop", "preview_seek", "preview_stop"
// (synchronous). The sample services (the preview player and the metadata cache folder) are
// made once, by the first command that needs them.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_samples/preview.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kt_desktop::samples {

struct SampleServices {
    std::filesystem::path cache_dir; // empty: no cache (no per-user cache folder)
    std::shared_ptr<kt_samples::PreviewPlayer> player;
};

struct SamplesSources {
    // The settings' previewVolume, read once when the services are made.
    std::function<float()> preview_volume;
    // The settings' audioDevice, read at each preview_play.
    std::function<std::optional<std::string>()> audio_device;
    // Makes the services; the per-user cache folder and a real player when not given.
    std::function<SampleServices(float volume)> make_services;
};

SampleServices default_sample_services(float volume);

void register_samples_commands(command::Dispatcher& dispatcher, SamplesSources sources);

} // namespace kt_desktop::samples
