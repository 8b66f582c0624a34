/*
 * Turns the probes' answers into the four rows and the lists beside them, then into JSON. Each
 * probe is tested before its call, so an empty one reads as nothing found, or as an error for the
 * encoder. system_check_rows runs the probes one after another on the calling thread and keeps the
 * raw answers, from which the DAW and audio rows are derived. Fixed texts carry a message key,
 * while texts that come from a probe are plain.
 */
#include "kt_desktop/checks/system_check.hpp"

#include "kt_desktop/publish/lists.hpp"

#include <fmt/format.h>

namespace kt_desktop::checks {

using session::Notice;

namespace {

// Prefixes the name to form the key: "linkIdle" becomes "backend.check.linkIdle". The text travels
// along with it and also becomes the row's detail.
Notice check_notice(std::string_view name, std::string text) {
    return Notice::keyed(fmt::format("backend.check.{}", name), std::move(text));
}

// The three outcomes differ in text and key but share the status "ok", because sound can be
// captured without the plug-in.
Check link_row(const SystemProbes& probes) {
    // The bundle is looked for first, but a live plug-in decides: it may have been loaded from
    // a folder outside the candidates.
    const bool installed = probes.installed_link_plugin && probes.installed_link_plugin();
    if (probes.link_alive && probes.link_alive()) {
        return Check::make("link", "Kestrune Vido plugin", "ok",
                           check_notice("linkActive", "Active on the master: lossless audio."));
    }
    if (installed) {
        return Check::make(
            "link", "Kestrune Vido plugin", "ok",
            check_notice("linkIdle", "Installed, inactive: the DAW's sound is captured directly."));
    }
    return Check::make(
        "link", "Kestrune Vido plugin", "ok",
        check_notice("linkMissing", "Not required: the DAW's sound is captured directly."));
}

Check encoder_row(const SystemProbes& probes) {
    // A missing probe takes the same path as a failed one, with "no encoder" as its text.
    auto probe = probes.encoder_probe
                     ? probes.encoder_probe()
                     : std::expected<std::string, std::string>(std::unexpected("no encoder"));
    if (!probe) {
        return Check::make("encoder", "Video encoder", "error", Notice::plain(probe.error()));
    }
    // The software fallback works but costs the host's processor: libopenh264 where FFmpeg has
    // it, libx264 on the machines whose FFmpeg lacks it.
    const bool software =
        probe->find("openh264") != std::string::npos || probe->find("libx264") != std::string::npos;
    // "libx264 (H264 4:2:0)" gives "warn" and "hevc_vaapi (Hevc 4:2:0)" gives "ok"; the full probe
    // text is shown in both cases.
    return Check::make("encoder", "Video encoder", software ? "warn" : "ok", Notice::plain(*probe));
}

Check audio_row(std::size_t outputs) {
    if (outputs == 0) {
        return Check::make("audio", "Audio output", "error",
                           check_notice("noOutput", "No output device"));
    }
    Notice notice = check_notice("outputs", fmt::format("{} device(s)", outputs));
    // The number is in the text and also a parameter of its own: one output gives "1 device(s)"
    // and count "1".
    notice.param_count("count", outputs);
    return Check::make("audio", "Audio output", "ok", std::move(notice));
}

} // namespace

// Rows are appended in the order daw, link, encoder, audio, which is also their order in the JSON;
// tests pick rows by these positions.
SystemCheck system_check_rows(const SystemProbes& probes) {
    SystemCheck result;
    result.daw = probes.running_daw ? probes.running_daw() : std::nullopt;
    result.checks.push_back(
        result.daw
            ? Check::make("daw", "DAW detected", "ok", Notice::plain(*result.daw))
            : Check::make("daw", "DAW detected", "warn",
                          check_notice("dawMissing", "Open Bitwig, Ableton Live or FL Studio.")));
    result.checks.push_back(link_row(probes));
    result.checks.push_back(encoder_row(probes));
    // Stored before the audio row is made, so the row's count and the published list come from the
    // same query.
    result.audio_outputs =
        probes.output_devices ? probes.output_devices() : std::vector<std::string>{};
    result.checks.push_back(audio_row(result.audio_outputs.size()));
    result.displays = probes.displays ? probes.displays() : std::vector<DisplayEntry>{};
    return result;
}

std::string system_check_json(const SystemCheck& check) {
    std::string text;
    kt_json::Writer out(text);
    out.begin_object();
    out.key("checks");
    out.begin_array();
    for (const Check& row : check.checks) {
        write_check(out, row);
    }
    out.end_array();
    out.key("daw");
    if (check.daw) {
        out.string(*check.daw);
    } else {
        // The key is written even without a DAW, as null, so the object keeps the same members.
        out.null();
    }
    out.key("audioOutputs");
    out.begin_array();
    for (const std::string& name : check.audio_outputs) {
        out.string(name);
    }
    out.end_array();
    publish::write_system_displays_field(out, check.displays);
    out.end_object();
    return text;
}

} // namespace kt_desktop::checks
