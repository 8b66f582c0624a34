// The second encoding tier on real links: the host engine in a network namespace streams a busy
// Xvfb display to two scripted guests, each in a namespace of its own behind a link of its own.
// A token-bucket cap on one guest's link brings its bandwidth estimate down: that guest moves to
// the second tier and keeps receiving pictures, while the other stays on the main tier.

#include "kt_test_support/netns.hpp"
#include "kt_test_support/xvfb.hpp"
#include "scripted_links.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace he = host_event;

// The second tier numbers its pictures from 2^31; a guest that asked for the display side data
// can tell which tier a picture came from.
constexpr std::uint32_t kWantsSideData = 4;

struct Pictures {
    unsigned units = 0;
    unsigned second = 0;
};

Pictures pictures(Scripted& g) {
    g.child.write_line("video?");
    Pictures p;
    const auto line = g.expect("video units ", 30s);
    unsigned long long decoded = 0;
    unsigned keys = 0, mux = 0, errors = 0, early = 0;
    if (!line || std::sscanf(line->c_str(),
                             "video units %u decoded %llu keys %u mux %u errors %u early %u "
                             "second %u",
                             &p.units, &decoded, &keys, &mux, &errors, &early, &p.second) != 7) {
        ADD_FAILURE() << "no video report";
    }
    return p;
}

// Waits until `done` holds for the guest's pictures; the deadline only bounds a hang.
Pictures wait_pictures(Scripted& g, const std::function<bool(const Pictures&)>& done,
                       Duration limit = 60s) {
    const Instant deadline = kt_core::Clock::now() + limit;
    Pictures p = pictures(g);
    while (!done(p) && kt_core::Clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        p = pictures(g);
    }
    return p;
}

