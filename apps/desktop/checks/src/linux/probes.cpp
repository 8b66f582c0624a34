/*
 * Answers the system check's questions from the real machine. system_probes bundles one callable
 * per question, and each looks at the machine when it is called, so one bundle can serve repeated
 * checks and follow changes between them. The helpers that pick a DAW from names and list the
 * plug-in paths touch neither processes nor disk, which lets tests drive them with plain input.
 */
#include "kt_desktop/checks/probes.hpp"

#include "kt_audio/audio_output.hpp"
#include "kt_daw/process.hpp"
#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/layout.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "kt_link_shm/section.hpp"
#include "kt_video/capture.hpp"
#include "kt_video/display.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

namespace kt_desktop::checks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVst3Bundle = "Kestrune Vido.vst3";
constexpr std::string_view kClapFile = "Kestrune Vido.clap";

bool link_alive() {
    auto ring = kt_link_shm::LinkRing::open(kt_link_shm::kLinkSectionName);
    // A section that cannot be opened counts as not alive, not as an error.
    if (!ring) {
        return false;
    }
    // An open section is not enough: its status must also count as live at the current time.
    return kt_link_shm::read_status(*ring).live(kt_link_shm::now_ns());
}

// Opens a real capture of a 256 by 256 area of display 0, reads what was obtained and lets the
// pipeline go on return. An opening failure becomes the error's display text, which ends up in the
// encoder row.
std::expected<std::string, std::string> encoder_probe() {
    kt_video::EncoderSettings settings;
    settings.display = 0;
    settings.capture_rect = kt_video::CaptureBox{0, 0, 256, 256};
    settings.fps = 60;
    settings.bitrate = 20'000'000;
    settings.want_444 = true;
    settings.want_avc444 = false;
    settings.idle_refresh_ms = 200;
    auto pipeline =
        kt_video::open_capture_pipeline(settings, std::chrono::seconds(5), [] { return false; });
    if (!pipeline) {
        return std::unexpected(pipeline.error().display());
    }
    // 4:4:4 is requested above, but the text reports what the pipeline really has, so "hevc_vaapi
    // (Hevc 4:2:0)" is a normal result. The encoder name must stay in the text: the row's status
    // is decided by searching for it.
    return fmt::format("{} ({} {})", pipeline->encoder_name(),
                       pipeline->codec_is_hevc() ? "Hevc" : "H264",
                       pipeline->native_444() ? "4:4:4" : "4:2:0");
}

} // namespace

std::optional<std::string> daw_from_processes(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (auto daw = kt_daw::known_daw_from_exe(name)) {
            return std::string(daw->name);
        }
    }
    return std::nullopt;
}

std::vector<fs::path> link_plugin_candidates(const char* home) {
    std::vector<fs::path> list;
    // The null test has to come before the dereference. An empty string fails the second test,
    // since its first character is the terminator.
    if (home != nullptr && *home == '/') {
        list.push_back(fs::path(home) / ".vst3" / kVst3Bundle);
        list.push_back(fs::path(home) / ".clap" / kClapFile);
    }
    list.push_back(fs::path("/usr/lib/vst3") / kVst3Bundle);
    list.push_back(fs::path("/usr/lib/clap") / kClapFile);
    return list;
}

std::vector<std::string> machine_process_names() {
    std::vector<std::string> names;
    for (const kt_daw::ProcessEntry& p : kt_daw::snapshot_processes()) {
        names.push_back(p.exe_name);
    }
    return names;
}

SystemProbes system_probes(std::function<std::vector<std::string>()> process_names) {
    SystemProbes probes;
    // The source is called on every check, so a DAW started after the probes were built is still
    // found.
    probes.running_daw = [process_names = std::move(process_names)] {
        return daw_from_processes(process_names());
    };
    probes.link_alive = link_alive;
    probes.installed_link_plugin = []() -> std::optional<fs::path> {
        for (const fs::path& candidate : link_plugin_candidates(std::getenv("HOME"))) {
            std::error_code error;
            // The overload with an error code returns false on failure instead of throwing, so an
            // unreadable folder only moves the search to the next candidate.
            if (fs::exists(candidate, error)) {
                return candidate;
            }
        }
        return std::nullopt;
    };
    probes.encoder_probe = encoder_probe;
    probes.output_devices = [] {
        std::vector<std::string> names;
        for (const kt_audio::OutputDeviceEntry& d : kt_audio::list_output_devices()) {
            names.push_back(d.name);
        }
        return names;
    };
    probes.displays = [] {
        std::vector<DisplayEntry> entries;
        for (const kt_video::DisplayEntry& d : kt_video::list_displays()) {
            // The unqualified type is the session's row, not the kt_video one being read; the
            // three empty initializers are the fields the check leaves unset.
            entries.push_back(
                DisplayEntry{d.index, d.name, d.width, d.height, d.primary, {}, {}, {}});
        }
        return entries;
    };
    return probes;
}

} // namespace kt_desktop::checks
