// The DAW's share of a real session: a guest engine sends a file over a real peer connection into
// the host engine's inbox, then has it inserted by a DAW script on the real bridge and dropped,
// through the XDND source, onto a window of a private X server that takes file drops.

#include "fakes.hpp"
#include "kt_daw/dnd.hpp"
#include "kt_session/guest/session.hpp"
#include "kt_test_support/daw_script.hpp"
#include "kt_test_support/event_pump.hpp"
#include "kt_test_support/temp_dir.hpp"
#include "kt_test_support/xdnd_target.hpp"
#include "kt_test_support/xvfb.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <thread>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace he = host_event;
namespace gs = kt_session::guest;
namespace ge = kt_session::guest::guest_event;
namespace fe = kt_files::file_event;
using kt_test_support::DawScript;

// Bounds a hang only: on a busy machine under a sanitizer a session takes seconds to connect.
constexpr auto kPatience = 60s;
// The drag source and the host cursor open the X server that DISPLAY names.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& name) {
        if (const char* old = std::getenv("DISPLAY")) {
            old_ = old;
        }
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~DisplayVariable() {
        if (old_) {
            setenv("DISPLAY", old_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }
    DisplayVariable(const DisplayVariable&) = delete;
    DisplayVariable& operator=(const DisplayVariable&) = delete;

private:
    std::optional<std::string> old_;
};

// A point of the fakes' first display (1920 × 1080 at the origin) as a guest names it.
std::uint16_t normalised(int pixel, int size) {
    return static_cast<std::uint16_t>((pixel * 65535 + (size - 1) / 2) / (size - 1));
}

template <typename T>
std::vector<T> file_events(kt_test_support::EventPump<gs::GuestEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events.seen()) {
        if (const auto* f = std::get_if<ge::FileSend>(&e)) {
            if (const auto* v = std::get_if<T>(&f->event)) {
                out.push_back(*v);
            }
        }
    }
    return out;
}

TEST(HostDawEngine, AReceivedFileGoesIntoTheDawByTheScriptAndByADrop) {
    kt_test_support::XvfbServer screen(1920, 1080);
    if (!screen.running()) {
        GTEST_SKIP() << "no Xvfb";
    }
    DisplayVariable display(screen.name());
    // The target lies at 400..720 × 300..540; the guest drops at (560, 420), inside it.
    kt_test_support::XdndTarget box(
        screen.name(), {.x = 400, .y = 300, .width = 320, .height = 240, .managed = false});
    ASSERT_TRUE(box.ready());

    kt_test_support::TempDir inbox("kt-daw-engine-inbox");
    kt_test_support::TempDir sent("kt-daw-engine-sent");
    const auto file = sent.path() / "kick.wav";
    std::ofstream(file, std::ios::binary) << std::string(100'000, 'k');

    auto config = Fixture::defaults();
    config.transport.loopback_only = true;
    config.transport.ipv6 = false;
    config.transport.stun_servers.clear();
    config.inbox_dir = inbox.path();
    config.max_file_bytes = 1'000'000;
    config.allow_direct_drop = true;

    Fixture fakes;
    auto services = fakes.services();
    services.transport = real_transport_factory();
    services.tick = nullptr; // the real 4 ms tick
    services.files = inbox_file_service(config);
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    services.daw_bridge = [port]() -> std::expected<kt_daw::DawAdapter, std::string> {
        auto bridge = kt_daw::DawAdapter::start(0);
        if (!bridge) {
            return std::unexpected(bridge.error().display());
        }
        port->store(bridge->port());
        return std::move(*bridge);
    };
    // The target's two acceptances end the drag; the limit only bounds a hang.
    services.start_drag = [](const std::vector<std::filesystem::path>& paths, std::int32_t x,
                             std::int32_t y) {
        return kt_daw::dnd::start_drag_within(paths, x, y, kPatience);
    };

    // The pumps go after the engines, whose ends close the channels they wait on.
    std::optional<kt_test_support::EventPump<HostEvent>> pump;
    std::optional<kt_test_support::EventPump<gs::GuestEvent>> guest_events;
    auto host = start_host_session(config, std::move(services));
    ASSERT_TRUE(host) << host.error();
    pump.emplace(host->events(), kPatience);

    // The bridge starts on the session's thread, after the caller got its handle.
    const auto deadline = kt_core::Clock::now() + kPatience;
    while (port->load() == 0 && kt_core::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(port->load(), 0) << "no bridge";
    DawScript script(port->load());
    script.line(R"({"type":"hello","daw":"live","version":"12.1","caps":{"insert_file":true}})");
    ASSERT_TRUE(
        pump->wait_for<he::AdapterState>([](const he::AdapterState& a) { return a.caps[5] == 1; }));

    auto added = host->add_guest();
    ASSERT_TRUE(added) << added.error();
    gs::GuestConfig guest_config;
    guest_config.name = "Nadia";
    guest_config.open_window = false;
    guest_config.transport.loopback_only = true;
    guest_config.transport.ipv6 = false;
    guest_config.transport.stun_servers.clear();
    auto started = gs::start_guest_session(std::move(guest_config), added->second);
    ASSERT_TRUE(started) << started.error();
    auto guest = std::move(started->handle);
    guest_events.emplace(guest.events(), kPatience);
    host->accept_answer(added->first, std::move(started->answer));
    ASSERT_TRUE(pump->wait_for<he::GuestHello>(
        [&](const he::GuestHello& h) { return h.guest == added->first; }));

    // Sent with a drop point: once complete, the guest asks the host to drop it there.
    guest.send_files({file}, gs::DropInfo{1, normalised(560, 1920), normalised(420, 1080)});
    const auto received = pump->wait_for<he::FileReceived>(
        [&](const he::FileReceived& r) { return r.guest == added->first; });
    ASSERT_TRUE(received);
    EXPECT_EQ(std::filesystem::path(received->path), inbox.path() / "Nadia" / "kick.wav");
    const auto dropped = pump->wait_for<he::DropOutcome>(
        [&](const he::DropOutcome& d) { return d.guest == added->first; });
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, (he::DropOutcome{1, added->first, "kick.wav"}));
    EXPECT_EQ(box.dropped(kPatience),
              std::vector<std::string>{"file://" + received->path + "\r\n"});

    // The same file, asked of the script by its transfer.
    ASSERT_TRUE(guest_events->wait_for<ge::FileSend>(
        [](const ge::FileSend& f) { return std::holds_alternative<fe::Done>(f.event); }));
    const auto done = file_events<fe::Done>(*guest_events);
    ASSERT_EQ(done.size(), 1U);
    guest.insert_file(done[0].id);
    EXPECT_EQ(script.next_line(), R"({"cmd":"insert_file","path":")" + received->path + R"("})");
}

} // namespace
} // namespace kt_session::host::test
