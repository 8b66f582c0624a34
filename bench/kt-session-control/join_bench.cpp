// From a guest's "join" to the first picture of the host's screen in its window: two copies of
// the program's command side on private Xvfb servers against the devserver, on loopback, the host
// admitting guests by itself. Ten joins one after the other; the p50, the fastest and the slowest
// are the counters. Run from a release build:
//   build/release/bench/kt_session_control_bench --benchmark_counters_tabular=true

#include "guest_window.hpp"
#include "peer.hpp"
#include "support/devserver.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>

namespace {

using namespace kt_session_test;

constexpr int kJoins = 10;

std::string account(const std::string& email, const std::string& name) {
    return R"({"email":")" + email + R"(","password":"password 123","displayName":")" + name +
           R"("})";
}

void BM_JoinToFirstPicture(benchmark::State& state) {
    setenv("KT_SOURCE_DIR", KT_SOURCE_TREE, 0);
    XvfbServer host_screen(640, 480);
    XvfbServer guest_screen(1920, 1080);
    kt_test::DevServer server({"--stun", "stun:127.0.0.1:" + std::to_string(kt_test::free_port())});
    kt_test::TempDir host_dir;
    kt_test::TempDir guest_dir;
    if (!host_screen.running() || !guest_screen.running() || !server.started()) {
        state.SkipWithError("needs Xvfb and the devserver (node)");
        return;
    }
    Display* d = XOpenDisplay(host_screen.name().c_str());
    kt_pair::draw_grid(d, 0, 0, 640, 480, 4);
    XCloseDisplay(d);
    auto host =
        Peer::start(KT_SESSION_PEER, server.base_url() + "/", host_dir.path(), host_screen.name());
    auto guest = Peer::start(KT_SESSION_PEER, server.base_url() + "/", guest_dir.path(),
                             guest_screen.name());
    if (!host || !guest || !host->call("register", account("h@example.test", "Studio")).ok ||
        !guest->call("register", account("g@example.test", "Gina")).ok ||
        !host->call("host_start").ok) {
        state.SkipWithError("the peers did not start");
        return;
    }
    const auto live =
        host->view_where([](const Value& v) { return is(v, {"status"}, Value("live")); }, 30s);
    if (!live) {
        state.SkipWithError("the host did not go live");
        return;
    }
    const std::string code = *at(*live, {"code"})->as_string();

    std::vector<double> ms;
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < kJoins; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!guest->call("guest_join", R"({"code":")" + code + R"("})").ok ||
                !window_shows(guest_screen, 4, 30s, 5ms)) {
                state.SkipWithError("a join did not show the picture");
                return;
            }
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
            guest->call("guest_leave");
            guest->view_where([](const Value& v) { return is(v, {"status"}, Value("ended")); },
                              15s);
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = (ms[kJoins / 2 - 1] + ms[kJoins / 2]) / 2;
    state.counters["min_ms"] = ms.front();
    state.counters["max_ms"] = ms.back();
    host->call("host_stop");
}

BENCHMARK(BM_JoinToFirstPicture)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
