/*
 * Builds the engine's configuration from the settings, converting units and limiting values on the
 * way. A setting that means "no choice" or cannot be used is not assigned, so the configuration's
 * own default stands; this covers a zero bitrate, a bad port range, the "auto" encoder and an
 * unknown inbox layout.
 */
#include "kt_desktop/host/host_config.hpp"

#include "kt_desktop/host/helpers.hpp"
#include "kt_desktop/settings/record.hpp"

#include <algorithm>

namespace kt_desktop::host {

kt_session::host::HostConfig
build_host_config(const settings::Settings& s, const api::IceServers& ice, std::string host_name,
                  std::optional<kt_session::host::DawDescription> daw) {
    kt_session::host::HostConfig c;
    // 8 becomes 8,000,000. The value is widened first, since 5000 would already overflow 32 bits.
    if (s.max_bitrate_mbps != 0) {
        c.max_bitrate = std::uint64_t{s.max_bitrate_mbps} * 1'000'000;
    }
    c.transport = transport_config_from_ice(ice);
    // Must follow the assignment above, which replaces the whole transport part.
    c.transport.force_relay = s.force_relay;
    // Ports below 1024 need privileges, and a reversed range is a typing slip: both leave the
    // choice to the transport rather than fail the session.
    if (s.udp_port_min >= 1024 && s.udp_port_max >= s.udp_port_min) {
        c.transport.udp_port_range = std::pair{s.udp_port_min, s.udp_port_max};
    }
    c.host_name = std::move(host_name);
    c.inbox_dir = settings::default_inbox_dir(s);
    c.disabled_file_groups = s.disabled_file_groups;
    // Binary megabytes: 100 becomes 104,857,600 bytes.
    c.max_file_bytes = std::uint64_t{s.max_file_mb} * 1'048'576;
    c.daw = std::move(daw);
    c.midi_port = port_setting_choice(s);
    if (s.encoder != "auto") {
        c.encoder = s.encoder;
    }
    c.override_grace = std::chrono::milliseconds(s.override_grace_ms);
    c.min_control_hold = std::chrono::seconds(1);
    c.rejoin_window = std::chrono::seconds(30);
    c.midi_delay_us = std::uint64_t{s.midi_delay_ms} * 1000;
    c.default_rights = {s.default_can_control, s.default_can_send_files, s.default_can_send_midi,
                        s.default_can_download};
    c.display_index = s.display_index;
    // A setting of 10 becomes 24, and 240 becomes 120.
    c.fps = std::clamp(s.fps, kMinFps, kMaxFps);
    c.allow_loopback = s.allow_loopback;
    c.record_input = false;
    c.allow_direct_drop = s.allow_direct_drop;
    c.allow_downscale = true;
    c.force_420 = s.force420;
    c.guest_cursors = s.guest_cursors;
    c.daw_only = s.daw_only;
    c.allow_lossless = s.allow_lossless;
    c.quality = settings::audio_quality_level(s);
    // Without asking, the policy is 0 whatever auto_grant says; with asking it is 2 when grants
    // are automatic, else 1.
    c.control_policy = !s.ask_control ? 0 : (s.auto_grant ? 2 : 1);
    if (s.inbox_layout == "date") {
        c.inbox_layout = 1;
    } else if (s.inbox_layout == "session") {
        c.inbox_layout = 2;
    }
    return c;
}

} // namespace kt_desktop::host
