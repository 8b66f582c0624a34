#pragma once
// The host engine's configuration, taken from the settings when the session starts.

#include "kt_desktop/api/records.hpp"
#include "kt_session/host/config.hpp"

#include <optional>
#include <string>

namespace kt_desktop::settings {
struct Settings;
}

namespace kt_desktop::host {

inline constexpr std::uint32_t kMinFps = 24;
inline constexpr std::uint32_t kMaxFps = 120;

kt_session::host::HostConfig build_host_config(const settings::Settings& settings,
                                               const api::IceServers& ice, std::string host_name,
                                               std::optional<kt_session::host::DawDescription> daw);

} // namespace kt_desktop::host
