// The sample browser's three costs a user waits for: listing a folder of 10,000 files,
// measuring 100 files (cold, then from the cache, in batches of 64 as the interface asks), and
// the time from a preview command to the first sound at the device. The preview figure runs on a
// private PulseAudio daemon whose null sink parec records: the first play opens the output, the
// later ones find it open.

#include "kt_samples/listing.hpp"
#include "kt_samples/meta.hpp"
#include "kt_samples/preview.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <kt_test_support/pulse.hpp>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path make_dir(const char* name) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    return ::mkdtemp(tmpl.data());
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// Stereo 16-bit at 44.1 kHz: `seconds` of a tone.
void write_wav(const fs::path& path, double seconds, double hz) {
    const auto frames = static_cast<std::uint32_t>(44100 * seconds);
    std::string data;
    data.reserve(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(16000 * std::sin(6.283185307 * hz * i / 44100));
        put_le(data, static_cast<std::uint16_t>(v), 2);
        put_le(data, static_cast<std::uint16_t>(v), 2);
    }
    std::string out = "RIFF";
    put_le(out, 36 + data.size(), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, 2, 2);
    put_le(out, 44100, 4);
    put_le(out, 44100 * 4, 4);
    put_le(out, 4, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, data.size(), 4);
    out += data;
    std::ofstream(path, std::ios::binary) << out;
}

void BM_ListFolderOf10000(benchmark::State& state) {
    const fs::path dir = make_dir("kt-samples-bench-list");
    const char* names[] = {"Kick {} 120.wav",  "Pad_Am_{}.wav", "Loop {} 95 bpm.flac",
                           "Chord {} C#m.mid", "Lead {}.fxp",   "notes {}.txt"};
    for (int i = 0; i < 10000; ++i) {
        std::string name = names[i % 6];
        name.replace(name.find("{}"), 2, std::to_string(i));
        std::ofstream(dir / name) << "x";
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        auto entries = kt_samples::list_sample_dir(dir.string());
        listed = entries->size();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = static_cast<double>(listed);
    fs::remove_all(dir);
}
BENCHMARK(BM_ListFolderOf10000)->Unit(benchmark::kMillisecond);

struct Library {
    fs::path dir = make_dir("kt-samples-bench-meta");
    std::vector<std::string> paths;
    Library() {
        for (int i = 0; i < 100; ++i) {
            const fs::path p = dir / ("sample " + std::to_string(i) + ".wav");
            write_wav(p, 2.0 + (i % 5), 110.0 * (1 + i % 7));
            paths.push_back(p.string());
        }
    }
    ~Library() { fs::remove_all(dir); }

    void analyse(const fs::path& cache) const {
        for (std::size_t at = 0; at < paths.size(); at += 64) {
            const std::vector<std::string> batch(
                paths.begin() + static_cast<std::ptrdiff_t>(at),
                paths.begin() + static_cast<std::ptrdiff_t>(std::min(at + 64, paths.size())));
            auto results = kt_samples::compute_meta_batch(cache, batch);
            benchmark::DoNotOptimize(results);
        }
    }
};

void BM_Analyse100Cold(benchmark::State& state) {
    Library library;
    int round = 0;
    for (auto _ : state) {
        library.analyse(library.dir / ("cache" + std::to_string(round++)));
    }
    state.counters["files"] = 100;
}
BENCHMARK(BM_Analyse100Cold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Analyse100FromCache(benchmark::State& state) {
    Library library;
    const fs::path cache = library.dir / "cache";
    library.analyse(cache);
    for (auto _ : state) {
        library.analyse(cache);
    }
    state.counters["files"] = 100;
}
BENCHMARK(BM_Analyse100FromCache)->Unit(benchmark::kMillisecond);

std::size_t floats_in(const std::string& path) {
    return fs::file_size(path) / 4;
}

// First frame after `from` whose left sample is not silence, or none yet.
bool sound_after(const std::string& path, std::size_t from_frame) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from_frame * 8));
    float frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
        if (std::fabs(frame[0]) > 1e-3F) {
            return true;
        }
    }
    return false;
}

void BM_PreviewCommandToFirstSound(benchmark::State& state) {
    kt_test_support::PulseServer pulse;
    if (!pulse.running()) {
        state.SkipWithError(("no PulseAudio daemon: " + pulse.error()).c_str());
        return;
    }
    pulse.use_in_this_process();
    const fs::path dir = make_dir("kt-samples-bench-preview");
    write_wav(dir / "tone.wav", 2.0, 440);
    const std::string recording = (dir / "rec.raw").string();
    auto parec = pulse.record_monitor(recording, 48000, 5);
    if (!parec) {
        state.SkipWithError(parec.error().c_str());
        return;
    }
    auto player = kt_samples::PreviewPlayer::start(1.0F);
    bool first = true;
    for (auto _ : state) {
        player->stop();
        std::this_thread::sleep_for(300ms); // the stop's fade, then silence at the sink
        const std::size_t before = floats_in(recording) / 2;
        const auto asked = std::chrono::steady_clock::now();
        (void)player->play((dir / "tone.wav").string(), 0.0, false, "Kestrune-Null");
        while (!sound_after(recording, before) && std::chrono::steady_clock::now() - asked < 5s) {
            std::this_thread::sleep_for(1ms);
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                .count();
        state.SetIterationTime(ms / 1000);
        if (first) {
            state.counters["first_play_ms"] = ms; // includes opening the output
            first = false;
        }
    }
    player->stop();
    parec = std::unexpected(std::string());
    fs::remove_all(dir);
}
BENCHMARK(BM_PreviewCommandToFirstSound)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

} // namespace
