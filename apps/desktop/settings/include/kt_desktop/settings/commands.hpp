#pragma once
// The commands of the settings module that only read the record in force.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/settings/record.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kt_desktop::settings {

// A video encoder the program can try on this platform, as the encoder setting offers it.
struct EncoderChoice {
    std::string name;
    bool software = false;
    std::optional<std::string> absent; // why this machine cannot open it
};

// The value of the `encoder` setting that keeps the host on the CPU's encoder.
inline constexpr std::string_view kSoftwareEncoderSetting = "libopenh264";

// "default_paths": the inbox, downloads and logs folders that the settings dialog shows when a
// folder is left empty. `current` returns a copy of the record in force, from any thread.
// "video_encoders": the encoder setting's choices, from `encoders` (blocking: it may open each
// hardware encoder once), so the dialog offers what this build really tries.
void register_settings_commands(command::Dispatcher& dispatcher, std::function<Settings()> current,
                                std::function<std::vector<EncoderChoice>()> encoders);

// The "video_encoders" answer: {"encoders": [{"name", "setting", "software", "absent"?}...]},
// where "setting" is the value the `encoder` setting takes for that choice.
std::string write_encoder_choices(const std::vector<EncoderChoice>& choices);

} // namespace kt_desktop::settings
