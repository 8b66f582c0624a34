#include "kt_daw/adapter.hpp"
#include "kt_daw/region.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kt_daw;

// 64 windows of 400 × 300 staggered by 23 pixels over a 3840 × 1080 desktop, every third one a
// DAW window: the overlaps cut the DAW's windows into many pieces.
void BM_VisibleRegion64Windows(benchmark::State& state) {
    std::vector<RegionEntry> stack;
    for (int i = 0; i < 64; ++i) {
        const int x = (i * 53) % 3400;
        const int y = (i * 23) % 760;
        stack.push_back({{x, y, x + 400, y + 300}, i % 3 == 2});
    }
    const ScreenRect screen{0, 0, 3840, 1080};
    std::size_t rects = 0;
    for (auto _ : state) {
        auto region = compute_visible_region(stack, screen);
        rects = region.size();
        benchmark::DoNotOptimize(region);
    }
    state.counters["rects"] = static_cast<double>(rects);
}
BENCHMARK(BM_VisibleRegion64Windows);

// A script's state line reaches the owner as an event, the owner answers with a command and the
// script reads it. The server writes once per turn, after its 20 ms receive wait.
void BM_BridgeRoundTrip(benchmark::State& state) {
    auto adapter = DawAdapter::start(0);
    if (!adapter) {
        state.SkipWithError("bind failed");
        return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(adapter->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const std::string line = R"({"type":"state","tempo":120,"tracks":[{"index":0}]})"
                             "\n";
    char buf[256];
    for (auto _ : state) {
        (void)send(fd, line.data(), line.size(), 0);
        (void)adapter->events().recv();
        adapter->send(cmd::Play{});
        std::size_t got = 0;
        while (got < sizeof R"({"cmd":"play"})") { // with its line feed in place of the NUL
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                state.SkipWithError("connection lost");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    close(fd);
}
BENCHMARK(BM_BridgeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace
