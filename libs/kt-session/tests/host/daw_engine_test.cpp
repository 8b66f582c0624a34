// The DAW's share of a real session: a guest engine sends a file over a real peer connection into
// the host engine's inbox, then has it inserted by a DAW script on the real bridge and dropped,
// through the XDND source, onto a window of a private X server that takes file drops.

#include "daw_script.hpp"
#include "fakes.hpp"
#include "kt_daw/dnd.hpp"
#include "kt_session/guest/session.hpp"
#include "kt_test_support/event_pump.hpp"
#include "kt_test_support/temp_dir.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atomic>
#include <condition_variable>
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

// Bounds a hang only: on a busy machine under a sanitizer a session takes seconds to connect.
constexpr auto kPatience = 60s;

// A top-level window that takes file drops as toolkits do, on a connection and thread of its
// own: it accepts every position, fetches "text/uri-list" when the file is dropped, and keeps
// every list it got.
class DropBox {
public:
    DropBox(const std::string& display, int x, int y, unsigned width, unsigned height)
        : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) {
            return;
        }
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        window_ =
            XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, width, height, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
        const long version = 5;
        XChangeProperty(dpy_, window_, atom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&version), 1);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~DropBox() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }
    DropBox(const DropBox&) = delete;
    DropBox& operator=(const DropBox&) = delete;

    bool ready() const { return thread_.joinable(); }
    // The lists dropped so far, waiting for the first one within the patience.
    std::vector<std::string> dropped() {
        std::unique_lock lock(mutex_);
        got_.wait_for(lock, kPatience, [&] { return !lists_.empty(); });
        return lists_;
    }

private:
    Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

    void serve() {
        while (!stop_) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            // Wakes for the stop flag; no outcome rests on this interval.
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            (void)poll(&p, 1, 20);
        }
    }

    void tell(Window source, const char* type, long l1, long l4) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = source;
        ev.xclient.message_type = atom(type);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(window_);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[4] = l4;
        XSendEvent(dpy_, source, False, NoEventMask, &ev);
        XFlush(dpy_);
    }

    void handle(const XEvent& ev) {
        const long copy = static_cast<long>(atom("XdndActionCopy"));
        if (ev.type == SelectionNotify) {
            std::string list;
            if (ev.xselection.property != None) {
                Atom type = None;
                int format = 0;
                unsigned long n = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(dpy_, window_, ev.xselection.property, 0, 65536, True,
                                   AnyPropertyType, &type, &format, &n, &after, &data);
                if (data != nullptr) {
                    list.assign(reinterpret_cast<const char*>(data), n);
                    XFree(data);
                }
            }
            tell(source_, "XdndFinished", 1, copy);
            std::lock_guard lock(mutex_);
            lists_.push_back(std::move(list));
            got_.notify_all();
            return;
        }
        if (ev.type != ClientMessage) {
            return;
        }
        const auto source = static_cast<Window>(ev.xclient.data.l[0]);
        if (ev.xclient.message_type == atom("XdndPosition")) {
            // Accepted, and a position wanted for every move.
            tell(source, "XdndStatus", 1 | 2, copy);
        } else if (ev.xclient.message_type == atom("XdndDrop")) {
            source_ = source;
            XConvertSelection(dpy_, atom("XdndSelection"), atom("text/uri-list"),
                              atom("KT_DROPPED"), window_, ev.xclient.data.l[2]);
            XFlush(dpy_);
        }
    }

    Display* dpy_;
    Window window_ = None;
    Window source_ = None;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable got_;
    std::vector<std::string> lists_;
    std::thread thread_;
};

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
    DropBox box(screen.name(), 400, 300, 320, 240);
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
    services.neighbours = with_host_files(std::move(services.neighbours), config);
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
    EXPECT_EQ(box.dropped(), std::vector<std::string>{"file://" + received->path + "\r\n"});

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