// Keeps the display busy: a patch of noise redrawn about 30 times a second gives the encoder
// megabits a second to send, more than the capped link carries, so that its estimate finds the
// cap and the uncapped link's estimate stays well above it.
class Animator {
public:
    explicit Animator(const std::string& display) {
        thread_ = std::thread([this, display] { run(display); });
    }
    ~Animator() {
        stop_ = true;
        thread_.join();
    }
    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;

private:
    void run(const std::string& name) {
        Display* display = XOpenDisplay(name.c_str());
        if (display == nullptr) {
            return;
        }
        constexpr unsigned kWidth = 160;
        constexpr unsigned kHeight = 120;
        const Window root = DefaultRootWindow(display);
        const int screen = DefaultScreen(display);
        GC gc = XCreateGC(display, root, 0, nullptr);
        auto* pixels = static_cast<char*>(std::malloc(kWidth * kHeight * 4));
        XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                     pixels, kWidth, kHeight, 32, 0);
        std::minstd_rand random(7);
        while (!stop_) {
            for (unsigned i = 0; i < kWidth * kHeight; ++i) {
                XPutPixel(image, static_cast<int>(i % kWidth), static_cast<int>(i / kWidth),
                          random() & 0xffffff);
            }
            XPutImage(display, root, gc, image, 0, 0, 0, 0, kWidth, kHeight);
            XSync(display, False);
            std::this_thread::sleep_for(33ms);
        }
        XDestroyImage(image); // frees the pixels too
        XFreeGC(display, gc);
        XCloseDisplay(display);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A scripted guest in `ns`, gathering the namespace's own addresses.
Placement in_namespace(const kt_test_support::NetLab& lab, const std::string& ns) {
    return [&lab, ns](kt_test_support::ChildOptions options) {
        options.argv.emplace_back("--lan");
        return lab.in_namespace(ns, std::move(options));
    };
}

bool moved(EventPump& pump, std::uint32_t guest, std::uint8_t tier) {
    for (const auto& e : pump.seen()) {
        if (const auto* t = std::get_if<he::TierChanged>(&e);
            t != nullptr && t->guest == guest && t->tier == tier) {
            return true;
        }
    }
    return false;
}

TEST(SecondTier, ACappedGuestMovesToTheSecondTierAndKeepsReceiving) {
    auto lab = kt_test_support::NetLab::create();
    if (!lab) {
        GTEST_SKIP() << "no network namespaces here: " << lab.error();
    }
    auto host_ns = lab->add_namespace();
    auto fast_ns = lab->add_namespace();
    auto slow_ns = lab->add_namespace();
    ASSERT_TRUE(host_ns && fast_ns && slow_ns);
    auto fast_link = lab->connect(*host_ns, *fast_ns);
    auto slow_link = lab->connect(*host_ns, *slow_ns);
    ASSERT_TRUE(fast_link && slow_link);
    // 1.5 Mbit/s from the host to the slow guest (tbf: this kernel has no netem).
    auto tbf =
        lab->exec(*host_ns, {"tc", "qdisc", "replace", "dev", slow_link->a.device, "root", "tbf",
                             "rate", "1500kbit", "burst", "16kb", "latency", "100ms"});
    if (!tbf || !tbf->status.success()) {
        GTEST_SKIP() << "no tbf qdisc here";
    }

    kt_test_support::XvfbServer xvfb(320, 240);
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start (deps/test/session-video.apt lists it)";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    Animator animator(xvfb.name());

    Fixture fakes;
    auto config = loopback_config();
    config.transport.loopback_only = false; // the namespace's links, not its loopback
    config.transport.ipv6 = false;
    // A sanitizer build on a busy machine keeps up with 15 pictures a second.
    config.fps = 15;
    // The pump ends once the engine has gone (declared first, it goes last).
    std::optional<EventPump> pump;
    std::optional<HostHandle> host;
    // The engine's threads, and the sockets they open, start inside the host's namespace.
    ASSERT_TRUE(lab->run_in(*host_ns, [&] {
        auto services = fakes.services();
        services.transport = real_transport_factory();
        services.displays.reset(); // the X server's displays, encoded by kt-video
        services.tick = nullptr;
        auto started = start_host_session(std::move(config), std::move(services));
        if (started) {
            host.emplace(std::move(*started));
        }
    }));
    ASSERT_TRUE(host);
    pump.emplace(host->events());

    auto fast = join(*host, *pump, "Fast", in_namespace(*lab, *fast_ns));
    auto slow = join(*host, *pump, "Slow", in_namespace(*lab, *slow_ns));
    for (auto* g : {&fast, &slow}) {
        g->child.write_line("features " + std::to_string(kWantsSideData));
        ASSERT_TRUE(g->expect("video first key", 30s));
    }

    // Five seconds far below the other guest's share of its link, once the estimates show it.
    const auto down = pump->wait_for<he::TierChanged>(
        [&](const he::TierChanged& t) { return t.guest == slow.id && t.tier == 1; }, 120s);
    ASSERT_TRUE(down) << "the capped guest never moved to the second tier";
    EXPECT_EQ(down->display, 0U);

    // Its pictures keep coming, now from the second tier.
    const Pictures at_move = pictures(slow);
    const Pictures later = wait_pictures(
        slow, [&](const Pictures& p) { return p.second > 0 && p.units > at_move.units + 30; });
    EXPECT_GT(later.second, 0U) << "no second-tier picture reached the capped guest";
    EXPECT_GT(later.units, at_move.units + 30) << "the capped guest's pictures stopped";
    const Pictures after =
        wait_pictures(slow, [&](const Pictures& p) { return p.second > later.second + 30; });
    EXPECT_GT(after.second, later.second + 30) << "the second tier stopped flowing";

    // The uncapped guest stays on the main tier and keeps receiving it.
    const Pictures fast_before = pictures(fast);
    const Pictures fast_after =
        wait_pictures(fast, [&](const Pictures& p) { return p.units > fast_before.units + 30; });
    EXPECT_GT(fast_after.units, fast_before.units + 30);
    EXPECT_EQ(fast_after.second, 0U) << "the uncapped guest was served by the second tier";
    EXPECT_FALSE(moved(*pump, fast.id, 1));
}

} // namespace
} // namespace kt_session::host::test
