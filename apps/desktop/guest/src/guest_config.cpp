/*
 * Turns the saved settings, the current session state and the ICE servers into the configuration
 * the guest engine starts with, when the first offer arrives.
 */
#include "kt_desktop/guest/guest_task.hpp"
#include "kt_desktop/host/helpers.hpp"

#include <algorithm>

namespace kt_desktop::guest {

kt_session::guest::GuestConfig build_guest_config(const settings::Settings& s,
                                                  const session::GuestSessionState& state,
                                                  const api::IceServers& ice,
                                                  std::string display_name, std::string version) {
    kt_session::guest::GuestConfig c;
    c.name = std::move(display_name);
    c.version = std::move(version);
    c.transport = host::transport_config_from_ice(ice);
    c.transport.force_relay = s.force_relay;
    // As on the host: a privileged or reversed range leaves the choice to the transport.
    if (s.udp_port_min >= 1024 && s.udp_port_max >= s.udp_port_min) {
        // Equal bounds pass the check and give a range of one port; a minimum of 80 leaves the
        // range unset.
        c.transport.udp_port_range = std::pair{s.udp_port_min, s.udp_port_max};
    }
    c.audio_output = s.audio_device;
    c.buffer_mode = static_cast<std::uint8_t>(session::buffer_mode_from_setting(s.buffer_mode));
    c.window.title = "Kestrune — " + state.host_name.value_or("");
    // A word other than "strong" or "off" gives the middle level, 1.
    c.window.sharpening = s.sharpening == "strong" ? 2 : (s.sharpening == "off" ? 0 : 1);
    c.midi_input = s.midi_input;
    // Muting wins over the stored volume, and a stored 1.5 is cut to 1.
    c.volume = s.muted ? 0.0F : std::clamp(s.volume, 0.0F, 1.0F);
    c.hearing_protection = s.hearing_protection;
    c.exclusive_output = s.audio_exclusive;
    // These three follow the view, which commands may have changed since the join started.
    c.per_display_windows = state.display_mode == session::DisplayMode::windows;
    // Compared against the one exception, as on_command does with its words, so a choice made
    // while waiting for the host still counts.
    c.studio_audio = state.audio_quality != session::AudioQuality::standard;
    c.stable_midi_timing = state.midi_timing != session::MidiTimingMode::tight;
    return c;
}

} // namespace kt_desktop::guest
