/*
 * Probes the account server, STUN and a TURN relay, and turns the outcomes into check rows. The
 * server goes first, because its answer and the sign-in state decide which STUN list is used and
 * whether there is a relay to test. The STUN and TURN probes then run on threads of their own,
 * each binding its own sockets from the same optional port range. The rows are built once both
 * have finished, since the STUN row reads the TURN outcome before it blames the firewall.
 */
#include "kt_desktop/netcheck/netcheck.hpp"

#include "kt_core/log.hpp"
#include "kt_transport/network.hpp"
#include "kt_transport/stun.hpp"
#include "kt_transport/turn.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>

namespace kt_desktop::netcheck {

using checks::Check;
using session::Notice;

namespace {

constexpr std::chrono::milliseconds kStunTimeLimit{1500};

// With a range set, every bind failure is reported as a full range; without one the socket's own
// error text is kept.
std::expected<std::shared_ptr<kt_transport::UdpSocket>, std::string> bind_socket(PortRange range) {
    auto socket = kt_transport::bind_udp_in_range(kt_webrtc::IpAddr::v4(0, 0, 0, 0), range);
    if (!socket) {
        return std::unexpected(range ? std::string("no free UDP port in range")
                                     : socket.error().display());
    }
    return *socket;
}

// After a silent binding check, whether a STUN host answers that nothing listens on its port.
// Linux keeps the ICMP errors of an unconnected UDP socket only when asked (IP_RECVERR), and a
// socket that keeps them fails its next send with the error, so the question is asked from a
// socket of its own rather than the check's: there one host's refusal would stop the requests
// to the next server.
constexpr std::chrono::milliseconds kIcmpWait{500};

// Only a port-unreachable sent by the STUN host itself counts: a firewall that rejects rather
// than drops answers the same ICMP from its own address.
bool port_unreachable_seen(const kt_transport::UdpSocket& socket) {
    // Each recvmsg takes one entry off the error queue. Entries that don't match are dropped and
    // the loop goes on until the queue is empty; one left behind would make the caller's poll
    // return at once again.
    for (;;) {
        std::array<std::uint8_t, 64> data{};
        // The CMSG macros read headers in place, so the buffer needs the alignment of a cmsghdr.
        alignas(cmsghdr) std::array<char, 256> control{};
        sockaddr_in destination{};
        iovec iov{data.data(), data.size()};
        msghdr msg{};
        // For the error queue the kernel fills in the address the failed datagram was sent to, not
        // a sender. It is compared below with the host that issued the ICMP error.
        msg.msg_name = &destination;
        msg.msg_namelen = sizeof destination;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        if (::recvmsg(socket.fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            return false;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            // The offender's address follows the sock_extended_err, so a shorter message is
            // skipped before the copies below read both.
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR ||
                c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
                continue;
            }
            sock_extended_err err{};
            sockaddr_in offender{};
            std::memcpy(&err, CMSG_DATA(c), sizeof err);
            std::memcpy(&offender, CMSG_DATA(c) + sizeof err, sizeof offender);
            if (err.ee_origin == SO_EE_ORIGIN_ICMP && err.ee_type == ICMP_DEST_UNREACH &&
                err.ee_code == ICMP_PORT_UNREACH && offender.sin_family == AF_INET &&
                offender.sin_addr.s_addr == destination.sin_addr.s_addr) {
                return true;
            }
        }
    }
}

// False means only that no refusal was seen: a failed bind or setsockopt ends here just as silence
// does, and stun_test then reports a plain missing answer.
bool stun_port_closed(std::span<const kt_transport::SocketAddr> targets, PortRange range) {
    auto socket = kt_transport::bind_udp_in_range(kt_webrtc::IpAddr::v4(0, 0, 0, 0), range);
    if (!socket) {
        return false;
    }
    const int fd = (*socket)->fd();
    const int on = 1;
    // Has to be set before the first send, or an early ICMP error would not be queued.
    if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
        return false;
    }
    // A bare Binding request, so that a STUN server that wakes up meanwhile sees nothing odd.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    const auto id = kt_transport::new_transaction_id();
    // The transaction id fills bytes 8 to 19, the last 12 of the 20-byte STUN header.
    std::copy(id.begin(), id.end(), request.begin() + 8);
    for (const auto& target : targets) {
        // The socket is bound to an IPv4 address and the queue reader understands only IPv4
        // errors. Send results are ignored: an earlier host's refusal may fail a later send, but
        // its error is still in the queue, and one is enough.
        if (target.family() == kt_webrtc::Family::V4) {
            (void)(*socket)->send_to(request, target);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kIcmpWait;
    for (;;) {
        if (port_unreachable_seen(**socket)) {
            return true;
        }
        // Rounded up, so 0.4 ms left still waits 1 ms instead of ending early. The deadline is
        // shared by all rounds, so unrelated errors cannot prolong the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // POLLERR is reported whatever the events asked for: it means the error queue has news.
        pollfd p{fd, 0, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
    }
}

// The probes send from IPv4 sockets, so a list that resolves to IPv6 alone counts as having no
// address.
bool any_ipv4(std::span<const kt_transport::SocketAddr> addresses) {
    return std::ranges::any_of(addresses, [](const kt_transport::SocketAddr& a) {
        return a.family() == kt_webrtc::Family::V4;
    });
}

// UDP reached the relay and came back, whatever the relay said.
bool relay_answered(const ProbeOutcome& turn) {
    if (std::holds_alternative<Passed>(turn)) {
        return true;
    }
    // A relay that was not tested proves nothing about UDP and gives false, like a failure without
    // a clearing sign.
    const auto* failed = std::get_if<Failed>(&turn);
    return failed != nullptr && failed->firewall_cleared;
}

// A test that fails as a whole (an exception escaping it) fails its row, not the check.
ProbeOutcome guarded(const std::function<ProbeOutcome()>& test) {
    // Both Failed values leave firewall_cleared false, so an exception is never taken as proof
    // that UDP passes.
    try {
        return test();
    } catch (const std::exception& e) {
        return Failed{fmt::format("task failed: {}", e.what())};
    } catch (...) {
        return Failed{"task failed"};
    }
}

// An empty time stands for both a failed request and an answer without a success status.
Check server_row(const NetCheckResults& r) {
    if (!r.server) {
        return Check::make(
            "server", "Server", "error",
            net_notice(
                "serverDown",
                "Unreachable. Check your connection or the server address in the settings."));
    }
    auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*r.server).count());
    // The cast truncates: 12.9 ms is shown as 12, and 0.4 ms would be 0, so it is raised to 1.
    ms = std::max<std::uint64_t>(ms, 1);
    Notice notice = net_notice("serverOk", fmt::format("Reachable \xC2\xB7 {} ms", ms));
    notice.param_count("ms", ms);
    return Check::make("server", "Server", "ok", std::move(notice));
}

// NotTested and Passed must return first, since std::get<Failed> throws on either. With a silent
// STUN server, a relay that passed gives the warning, while a relay that was not tested gives the
// error.
Check stun_row(const NetCheckResults& r) {
    if (const auto* skipped = std::get_if<NotTested>(&r.stun)) {
        return Check::make("stun", "Direct connection", "warn", skipped->why);
    }
    if (std::holds_alternative<Passed>(r.stun)) {
        return Check::make("stun", "Direct connection", "ok",
                           net_notice("stunOk", "Public address obtained (STUN)."));
    }
    // The relay test runs over UDP: a relay that answered proves UDP passes, so a silent STUN
    // server is the server's fault and the firewall must not be blamed for it.
    if (std::get<Failed>(r.stun).firewall_cleared || relay_answered(r.turn)) {
        return Check::make(
            "stun", "Direct connection", "warn",
            net_notice("stunNoServer", "No STUN server reachable. The firewall is not the cause."));
    }
    return Check::make("stun", "Direct connection", "error",
                       net_notice("stunBlocked", "UDP filtered. Allow Kestrune in the firewall."));
}

Check turn_row(const NetCheckResults& r) {
    if (const auto* skipped = std::get_if<NotTested>(&r.turn)) {
        return Check::make("turn", "Relay", "warn", skipped->why);
    }
    if (std::holds_alternative<Passed>(r.turn)) {
        return Check::make("turn", "Relay", "ok", net_notice("turnOk", "Available (TURN)."));
    }
    // With the relay forced there is no direct connection to fall back on, so the same failure is
    // an error here and a warning otherwise.
    if (r.force_relay) {
        return Check::make("turn", "Relay", "error",
                           net_notice("turnForced",
                                      "Unreachable. Turn off \"Always use the relay\" or check "
                                      "the firewall."));
    }
    return Check::make("turn", "Relay", "warn",
                       net_notice("turnDown", "Unreachable. Only direct connections will work."));
}

} // namespace

Notice net_notice(std::string_view name, std::string text) {
    return Notice::keyed(fmt::format("backend.net.{}", name), std::move(text));
}

PortRange port_range(const settings::Settings& settings) {
    // 50000 to 50000 is a valid range of one port; 500 to 600 and 50010 to 50000 both give no
    // range.
    if (settings.udp_port_min >= 1024 && settings.udp_port_max >= settings.udp_port_min) {
        return std::pair{settings.udp_port_min, settings.udp_port_max};
    }
    return std::nullopt;
}

// The failures differ in what they prove: no usable address and a closed port clear the firewall,
// while a failed bind and plain silence do not.
ProbeOutcome stun_test(const std::vector<std::string>& servers, PortRange range) {
    if (servers.empty()) {
        return NotTested{net_notice("noStun", "No STUN server configured.")};
    }
    // The resolution is cached, so the binding check below does not repeat the lookups.
    const auto targets = kt_transport::resolve_servers(servers);
    if (!any_ipv4(targets)) {
        return Failed{"no STUN address resolved", true};
    }
    auto socket = bind_socket(range);
    if (!socket) {
        return Failed{socket.error()};
    }
    if (kt_transport::stun_binding_check(**socket, servers, kStunTimeLimit)) {
        return Passed{};
    }
    if (stun_port_closed(targets, range)) {
        return Failed{"a STUN host has nothing on its port", true};
    }
    return Failed{"no STUN answer"};
}

ProbeOutcome turn_test(const RelayInput& relay, PortRange range) {
    if (const auto* why = std::get_if<Notice>(&relay)) {
        return NotTested{*why};
    }
    auto socket = bind_socket(range);
    if (!socket) {
        return Failed{socket.error()};
    }
    auto client = kt_transport::probe_turn(*socket, std::get<kt_transport::RelayConfig>(relay));
    if (!client) {
        using Kind = kt_transport::TurnError::Kind;
        // A refusal or a malformed reply still came back from the relay, so UDP passes; other
        // kinds leave the firewall in question.
        const Kind kind = client.error().kind;
        return Failed{client.error().display(), kind == Kind::Refused || kind == Kind::Malformed};
    }
    // Give the allocation back rather than let it run out on the server.
    client->release();
    // A TURN allocation belongs to the client's address and port, so the release goes out through
    // the socket that made it. The outcome is Passed whatever becomes of it.
    auto link = kt_transport::udp_relay_transport(*socket, client->server());
    kt_transport::send_output(*client, *link);
    return Passed{};
}

std::vector<Check> network_rows(const NetCheckResults& results) {
    return {server_row(results), stun_row(results), turn_row(results)};
}

std::vector<Check> network_check(const NetServices& services) {
    // Read once, so the port range and force_relay come from the same settings.
    const settings::Settings current = services.settings();
    const PortRange range = port_range(current);
    NetCheckResults results;
    results.force_relay = current.force_relay;

    const auto started = std::chrono::steady_clock::now();
    auto health = services.health();
    // An error and a false answer both leave the time empty, which also rules out the relay test
    // below.
    if (health && *health) {
        results.server = std::max(std::chrono::steady_clock::now() - started,
                                  std::chrono::steady_clock::duration::zero());
    }

    // These starting values hold when the server is down: STUN is still tested with the default
    // list, and the relay carries the reason it is skipped.
    std::vector<std::string> stun = services.default_stun;
    RelayInput relay = net_notice("skipServer", "Not tested: server unreachable.");
    if (results.server && !services.signed_in()) {
        relay = net_notice("skipLogin", "Not tested: sign-in required.");
    } else if (results.server) {
        auto ice = services.ice_servers();
        if (!ice) {
            Notice why =
                net_notice("skipError", fmt::format("Not tested: {}", ice.error().message));
            why.param("error", ice.error().message);
            relay = std::move(why);
        } else {
            // An empty list from the server keeps the defaults; taking it over would turn the STUN
            // test into NotTested.
            if (!ice->stun.empty()) {
                stun = ice->stun;
            }
            if (!ice->turn) {
                relay = net_notice("noTurn", "No relay provided by the server.");
            } else {
                relay = kt_transport::relay_config_from_urls(
                    ice->turn->server, ice->turn->urls, ice->turn->username, ice->turn->credential);
            }
        }
    }

    // The tasks use stun, relay and range by reference. Both are waited for before these locals go
    // away, as the destructor of a future from std::async blocks too.
    auto stun_task = std::async(std::launch::async,
                                [&] { return guarded([&] { return stun_test(stun, range); }); });
    auto turn_task = std::async(std::launch::async,
                                [&] { return guarded([&] { return turn_test(relay, range); }); });
    results.stun = stun_task.get();
    results.turn = turn_task.get();
    // The rows don't carry the reason, so it is logged here.
    for (const auto* outcome : {&results.stun, &results.turn}) {
        if (const auto* failed = std::get_if<Failed>(outcome)) {
            KT_LOG_DEBUG("kestrune_lib::netcheck", "probe failed: {}", failed->reason);
        }
    }
    return network_rows(results);
}

// The handler's shared pointer keeps the services alive as long as the handler exists. The check
// blocks, hence the async run mode.
void register_netcheck_commands(command::Dispatcher& dispatcher,
                                std::shared_ptr<const NetServices> services) {
    dispatcher.add("network_check", command::RunMode::async,
                   [services = std::move(services)](const command::CallContext&) {
                       return command::CommandResult(
                           command::Json{checks::checks_json(network_check(*services))});
                   });
}

} // namespace kt_desktop::netcheck
