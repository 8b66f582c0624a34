// Side-by-side figures against Debian's reference tools, on material made in the same run:
//   lossless blocks vs `flac -8` (compression ratio and encoding speed),
//   the resampler vs sox's `rate -v` (SNR on sines and a sweep, stop-band rejection), and its
//   CPU against libsoxr's very-high quality in this process, one thread each.
// Run from a release build: build/release/bench/kt_audio_compare
#include "kt_audio/lossless_codec.hpp"
#include "kt_audio/resampler.hpp"
#include "material_mix.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <soxr.h>
#include <string>
#include <sys/resource.h>
#include <time.h>

namespace {

using kt_audio_test::TempDir;

// Rounds of each timing, the least kept: the machine may be shared, and only other work makes a
// run slower.
constexpr int kRounds = 5;

std::int32_t to_24(float x) {
    return static_cast<std::int32_t>(
        std::clamp(std::round(static_cast<double>(x) * 8388608.0), -8388608.0, 8388607.0));
}

void write_s24(const std::string& path, const std::vector<float>& samples) {
    std::vector<char> bytes;
    bytes.reserve(samples.size() * 3);
    for (float x : samples) {
        auto v = static_cast<std::uint32_t>(to_24(x));
        bytes.push_back(static_cast<char>(v));
        bytes.push_back(static_cast<char>(v >> 8));
        bytes.push_back(static_cast<char>(v >> 16));
    }
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// CPU seconds of this thread, and of the children that have ended so far.
double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double children_cpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

// Returns ours/flac CPU at 144-frame blocks, the block the capture sends.
double compare_lossless(const TempDir& dir) {
    std::vector<float> m = kt_audio_test::quantise_24(bench_material(dir));
    m.resize(m.size() / 288 * 288);
    const double frames = static_cast<double>(m.size() / 2);
    const double audio_seconds = frames / 48000.0;
    const double pcm_bytes = frames * 6;

    // CPU time, ours on this thread and flac as a child process, for each block size, least of
    // kRounds: flac reads and writes files as well, which costs it little next to the coding.
    std::printf("Lossless: %.1f s of 48 kHz stereo (speech, sweep, pink noise, chords, bursts, "
                "sparse hits)\n",
                audio_seconds);
    std::printf("  %-7s %10s %8s %10s %10s %8s %10s %8s %10s\n", "block", "ours B", "ratio",
                "ours s", "us/block", "exact", "flac -8 B", "ratio", "flac s");
    std::string raw = dir.file("material.s24");
    write_s24(raw, m);
    double at_144 = 0;
    for (std::size_t block : {144u, 288u, 576u, 1152u}) {
        const std::size_t floats = 2 * block;
        std::vector<float> cut(m.begin(),
                               m.begin() + static_cast<std::ptrdiff_t>(m.size() / floats * floats));
        std::vector<std::vector<std::uint8_t>> blocks(cut.size() / floats);
        double best_encode = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            double t0 = thread_cpu();
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                blocks[b].clear();
                kt_audio::encode_lossless_block(std::span(cut).subspan(b * floats, floats),
                                                blocks[b]);
            }
            best_encode = std::min(best_encode, thread_cpu() - t0);
        }
        std::size_t ours = 0;
        std::vector<float> decoded;
        decoded.reserve(cut.size());
        for (const auto& b : blocks) {
            ours += b.size();
            if (!kt_audio::decode_lossless_packet(b, block, decoded)) {
                std::printf("decode failed\n");
                std::exit(1);
            }
        }
        const bool exact = decoded == cut;
        double flac_bytes = 0;
        double flac_cpu = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            std::string out = dir.file("material.flac");
            double c0 = children_cpu();
            if (!kt_audio_test::run(
                    "flac -8 --lax --blocksize=" + std::to_string(block) +
                    " -f -s --force-raw-format --endian=little --sign=signed --channels=2 "
                    "--bps=24 --sample-rate=48000 -o " +
                    out + " " + raw)) {
                break;
            }
            flac_cpu = std::min(flac_cpu, children_cpu() - c0);
            flac_bytes = static_cast<double>(std::filesystem::file_size(out));
        }
        std::printf(
            "  %-7zu %10zu %8.3f %10.3f %10.2f %8s %10.0f %8.3f %10.3f   CPU ours/flac %.2f\n",
            block, ours, double(ours) / pcm_bytes, best_encode,
            best_encode / double(blocks.size()) * 1e6, exact ? "yes" : "NO", flac_bytes,
            flac_bytes / pcm_bytes, flac_cpu, best_encode / flac_cpu);
        if (block == 144) {
            at_144 = best_encode / flac_cpu;
        }
    }
    std::printf("\n");
    return at_144;
}

