// What reaches the output thread is derived from the peer's stream: positions anywhere on the
// 64-bit timeline, any sample values, any targets and rates. Whatever the order of commands
// and periods, the callback must return finite samples (within ±1 when the limiter is on) and
// never crash.
#include "kt_audio/output_mix.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    auto shared = std::make_shared<OutputShared>(48000, 48000);
    auto meters = std::make_shared<LevelMeterBlock>();
    auto [commands, command_end] = kt_core::make_spsc_ring<PlayoutCommand>(kCommandRingSlots);
    auto [retired_end, retired] =
        kt_core::make_spsc_ring<std::unique_ptr<PlayoutBuffer>>(kRetiredRingSlots);
    MixState mix(48000, std::make_unique<PlayoutBuffer>(48000, 48000), std::move(command_end),
                 std::move(retired_end), shared, meters);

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
