// A second start's hand-over on the single-instance socket: connect, check the peer, send the
// command line, wait for the running instance's acceptance. The whole second start also loads
// the program, which the start-up benchmark measures; this is the part the socket adds.

#include "kt_desktop/deeplink/single_instance.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace kt_desktop::deeplink;

void BM_SecondStartHandOver(benchmark::State& state) {
    char pattern[] = "/tmp/kt-instance-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::filesystem::path path = std::filesystem::path(pattern) / "bench.sock";
    const std::vector<std::string> first = {"/usr/bin/kestrune"};
    auto claim = claim_instance(path, first);
    if (!claim || !std::holds_alternative<FirstInstance>(*claim)) {
        state.SkipWithError("could not become the first instance");
        return;
    }
    {
        InstanceListener listener(path, std::get<FirstInstance>(std::move(*claim)),
                                  [](std::vector<std::string>) {});
        const std::vector<std::string> second = {"/usr/bin/kestrune", "kestrune://join/ABC-123"};
        for (auto _ : state) {
            auto handed = claim_instance(path, second);
            if (!handed || !std::holds_alternative<HandedOver>(*handed)) {
                state.SkipWithError("the hand-over failed");
                break;
            }
        }
    }
    std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_SecondStartHandOver)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace
