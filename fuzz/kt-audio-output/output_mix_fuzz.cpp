// What reaches the output thread is derived from the peer's stream: positions anywhere on the
// 64-bit timeline, any sample values, any targets and rates. Whatever the order of commands
// and periods, the callback must return finite samples (within ±1 when the limiter is on) and
// never crash.
#include "../fresh_process.hpp"
#include "kt_audio/output_mix.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace kt_audio;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    template <class T>
    T get() {
        T v{};
        const size_t n = std::min(sizeof(T), size_ - std::min(pos_, size_));
        if (n > 0) {
            std::memcpy(&v, data_ + pos_, n);
        }
        pos_ += sizeof(T);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

constexpr std::uint32_t kRates[] = {0, 8000, 44100, 48000, 96000, 4000000000u};

// A new output as the session opens one: its command ring and first playout buffer are a few
// megabytes, which made building them the most of each input's time (page faults, and filling
// the buffer's tags in this unoptimised build).
struct Output {
    std::shared_ptr<OutputShared> shared = std::make_shared<OutputShared>(48000, 48000);
    std::shared_ptr<LevelMeterBlock> meters = std::make_shared<LevelMeterBlock>();
    std::pair<kt_core::SpscProducer<PlayoutCommand>, kt_core::SpscConsumer<PlayoutCommand>> ring =
        kt_core::make_spsc_ring<PlayoutCommand>(kCommandRingSlots);
    std::pair<kt_core::SpscProducer<std::unique_ptr<PlayoutBuffer>>,
              kt_core::SpscConsumer<std::unique_ptr<PlayoutBuffer>>>
        retired_ring = kt_core::make_spsc_ring<std::unique_ptr<PlayoutBuffer>>(kRetiredRingSlots);
    MixState mix{48000,
                 std::make_unique<PlayoutBuffer>(48000, 48000),
                 std::move(ring.second),
                 std::move(retired_ring.first),
                 shared,
                 meters};
};

// Outputs made on the first call, which under AFL++ comes before the fork server starts: each
// input takes an untouched one, and the process ends for a fresh copy of the set once they are
// spent (fuzz/fresh_process.hpp). A forked process copies only the pages an input writes.
constexpr std::size_t kSpares = 16;

std::unique_ptr<Output> take_output() {
    static std::vector<std::unique_ptr<Output>> spares = [] {
        std::vector<std::unique_ptr<Output>> made;
        for (std::size_t i = 0; i < kSpares; ++i) {
            made.push_back(std::make_unique<Output>());
        }
        return made;
    }();
    if (spares.empty()) {
        return std::make_unique<Output>();
    }
    auto output = std::move(spares.back());
    spares.pop_back();
    if (spares.empty()) {
        (void)kt_fuzz_fresh_process();
    }
    return output;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const auto output = take_output();
    auto& shared = output->shared;
    auto& commands = output->ring.first;
    auto& retired = output->retired_ring.second;
    MixState& mix = output->mix;

    std::uint64_t cursor = 1u << 20;
    int streams = 0;
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const auto op = in.get<std::uint8_t>() % 8;
        if (op <= 3) {
            PlayoutCommand* slot = commands.try_claim();
            if (slot == nullptr) {
                continue;
            }
            slot->tag = static_cast<PlayoutCommandTag>(op);
            slot->frames = in.get<std::uint16_t>() % (kCommandFrames + 1);
            const auto jump = in.get<std::int32_t>();
            cursor = jump == INT32_MIN ? in.get<std::uint64_t>() : cursor + jump;
            slot->position = cursor;
            const auto pattern = in.get<std::uint32_t>();
            float value = 0;
            std::memcpy(&value, &pattern, sizeof(value));
            for (std::size_t i = 0; i < 2 * kCommandFrames; ++i) {
                slot->samples[i] = (i % 7 == 0) ? value : 0.25f;
            }
            commands.publish();
        } else if (op == 4) {
            if (PlayoutCommand* slot = commands.try_claim()) {
                slot->tag = PlayoutCommandTag::SetTarget;
                slot->target_seconds = in.get<double>();
                commands.publish();
            }
        } else if (op == 5) {
            const auto rate = kRates[in.get<std::uint8_t>() % std::size(kRates)];
            if (streams++ < 3) {
                auto buffer = std::make_unique<PlayoutBuffer>(rate, 48000);
                buffer->alloc_alt();
                if (PlayoutCommand* slot = commands.try_claim()) {
                    slot->tag = PlayoutCommandTag::NewStream;
                    slot->buffer = std::move(buffer);
                    commands.publish();
                }
            }
        } else if (op == 6) {
            const std::size_t frames = in.get<std::uint16_t>() % 4097;
            const bool limiter = shared->limiter();
            for (float x : fill_output(mix, frames)) {
                if (!std::isfinite(x) || (limiter && std::fabs(x) > 1.0f)) {
                    std::abort();
                }
            }
            while (retired.try_pop()) {
            }
        } else {
            shared->set_volume(in.get<float>());
            shared->set_limiter(in.get<std::uint8_t>() & 1);
        }
    }
    return 0;
}
