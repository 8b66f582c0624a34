// Bounded mutation driver for fuzz targets. Usage:
//   target [--seconds=N] [--runs=N] [--seed=N] [corpus-dir-or-file ...]
// Every corpus input is replayed first; then random mutations of corpus entries (or of random
// bytes when there is no corpus) run until the time or run budget is spent. A crash or a
// sanitizer report ends the process; the seed is printed first so a run can be repeated.
#include "fresh_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Every input runs in this one process: a target rebuilds broken state itself.
bool kt_fuzz_fresh_process() {
    return false;
}

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> load_corpus(const std::vector<std::string>& paths) {
    std::vector<Bytes> corpus;
    auto load_file = [&](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const auto& path : paths) {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            // Inputs that once crashed the target live in a folder of their own under its
            // corpus (regression/), kept out of minimisation but replayed like the rest.
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
                if (entry.is_regular_file()) {
                    load_file(entry.path());
                }
            }
        } else if (std::filesystem::is_regular_file(path, ec)) {
            load_file(path);
        }
    }
    return corpus;
}

Bytes mutate(const Bytes& base, const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
    Bytes out = base;
    const int steps = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < steps; ++i) {
        switch (rng() % 7) {
        case 0: // flip a bit
            if (!out.empty()) {
                out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            break;
        case 1: // set a byte to an interesting value
            if (!out.empty()) {
                static constexpr uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, 0xfe, 0x40};
                out[rng() % out.size()] = kInteresting[rng() % sizeof kInteresting];
            }
            break;
        case 2: // insert random bytes
        {
            const size_t n = 1 + rng() % 16;
            const size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
            Bytes ins(n);
            for (auto& b : ins) {
                b = static_cast<uint8_t>(rng());
            }
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
            break;
        }
        case 3: // erase a range
            if (!out.empty()) {
                const size_t at = rng() % out.size();
                const size_t n = 1 + rng() % std::min<size_t>(16, out.size() - at);
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                          out.begin() + static_cast<std::ptrdiff_t>(at + n));
            }
            break;
        case 4: // truncate
            if (!out.empty()) {
                out.resize(rng() % out.size());
            }
            break;
        case 5: // splice with another corpus entry
            if (!corpus.empty()) {
                const Bytes& other = corpus[rng() % corpus.size()];
                if (!other.empty()) {
                    const size_t from = rng() % other.size();
                    const size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
                    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
                               other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                }
            }
            break;
        default: // overwrite a byte at random
            if (!out.empty()) {
                out[rng() % out.size()] = static_cast<uint8_t>(rng());
            }
            break;
        }
    }
    if (out.size() > 1 << 16) {
        out.resize(1 << 16);
    }
    return out;
}

// An empty input still comes with a valid pointer, as libFuzzer gives it: a target may hand it
// to memcpy with a length of 0, which UBSan refuses for a null pointer.
void run_one(const Bytes& input) {
    static const uint8_t empty = 0;
    LLVMFuzzerTestOneInput(input.empty() ? &empty : input.data(), input.size());
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    uint64_t runs = UINT64_MAX;
    uint64_t seed = std::random_device{}();
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--seconds=")) {
            seconds = std::atof(arg.c_str() + 10);
        } else if (arg.starts_with("--runs=")) {
            runs = std::strtoull(arg.c_str() + 7, nullptr, 10);
        } else if (arg.starts_with("--seed=")) {
            seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
        } else {
            paths.push_back(arg);
        }
    }
    // The test run caps every target's time: a mutator without coverage feedback finds little
    // after the first seconds, and the whole run has a time budget. Long runs are the
    // coverage-guided fuzzer's job.
    if (const char* cap = std::getenv("KT_FUZZ_SECONDS"); cap != nullptr && std::atof(cap) > 0) {
        seconds = std::min(seconds, std::atof(cap));
    }
    std::printf("fuzz: seed %llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    std::vector<Bytes> corpus = load_corpus(paths);
    for (const auto& input : corpus) {
        run_one(input);
    }
    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t done = 0;
    Bytes input;
    while (done < runs && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 64 && done < runs; ++i, ++done) {
            if (corpus.empty() || rng() % 8 == 0) {
                input.resize(rng() % 512);
                for (auto& b : input) {
                    b = static_cast<uint8_t>(rng());
                }
            } else {
                input = mutate(corpus[rng() % corpus.size()], corpus, rng);
            }
            run_one(input);
        }
    }
    std::printf("fuzz: %llu runs, %zu seeds\n", static_cast<unsigned long long>(done),
                corpus.size());
    return 0;
}