std::vector<float> resample_ours(std::uint32_t from, std::uint32_t to,
                                 const std::vector<float>& in) {
    kt_audio::Resampler r(from, to, 16384);
    std::vector<float> out;
    std::vector<float> scratch(2 * 8192);
    std::size_t fed = 0;
    while (true) {
        fed += r.feed(std::span(in).subspan(fed * 2));
        std::size_t n = r.process(scratch);
        out.insert(out.end(), scratch.begin(),
                   scratch.begin() + static_cast<std::ptrdiff_t>(2 * n));
        if (n == 0 && fed * 2 >= in.size()) {
            break;
        }
    }
    return out;
}

std::vector<float> resample_sox(const TempDir& dir, std::uint32_t from, std::uint32_t to,
                                const std::vector<float>& in) {
    std::string a = dir.file("rs_in.f32");
    std::string b = dir.file("rs_out.f32");
    kt_audio_test::write_f32(a, in);
    kt_audio_test::run("sox -t f32 -r " + std::to_string(from) + " -c 2 " + a + " -t f32 -r " +
                       std::to_string(to) + " -c 2 " + b + " rate -v");
    return kt_audio_test::read_f32(b);
}

using Signal = double (*)(double t, double param);

double sine(double t, double freq) {
    return 0.5 * std::sin(2 * std::numbers::pi * freq * t);
}

constexpr double kSweepSeconds = 2.0;
double sweep(double t, double top) {
    // Linear chirp from 20 Hz to `top` over kSweepSeconds.
    const double f0 = 20;
    return 0.5 *
           std::sin(2 * std::numbers::pi * (f0 * t + (top - f0) * t * t / (2 * kSweepSeconds)));
}

std::vector<float> render(Signal s, double param, std::uint32_t rate, double secs) {
    auto n = static_cast<std::size_t>(rate * secs);
    std::vector<float> v(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        v[2 * i] = v[2 * i + 1] = static_cast<float>(s(double(i) / rate, param));
    }
    return v;
}

// SNR in dB of `out` (left channel) against the ideal signal at the output rate, edges left out.
double snr(const std::vector<float>& out, Signal s, double param, std::uint32_t rate) {
    double sig = 0;
    double err = 0;
    const std::size_t n = out.size() / 2;
    for (std::size_t k = 2000; k + 2000 < n; ++k) {
        double ideal = s(double(k) / rate, param);
        sig += ideal * ideal;
        double e = out[2 * k] - ideal;
        err += e * e;
    }
    return 10 * std::log10(sig / err);
}

// SNR in dB after fitting the tone's amplitude and phase (least squares at the known frequency),
// so a gain or delay error of the filter does not count as noise.
double fitted_snr(const std::vector<float>& out, double freq, std::uint32_t rate) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    const std::size_t n = out.size() / 2;
    for (std::size_t k = 2000; k + 2000 < n; ++k) {
        double w = 2 * std::numbers::pi * freq * double(k) / rate;
        double s = std::sin(w), c = std::cos(w), y = out[2 * k];
        ss += s * s, cc += c * c, sc += s * c, ys += y * s, yc += y * c;
    }
    double det = ss * cc - sc * sc;
    double a = (ys * cc - yc * sc) / det;
    double b = (yc * ss - ys * sc) / det;
    double sig = 0, err = 0;
    for (std::size_t k = 2000; k + 2000 < n; ++k) {
        double w = 2 * std::numbers::pi * freq * double(k) / rate;
        double fit = a * std::sin(w) + b * std::cos(w);
        sig += fit * fit;
        err += (out[2 * k] - fit) * (out[2 * k] - fit);
    }
    return 10 * std::log10(sig / err);
}

