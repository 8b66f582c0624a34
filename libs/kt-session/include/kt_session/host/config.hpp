#pragma once
// What the shell hands the host session engine when it starts a session: its settings turned
// into one record, moved into the "kt-host-session" thread. Plain data; no allocation beyond
// its texts.

#include "kt_core/channel.hpp"
#include "kt_transport/config.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kt_session::host {

using kt_core::Duration;
using kt_core::Instant;

// A guest's four rights, in the order of `SetPermissions`' bytes from the lowest.
struct GuestRights {
    bool control = false;
    bool files = false;
    bool midi = false;
    bool download = false;

    // Any non-zero byte grants its right.
    static GuestRights from_u32(std::uint32_t packed);
    bool operator==(const GuestRights&) const = default;
};

// The shell's detection of the running DAW, as the welcome carries it.
struct DawDescription {
    std::string name;
    bool link = false;
    bool flag = false;
    std::uint8_t kind = 0;
};

struct HostConfig {
    std::optional<std::uint64_t> max_bitrate;
    kt_transport::TransportConfig transport;
    std::string host_name;
    std::filesystem::path inbox_dir;
    std::vector<std::string> disabled_file_groups;
    std::uint64_t max_file_bytes = 0;
    std::optional<DawDescription> daw;
    std::optional<std::string> midi_port;
    std::optional<std::string> encoder;
    Duration override_grace = std::chrono::milliseconds(1200);
    Duration min_control_hold = std::chrono::seconds(1);
    Duration rejoin_window = std::chrono::seconds(30);
    std::uint64_t midi_delay_us = 0;
    GuestRights default_rights;
    std::uint32_t display_index = 0;
    std::uint32_t fps = 60;
    bool allow_loopback = false;
    bool record_input = false;
    bool allow_direct_drop = false;
    bool allow_downscale = true;
    bool force_420 = false;
    bool guest_cursors = false;
    bool daw_only = false;
    bool allow_lossless = false;
    std::uint8_t quality = 0;        // 0 auto, 1 studio, 2 eco
    std::uint8_t control_policy = 0; // 0 free, 1 ask, 2 ask with auto-grant
    std::uint8_t inbox_layout = 0;
};

} // namespace kt_session::host
