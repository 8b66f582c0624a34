#pragma once
// Small pure functions that the host and guest tasks and the join command share.

#include "kt_desktop/api/records.hpp"
#include "kt_desktop/session_state/notice.hpp"
#include "kt_desktop/session_state/stats.hpp"
#include "kt_proto/control.hpp"
#include "kt_transport/config.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::settings {
struct Settings;
}

namespace kt_desktop::host {

// What a user typed or a "kestrune://join/" link carried, as a session code: six letters and
// digits become "ABC-123"; any other count is returned as found, without a hyphen.
std::string parse_join_link(std::string_view text);

// The notice a guest sees for the reason its session ended: keyed for the reasons the interface
// translates, the reason itself otherwise.
session::Notice end_reason_notice(std::string_view reason);

// The peer transport's configuration from the server's ICE list: its STUN servers (the built-in
// ones when it has none), its relay, and the loopback candidate when KT_LOOPBACK is set.
kt_transport::TransportConfig transport_config_from_ice(const api::IceServers& ice);

// A link's statistics as both views show them, from the figures the guest reports: the link is
// relayed when either end says so. The parts only one side fills are left empty.
session::SessionStats stats_from_report(const kt_proto::cm::ReceiverReport& report, bool relayed);

// The midiPort setting: no choice for "" and "auto", the empty name for "off", else the name.
std::optional<std::string> port_setting_choice(const settings::Settings& settings);

} // namespace kt_desktop::host