// Level in dB, relative to the input's 0.5 amplitude, of what a tone above the output's Nyquist
// frequency leaves behind.
double stop_band(const std::vector<float>& out) {
    double e = 0;
    std::size_t count = 0;
    for (std::size_t k = 2000; k + 2000 < out.size() / 2; ++k, ++count) {
        e += double(out[2 * k]) * out[2 * k];
    }
    return 10 * std::log10((e / double(count)) / 0.125);
}

std::string db_text(double v) {
    char text[32];
    // An FFT-based filter can leave the stop band exactly silent.
    if (std::isinf(v) && v < 0) {
        std::snprintf(text, sizeof text, "%10s", "exactly 0");
    } else {
        std::snprintf(text, sizeof text, "%7.1f dB", v);
    }
    return text;
}

void compare_resampler_accuracy(const TempDir& dir) {
    // A tone's SNR is taken after fitting its amplitude and phase by least squares: a filter's
    // pass-band droop or delay is not noise, and counting it as such penalised sox near the
    // band edge.
    std::printf("Resampler vs sox rate -v: tone SNR, amplitude and phase fitted (same inputs)\n");
    std::printf("  %-16s %8s %12s %12s %10s\n", "conversion", "tone", "ours", "sox -v", "ours-sox");
    for (auto [from, to] :
         {std::pair<std::uint32_t, std::uint32_t>{44100, 48000}, {48000, 44100}}) {
        for (double freq : {1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 20000.0, 21000.0}) {
            auto in = render(sine, freq, from, 1.0);
            double a = fitted_snr(resample_ours(from, to, in), freq, to);
            double b = fitted_snr(resample_sox(dir, from, to, in), freq, to);
            std::printf("  %6u->%-8u %6.0f Hz %s %s %7.1f dB\n", from, to, freq, db_text(a).c_str(),
                        db_text(b).c_str(), a - b);
        }
    }
    std::printf("  %-34s %12s %12s\n", "other cases", "ours", "sox -v");
    struct Case {
        std::uint32_t from, to;
        const char* what;
        double param;
        bool pass;
    };
    const Case cases[] = {
        {44100, 48000, "sweep 20 Hz-20 kHz, SNR (unfitted)", 20000, true},
        {48000, 44100, "sweep 20 Hz-20 kHz, SNR (unfitted)", 20000, true},
        {48000, 44100, "sine 22.6 kHz, stop band", 22600, false},
        {48000, 44100, "sine 23 kHz, stop band", 23000, false},
        {48000, 44100, "sine 23.9 kHz, stop band", 23900, false},
    };
    for (const auto& c : cases) {
        Signal signal = c.pass ? sweep : sine;
        auto in = render(signal, c.param, c.from, c.pass ? kSweepSeconds : 1.0);
        auto ours = resample_ours(c.from, c.to, in);
        auto sox = resample_sox(dir, c.from, c.to, in);
        double a = c.pass ? snr(ours, signal, c.param, c.to) : stop_band(ours);
        double b = c.pass ? snr(sox, signal, c.param, c.to) : stop_band(sox);
        char label[80];
        std::snprintf(label, sizeof label, "%u->%u %s", c.from, c.to, c.what);
        std::printf("  %-44s %s %s\n", label, db_text(a).c_str(), db_text(b).c_str());
    }
}

