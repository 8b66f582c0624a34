#pragma once
// The network check: whether the account server answers, whether a STUN server sees this
// machine over UDP, and whether the relay the server hands out allocates. Three rows of the
// system check's kind. Blocking (bounded by the requests' own time limits); no state between
// calls; any thread but the event loop's.

#include "kt_desktop/api/records.hpp"
#include "kt_desktop/checks/check.hpp"
#include "kt_desktop/command/command_error.hpp"
#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/settings/record.hpp"
#include "kt_transport/config.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kt_desktop::netcheck {

struct Passed {};
struct Failed {
    std::string reason; // kept for the log, never shown
    // The test saw why it failed, and it is not UDP being dropped on the way: no STUN address
    // resolved, a STUN host answered that nothing listens on the port, or the relay answered
    // over UDP with a refusal. Only a failure without such a sign may blame the firewall.
    bool firewall_cleared = false;
};
struct NotTested {
    session::Notice why;
};
using ProbeOutcome = std::variant<Passed, Failed, NotTested>;

using PortRange = std::optional<std::pair<std::uint16_t, std::uint16_t>>;
// What the relay test gets: the relay to allocate on, or why there is none.
using RelayInput = std::variant<kt_transport::RelayConfig, session::Notice>;

struct NetCheckResults {
    // The time to the server's answer when it answered with a success status.
    std::optional<std::chrono::nanoseconds> server;
    ProbeOutcome stun;
    ProbeOutcome turn;
    bool force_relay = false;
};

// A keyed notice "backend.net.{name}".
session::Notice net_notice(std::string_view name, std::string text);

// The range only when the minimum is at least 1024 and the maximum not below it.
PortRange port_range(const settings::Settings& settings);

// Silence from every STUN address is a Failed that blames nothing; a failure whose cause is
// seen (no address, an ICMP port-unreachable from a STUN host) clears the firewall.
ProbeOutcome stun_test(const std::vector<std::string>& servers, PortRange range);
ProbeOutcome turn_test(const RelayInput& relay, PortRange range);

std::vector<checks::Check> network_rows(const NetCheckResults& results);

struct NetServices {
    std::function<settings::Settings()> settings;
    // Whether the server's health path answers with a success status.
    std::function<std::expected<bool, command::CommandError>()> health;
    std::function<bool()> signed_in;
    std::function<std::expected<api::IceServers, command::CommandError>()> ice_servers;
    // Tested when the server's own list is not available.
    std::vector<std::string> default_stun = kt_transport::TransportConfig::defaults().stun_servers;
};

// The whole check: the server, then the STUN and TURN tests side by side.
std::vector<checks::Check> network_check(const NetServices& services);

void register_netcheck_commands(command::Dispatcher& dispatcher,
                                std::shared_ptr<const NetServices> services);

} // namespace kt_desktop::netcheck
