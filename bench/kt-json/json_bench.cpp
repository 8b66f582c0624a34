// Diff plus patch of realistic views (a host with 8 guests, a guest with 50 transfers, taken from
// the shared patch vectors), and parsing and writing of a full settings file.

#include "kt_desktop/publish/patch.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The named file must exist under KT_VECTORS_DIR and hold valid JSON, since the parse result is
// unwrapped directly. Binary mode hands the parser the file's bytes unchanged.
kt_json::Value vector_file(const char* name) {
    std::ifstream in(std::string(KT_VECTORS_DIR) + "/" + name, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return *kt_json::parse(text);
}

void diff_and_patch(benchmark::State& state, const char* name) {
    // `doc` owns both views. `base` and `next` only refer into it, so it has to stay alive for the
    // whole loop.
    const kt_json::Value doc = vector_file(name);
    const kt_json::Value& base = *doc.find("base");
    const kt_json::Value& next = *doc.find("next");
    for (auto _ : state) {
        // One iteration is the full round trip: compute the patch, then apply it. `base` is const,
        // so every iteration starts from the same view. The two views must differ enough to yield
        // a patch, because the result is dereferenced.
        auto patch = kt_desktop::publish::view_diff(base, next);
        auto applied = kt_desktop::publish::apply_patch(base, *patch);
        benchmark::DoNotOptimize(applied);
    }
}

void BM_DiffPatchHostEightGuests(benchmark::State& state) {
    diff_and_patch(state, "host-eight-guests.json");
}
BENCHMARK(BM_DiffPatchHostEightGuests);

void BM_DiffPatchGuestFiftyTransfers(benchmark::State& state) {
    diff_and_patch(state, "guest-fifty-transfers.json");
}
BENCHMARK(BM_DiffPatchGuestFiftyTransfers);

kt_desktop::settings::Settings full_settings() {
    auto s = kt_desktop::settings::Settings::defaults();
    // Adds "library 0" to "library 63" to the defaults, so the text has a long list to read and
    // write.
    for (int i = 0; i < 64; ++i) {
        s.sample_favorites.push_back("/home/ana/Samples/library " + std::to_string(i));
    }
    s.disabled_file_groups = {"exe", "script", "archive"};
    s.audio_device = "Speakers (Studio Interface)";
    return s;
}

void BM_SettingsParseFile(benchmark::State& state) {
    const std::string text = kt_desktop::settings::to_file_text(full_settings());
    for (auto _ : state) {
        auto s = kt_desktop::settings::from_json_text(text);
        benchmark::DoNotOptimize(s);
    }
    // Each iteration reads the whole text once, so iterations times its size gives the throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SettingsParseFile);

void BM_SettingsWriteFile(benchmark::State& state) {
    const auto s = full_settings();
    for (auto _ : state) {
        auto text = kt_desktop::settings::to_file_text(s);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SettingsWriteFile);

void BM_SettingsWriteCompact(benchmark::State& state) {
    // The same settings as in BM_SettingsWriteFile, so the two timings differ only by the form of
    // output.
    const auto s = full_settings();
    for (auto _ : state) {
        auto text = kt_desktop::settings::to_compact_text(s);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SettingsWriteCompact);

void BM_SettingsParseArgument(benchmark::State& state) {
    // The settings become the value under the "settings" key, the name passed to the parse call
    // below.
    const std::string text =
        "{\"settings\":" + kt_desktop::settings::to_compact_text(full_settings()) + "}";
    for (auto _ : state) {
        auto args = kt_json::parse(text);
        // Both steps are timed: text to a generic value, then that value to settings. `args` owns
        // the value being pointed at, so it must outlive this call.
        auto s = kt_desktop::settings::parse("save_settings", "settings", &*args);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SettingsParseArgument);

} // namespace
