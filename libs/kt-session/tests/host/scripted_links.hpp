#pragma once
// The host engine with scripted guests in processes of their own, over loopback: the guests'
// start-up, the host's events as the shell would pump them, and the test fixture.

#include "fakes.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/event_pump.hpp"
#include "kt_test_support/hex.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;
using kt_test_support::from_hex;
using kt_test_support::to_hex;
namespace he = host_event;

HostConfig loopback_config() {
    auto c = Fixture::defaults();
    c.transport.loopback_only = true;
    c.transport.stun_servers.clear();
    c.control_policy = 1;
    return c;
}

// The host's events as the shell's pump would collect them.
using EventPump = kt_test_support::EventPump<HostEvent>;

struct Scripted {
    ChildProcess child;
    std::uint32_t id = 0;
    std::vector<std::string> seen;

    // The earliest line with `prefix` not taken yet, read already or still to come.
    std::optional<std::string> expect(std::string_view prefix, Duration limit = 10s) {
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!taken.contains(i) && seen[i].starts_with(prefix)) {
                taken.insert(i);
                return seen[i];
            }
        }
        auto line =
            child.read_until([&](const std::string& l) { return l.starts_with(prefix); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit), &seen);
        if (line) {
            taken.insert(seen.size() - 1);
        }
        return line;
    }
    std::set<std::size_t> taken;
};

// Where a scripted peer runs: as it is, or placed (in a network namespace, with options).
using Placement = std::function<kt_test_support::ChildOptions(kt_test_support::ChildOptions)>;

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) {
        all += l.substr(0, 200);
        all += '\n';
    }
    return all;
}

// Admits a guest and starts its scripted peer until its hello is accepted.
Scripted join(HostHandle& host, EventPump& pump, const std::string& name,
              const Placement& place = {}) {
    auto added = host.add_guest();
    EXPECT_TRUE(added);
    kt_test_support::ChildOptions options;
    options.argv = {KT_SCRIPTED_GUEST, name};
    if (place) {
        options = place(std::move(options));
    }
    auto child = ChildProcess::spawn(std::move(options));
    EXPECT_TRUE(child) << (child ? "" : child.error());
    Scripted guest{std::move(*child), added->first, {}, {}};
    guest.child.write_line("offer " + to_hex(added->second));
    // The guest's answer comes after its process has started, and a sanitized process that loads
    // the video libraries takes its time on a machine whose every core is busy: the limit only
    // guards against a hang.
    const auto answer = guest.expect("answer ", 120s);
    EXPECT_TRUE(answer) << "no answer from " << name << "; it said:\n" << joined_lines(guest.seen);
    if (!answer) {
        return guest;
    }
    host.accept_answer(guest.id, from_hex(answer->substr(7)));
    EXPECT_TRUE(pump.wait_for<he::GuestHello>(
        [&](const he::GuestHello& h) { return h.guest == guest.id && h.name == name; }));
    return guest;
}

struct RealLinks : ::testing::Test {
    Fixture fakes;
    std::optional<HostHandle> host;
    std::optional<EventPump> pump;

    // With `real_video`, the displays are the X server's of DISPLAY, encoded by kt-video.
    void start(HostConfig config = loopback_config(), bool real_video = false) {
        auto services = fakes.services();
        services.transport = real_transport_factory();
        if (real_video) {
            services.displays.reset();
        }
        services.tick = nullptr; // the real 4 ms tick
        auto started = start_host_session(std::move(config), std::move(services));
        ASSERT_TRUE(started);
        host.emplace(std::move(*started));
        pump.emplace(host->events());
    }
    void TearDown() override {
        host.reset();
        pump.reset();
    }
};

} // namespace
} // namespace kt_session::host::test
