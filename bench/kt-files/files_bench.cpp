// File-transfer throughput: BLAKE3 over a file as the guest hashes it, against the b3sum tool
// on the same file (one thread, and its default of all cores); writing chunks into an incoming
// file (write + running hash); and the host's whole receive path per chunk (lane decode, write,
// hash, final check and move into the inbox). The file is 256 MiB of random bytes in the page
// cache, so the figures are CPU and copy costs, not the disk's.

#include "kt_files/outgoing.hpp"
#include "kt_files/receive.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

constexpr std::size_t kFileBytes = 256u << 20;

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path file;
    std::vector<std::uint8_t> bytes;
    std::string digest;

    Fixture() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "kt-files-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        file = dir / "source.wav";
        bytes.resize(kFileBytes);
        std::mt19937_64 rng(1);
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        kt_files::Blake3 h;
        h.update(bytes);
        digest = h.hex();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_HashFile(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto digest = kt_files::hash_file(f.file);
        if (!digest || *digest != f.digest) {
            state.SkipWithError("wrong digest");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_B3sum(benchmark::State& state) {
    auto& f = fixture();
    const std::string threads = state.range(0) == 0 ? "" : " --num-threads 1";
    const std::string cmd = "b3sum --no-names" + threads + " '" + f.file.string() + "' >/dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("b3sum failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    state.SetLabel(state.range(0) == 0 ? "b3sum, all cores" : "b3sum, one thread");
}
BENCHMARK(BM_B3sum)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IncomingWrite(benchmark::State& state) {
    auto& f = fixture();
    const kt_files::FileOffer offer{1, "take.wav", kFileBytes, f.digest, ""};
    for (auto _ : state) {
        auto file = kt_files::IncomingFile::create(f.dir / "in", offer, {{}, 1ULL << 30});
        for (std::uint64_t at = 0; at < kFileBytes; at += kt_files::kChunkBytes) {
            const auto n = std::min<std::uint64_t>(kt_files::kChunkBytes, kFileBytes - at);
            auto r = file->write_chunk({1, at, {f.bytes.data() + at, n}});
            if (!r) {
                state.SkipWithError(r.error().display().c_str());
                break;
            }
        }
        state.PauseTiming();
        std::filesystem::remove_all(f.dir / "in");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_IncomingWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReceiveFlow(benchmark::State& state) {
    auto& f = fixture();
    std::vector<std::vector<std::uint8_t>> wire;
    for (std::uint64_t at = 0; at < kFileBytes; at += kt_files::kChunkBytes) {
        const auto n = std::min<std::uint64_t>(kt_files::kChunkBytes, kFileBytes - at);
        wire.push_back(kt_files::encode_file_chunk(1, at, {f.bytes.data() + at, n}));
    }
    std::uint64_t id = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(f.dir / "inbox");
        auto inbox = kt_files::Inbox::create(f.dir / "inbox", kt_files::InboxLayout::Guest,
                                             {{}, 1ULL << 30});
        ++id;
        state.ResumeTiming();
        const auto d =
            kt_files::accept_offer(inbox, 1, "Alice", {id, "take.wav", kFileBytes, f.digest, ""});
        if (!std::holds_alternative<kt_files::Accept>(d)) {
            state.SkipWithError("offer not accepted");
            break;
        }
        std::optional<kt_files::TransferOutcome> outcome;
        for (auto& message : wire) {
            auto chunk = kt_files::decode_file_chunk(message);
            chunk->id = id;
            outcome = kt_files::receive_chunk(inbox, 1, *chunk);
        }
        if (!outcome || !std::holds_alternative<kt_files::Received>(*outcome)) {
            state.SkipWithError("not received");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ReceiveFlow)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
