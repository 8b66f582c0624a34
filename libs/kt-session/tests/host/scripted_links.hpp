#pragma once
// The host engine with scripted guests in processes of their own, over loopback: the guests'
// start-up, the host's events as the shell would pump them, and the test fixture.

#include "fakes.hpp"
#include "kt_test_support/child.hpp"

#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;
namespace he = host_event;

std::string to_hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

HostConfig loopback_config() {
    auto c = Fixture::defaults();
    c.transport.loopback_only = true;
    c.transport.stun_servers.clear();
    c.control_policy = 1;
    return c;
}

// The host's events, collected on a thread of their own as the shell's pump would.
class EventPump {
public:
    explicit EventPump(kt_core::Receiver<HostEvent> events)
        : thread_([this, events = std::move(events)] {
              while (auto e = events.recv()) {
                  std::lock_guard lock(mutex_);
                  seen_.push_back(std::move(*e));
              }
          }) {}
    ~EventPump() { thread_.join(); } // ends when the session closes its channel

    template <typename T>
    std::optional<T> wait_for(std::function<bool(const T&)> match, Duration limit = 10s) {
        const Instant deadline = kt_core::Clock::now() + limit;
        while (kt_core::Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& e : seen_) {
                    if (const auto* v = std::get_if<T>(&e); v && match(*v)) {
                        return *v;
                    }
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    std::size_t count_lane_messages() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(seen_.begin(), seen_.end(), [](const auto& e) {
                return std::holds_alternative<he::LaneMessage>(e);
            }));
    }

private:
    std::mutex mutex_;
    std::vector<HostEvent> seen_;
    std::thread thread_;
};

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

// Admits a guest and starts its scripted peer until its hello is accepted.
Scripted join(HostHandle& host, EventPump& pump, const std::string& name) {
    auto added = host.add_guest();
    EXPECT_TRUE(added);
    kt_test_support::ChildOptions options;
    options.argv = {KT_SCRIPTED_GUEST, name};
    auto child = ChildProcess::spawn(std::move(options));
    EXPECT_TRUE(child) << (child ? "" : child.error());
    Scripted guest{std::move(*child), added->first, {}, {}};
    guest.child.write_line("offer " + to_hex(added->second));
    const auto answer = guest.expect("answer ", 30s);
    EXPECT_TRUE(answer);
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
