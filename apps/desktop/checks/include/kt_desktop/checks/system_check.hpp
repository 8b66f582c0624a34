#pragma once
// What the system check reports, as the diagnostics report writes it: one row per checked
// facility, the audio outputs, the displays and the running DAW. Plain values; any thread.

#include "kt_desktop/session_state/notice.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kt_desktop::report {

struct Check {
    std::string id;
    std::string label;
    std::string status; // "ok", "warn" or "error"
    std::string detail;
    session::Notice detail_text = session::Notice::plain("");
};

struct DisplayEntry {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::optional<bool> has_daw;
};

struct SystemCheck {
    std::vector<Check> checks;
    std::optional<std::string> daw;
    std::vector<std::string> audio_outputs;
    std::vector<DisplayEntry> displays;
};

} // namespace kt_desktop::report
