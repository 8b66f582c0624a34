#pragma once
// The system check: whether a supported DAW runs, what the Vido plug-in does, whether a video
// encoder opens and which audio outputs exist, plus the displays. Blocking (the encoder probe
// takes up to 5 s); no state between calls; any thread but the event loop's.

#include "kt_desktop/checks/check.hpp"
#include "kt_desktop/session_state/guest_state.hpp"
#include "kt_json/value.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::checks {

// The session view's display entry; the check leaves x, y and has_daw unset.
using DisplayEntry = session::DisplayRow;

struct SystemCheck {
    std::vector<Check> checks; // daw, link, encoder, audio
    std::optional<std::string> daw;
    std::vector<std::string> audio_outputs;
    std::vector<DisplayEntry> displays;
};

// {"checks", "daw", "audioOutputs", "displays"} in that order.
std::string system_check_json(const SystemCheck& check);

// The machine as the check sees it; each member is one query, replaced by tests.
struct SystemProbes {
    // The display name of the running DAW, first in the process list.
    std::function<std::optional<std::string>()> running_daw;
    std::function<bool()> link_alive;
    std::function<std::optional<std::filesystem::path>()> installed_link_plugin;
    // "encoder (Codec 4:2:0)" of a probe pipeline that opened, or the error's text.
    std::function<std::expected<std::string, std::string>()> encoder_probe;
    std::function<std::vector<std::string>()> output_devices;
    std::function<std::vector<DisplayEntry>()> displays;
};

SystemCheck system_check_rows(const SystemProbes& probes);

} // namespace kt_desktop::checks
