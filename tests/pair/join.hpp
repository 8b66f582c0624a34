#pragma once
// The guest's side of admitting it on the pair's host program (host_main.cpp): the host is asked
// for a guest on its stdin, its offer starts the guest engine, and the guest's answer goes back.

#include "kt_session/guest/session.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/hex.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kt_pair {

// The host program's next line starting with `prefix`, skipping others.
inline std::optional<std::string> host_says(kt_test_support::ChildProcess& host,
                                            std::string_view prefix,
                                            std::chrono::milliseconds limit) {
    return host.read_until([&](const std::string& l) { return l.starts_with(prefix); }, limit);
}

// A guest engine joined to `host` over loopback (IPv4, no STUN server: this machine only).
inline std::expected<kt_session::guest::GuestHandle, std::string>
join_host(kt_test_support::ChildProcess& host, kt_session::guest::GuestConfig config,
          const kt_session::guest::GuestServices& services, std::chrono::milliseconds limit) {
    if (!host.write_line("guest")) {
        return std::unexpected("the host program is gone");
    }
    const auto offer = host_says(host, "offer ", limit);
    if (!offer) {
        return std::unexpected("no offer from the host");
    }
    const auto space = offer->find(' ', 6);
    config.transport.loopback_only = true;
    config.transport.ipv6 = false;
    config.transport.stun_servers.clear();
    auto started = kt_session::guest::start_guest_session(
        std::move(config), kt_test_support::from_hex(offer->substr(space + 1)), services);
    if (!started) {
        return std::unexpected(started.error());
    }
    if (!host.write_line("answer " + offer->substr(6, space - 6) + " " +
                         kt_test_support::to_hex(started->answer))) {
        return std::unexpected("the host program is gone");
    }
    return std::move(started->handle);
}

} // namespace kt_pair
