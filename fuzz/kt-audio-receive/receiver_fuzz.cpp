// Every audio payload comes from the peer: any sequence of them, at any positions and arrival
// times, must leave the receiver and the output side running, bounded and free of non-numbers.
// Input: records of [length: 2 bytes][arrival step in ms: 1 byte][position step: 1 byte]
// [payload], dispatched as the guest session engine does.
#include "../fresh_process.hpp"
#include "kt_audio/audio_receiver.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <kt_core/log.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The restarts a fuzzed stream provokes are logged at INFO; writing them out would cost more
// than the decoding under test.
struct Quiet final : kt_core::log::Sink {
    bool enabled(kt_core::log::Level, std::string_view) const override { return false; }
    void write(const kt_core::log::Record&) override {}
};

const kt_audio::Instant kStart = kt_audio::Instant{} + std::chrono::hours(1);

using Receiver =
    std::pair<std::unique_ptr<kt_audio::AudioReceiver>, std::unique_ptr<kt_audio::MixState>>;

Receiver new_receiver() {
    return kt_audio::AudioReceiver::create(48000, 48000, 1,
                                           std::make_shared<kt_audio::LevelMeterBlock>(),
                                           std::make_shared<std::atomic<bool>>(false), kStart);
}

// A receiver and its output come with a command ring and a playout buffer of a few megabytes,
// whose making was most of each input's time. They are made on the first call, which under
// AFL++ comes before the fork server starts: each input takes an untouched one, and the process
// ends for a fresh copy of the set once they are spent (fuzz/fresh_process.hpp).
constexpr std::size_t kSpares = 16;

Receiver take_receiver() {
    static std::vector<Receiver> spares = [] {
        std::vector<Receiver> made;
        for (std::size_t i = 0; i < kSpares; ++i) {
            made.push_back(new_receiver());
        }
        return made;
    }();
    if (spares.empty()) {
        return new_receiver();
    }
    Receiver receiver = std::move(spares.back());
    spares.pop_back();
    if (spares.empty()) {
        (void)kt_fuzz_fresh_process();
    }
    return receiver;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace std::chrono;
    static const bool quiet = (kt_core::log::set_sink(std::make_shared<Quiet>()), true);
    (void)quiet;
    const auto start = kStart;
    auto [rx, mix] = take_receiver();
    auto now = start;
    std::uint64_t position = 0;
    std::size_t offset = 0;
    // Each restart builds a playout buffer of several megabytes; a few per input are enough to
    // reach every path, more would only slow the search.
    while (offset + 4 <= size && rx->restarts() < 4) {
        const std::size_t length = (std::size_t{data[offset]} << 8 | data[offset + 1]) % 4096;
        now += milliseconds(data[offset + 2]);
        const std::uint8_t step = data[offset + 3];
        // Small steps follow the stream; the top values jump far, both ways.
        if (step < 240) {
            position += std::uint64_t{step} * 40;
        } else if (step < 248) {
            position = position * 3 + (std::uint64_t{1} << (step - 200));
        } else {
            position = ~std::uint64_t{0} - step;
        }
        offset += 4;
        const std::span<const std::uint8_t> payload(data + offset, std::min(length, size - offset));
        offset += payload.size();

        auto kind = kt_proto::classify_audio_payload(payload);
        if (auto* block = std::get_if<kt_proto::AudioBlock>(&kind)) {
            rx->push_lossless(*block, now);
        } else if (auto* s = std::get_if<kt_proto::SourceFrame>(&kind)) {
            rx->push_datagram_s(s->frame);
        } else if (auto* t = std::get_if<kt_proto::MainFrame>(&kind)) {
            rx->push_datagram_t(t->frame);
        } else {
            rx->push_opus(position, std::get<kt_proto::BareOpus>(kind).packet, now);
        }
        for (float x : kt_audio::fill_output(*mix, 480)) {
            if (!std::isfinite(x)) {
                std::abort();
            }
        }
        (void)rx->stats();
    }
    return 0;
}