// CPU time of the same conversion of the same 20 s of pink noise: ours on this thread,
// sox as a child process (file in, file out, which costs it little next to the filter).
void compare_resampler_cpu(const TempDir& dir) {
    std::printf("\nResampler CPU vs sox rate -v (20 s stereo, best of 3)\n");
    std::printf("  %-16s %12s %12s %8s %12s\n", "conversion", "ours s", "sox -v s", "ratio",
                "ours ns/frame");
    std::vector<float> base = kt_audio_test::sox_synth(dir, 48000, "20 pinknoise vol 0.5");
    for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{44100, 48000},
                            {48000, 44100},
                            {48000, 96000},
                            {96000, 48000}}) {
        // The material's samples taken as being at `from`: only the cost is looked at here.
        const std::vector<float>& in = base;
        std::string a = dir.file("cpu_in.f32");
        std::string b = dir.file("cpu_out.f32");
        kt_audio_test::write_f32(a, in);
        double ours = 1e9;
        double sox = 1e9;
        std::size_t frames_out = 0;
        for (int round = 0; round < 3; ++round) {
            double t0 = thread_cpu();
            frames_out = resample_ours(from, to, in).size() / 2;
            ours = std::min(ours, thread_cpu() - t0);
            double c0 = children_cpu();
            kt_audio_test::run("sox -t f32 -r " + std::to_string(from) + " -c 2 " + a +
                               " -t f32 -r " + std::to_string(to) + " -c 2 " + b + " rate -v");
            sox = std::min(sox, children_cpu() - c0);
        }
        std::printf("  %6u->%-8u %12.3f %12.3f %8.2f %12.1f\n", from, to, ours, sox, ours / sox,
                    ours / double(frames_out) * 1e9);
    }
}

// libsoxr at its very-high quality, in this process on this thread, fed the same way as ours.
std::vector<float> resample_soxr(std::uint32_t from, std::uint32_t to,
                                 const std::vector<float>& in) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t r = soxr_create(from, to, 2, &error, &io, &quality, &runtime);
    if (r == nullptr) {
        std::printf("soxr: %s\n", error);
        std::exit(1);
    }
    std::vector<float> out;
    std::vector<float> scratch(2 * 8192);
    std::size_t fed = 0;
    const std::size_t frames = in.size() / 2;
    while (true) {
        std::size_t used = 0;
        std::size_t made = 0;
        const bool last = fed >= frames;
        const std::size_t give = std::min<std::size_t>(frames - fed, 8192);
        soxr_process(r, last ? nullptr : in.data() + 2 * fed, give, &used, scratch.data(),
                     scratch.size() / 2, &made);
        fed += used;
        out.insert(out.end(), scratch.begin(),
                   scratch.begin() + static_cast<std::ptrdiff_t>(2 * made));
        if (last && made == 0) {
            break;
        }
    }
    soxr_delete(r);
    return out;
}

// The goal in process: ours at most twice libsoxr's very-high quality, same material, same
// feeding, one thread each, best of kRounds. Returns the largest ratio.
double compare_resampler_cpu_in_process(const TempDir& dir) {
    std::printf("\nResampler CPU vs libsoxr VHQ in this process (20 s stereo, best of %d)\n",
                kRounds);
    std::printf("  %-16s %12s %12s %8s\n", "conversion", "ours s", "soxr VHQ s", "ratio");
    std::vector<float> in = kt_audio_test::sox_synth(dir, 48000, "20 pinknoise vol 0.5");
    double worst = 0;
    for (auto [from, to] : {std::pair<std::uint32_t, std::uint32_t>{44100, 48000},
                            {48000, 44100},
                            {48000, 96000},
                            {96000, 48000}}) {
        double ours = 1e9;
        double soxr = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            double t0 = thread_cpu();
            (void)resample_ours(from, to, in);
            ours = std::min(ours, thread_cpu() - t0);
            t0 = thread_cpu();
            (void)resample_soxr(from, to, in);
            soxr = std::min(soxr, thread_cpu() - t0);
        }
        std::printf("  %6u->%-8u %12.3f %12.3f %8.2f\n", from, to, ours, soxr, ours / soxr);
        worst = std::max(worst, ours / soxr);
    }
    return worst;
}

} // namespace

int main() {
    TempDir dir;
    const double lossless = compare_lossless(dir);
    compare_resampler_accuracy(dir);
    compare_resampler_cpu(dir);
    const double resampler = compare_resampler_cpu_in_process(dir);
    std::printf("\nCPU ratios of this run (goals in brackets):\n"
                "  lossless encoder / flac -8, 144-frame blocks   %5.2f  (at most 1.00)\n"
                "  resampler / libsoxr VHQ, worst conversion       %5.2f  (at most 2.00)\n",
                lossless, resampler);
    return 0;
}
