/*
 * Publishes stereo frames, transport and sample rate through a shared ring that has one owner at a
 * time. link_activate opens the ring and sets the rate, but ownership is claimed only by the first
 * write, through take_over; until then heartbeat and set_transport do nothing. A change of
 * `generation` tells readers to start afresh, and link_close gives the ring up.
 */
#include "link_writer.hpp"

#include "kt_link_shm/clock.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <unistd.h>

namespace kt_link {

using namespace kt_link_shm;

LinkWriter LinkWriter::open(LinkRing ring) noexcept {
    const auto address = reinterpret_cast<uintptr_t>(&ring);
    const uint64_t pid = static_cast<uint64_t>(getpid());
    // Process id, object address and clock together tell writers apart, even within one process.
    // The final `| 1u` keeps the id from being 0, which marks a ring without an owner.
    const uint64_t id = ((pid << 40) ^ std::rotl(uint64_t{address}, 17) ^ now_ns()) | 1u;
    return LinkWriter(std::move(ring), id);
}

bool LinkWriter::owns() const noexcept {
    return load_shared(ring_.header().owner) == id_;
}

bool LinkWriter::take_over() noexcept {
    LinkHeader& h = ring_.header();
    uint64_t owner = load_shared(h.owner);
    // A ring is free when it has no owner or when its owner's heartbeat has reached kLiveAgeNs, as
    // after a crash.
    if (owner != 0 && age_ns(now_ns(), load_shared(h.heartbeat_ns)) < kLiveAgeNs) {
        return false;
    }
    // Succeeds only if the owner is still the one judged above, so of two writers that compete for
    // a stale ring just one wins.
    if (!std::atomic_ref<uint64_t>(h.owner).compare_exchange_strong(owner, id_,
                                                                    std::memory_order_acq_rel)) {
        return false;
    }
    store_shared(h.sample_rate, rate_);
    store_shared(h.frames_written, uint64_t{0});
    store_shared(h.heartbeat_ns, now_ns());
    // Raised last with release order, so a reader that acquires the new generation also sees the
    // rate and the count reset above.
    std::atomic_ref<uint32_t>(h.generation).fetch_add(1, std::memory_order_acq_rel);
    return true;
}

bool LinkWriter::write(const float* left, size_t left_count, const float* right,
                       size_t right_count) noexcept {
    if (!owns() && !take_over()) {
        return false;
    }
    LinkHeader& h = ring_.header();
    // Unequal channels are cut to the shorter one, so neither buffer is read past its end.
    const size_t n = left_count < right_count ? left_count : right_count;
    // The count keeps growing from block to block: with base 1000 and n 512, frames 1000 to 1511
    // are filled and then 1512 is published.
    const uint64_t base = load_shared(h.frames_written);
    for (size_t i = 0; i < n; ++i) {
        store_shared(ring_.frame_cell(base + i), pack_frame(left[i], right[i]));
    }
    // Frames first, then the count that publishes them, then the heartbeat.
    store_shared(h.frames_written, base + n);
    store_shared(h.heartbeat_ns, now_ns());
    return true;
}

// Refreshes only an ownership already held; it never claims the ring.
void LinkWriter::heartbeat() noexcept {
    if (owns()) {
        store_shared(ring_.header().heartbeat_ns, now_ns());
    }
}

void LinkWriter::set_transport(bool playing, int64_t position, double tempo) noexcept {
    if (!owns()) {
        return;
    }
    LinkHeader& h = ring_.header();
    store_shared(h.playing, playing ? 1u : 0u);
    store_shared(h.position, position);
    // The double travels as its 64-bit pattern, so it can be stored as one integer.
    store_shared(h.tempo_bits, std::bit_cast<uint64_t>(tempo));
}

void LinkWriter::set_sample_rate(uint32_t rate) noexcept {
    // Remembered even without ownership, because take_over writes it into the header later.
    rate_ = rate;
    if (!owns()) {
        return;
    }
    // A new rate re-bases the readers as a take-over does.
    LinkHeader& h = ring_.header();
    store_shared(h.sample_rate, rate);
    store_shared(h.frames_written, uint64_t{0});
    std::atomic_ref<uint32_t>(h.generation).fetch_add(1, std::memory_order_acq_rel);
}

// Swaps the owner to 0 only if it is still this writer, so a ring that another has taken over
// meanwhile is left alone.
void LinkWriter::release() noexcept {
    uint64_t expected = id_;
    std::atomic_ref<uint64_t>(ring_.header().owner)
        .compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

uint32_t round_rate(double rate) noexcept {
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(rate > 0.0)) {
        return 0;
    }
    const double rounded = std::round(rate);
    // Converting an out-of-range double to an integer is undefined, so large rates and infinity
    // are capped first. 44100.4 passes and becomes 44100.
    if (rounded >= 4'294'967'295.0) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(rounded);
}

void link_activate(VidoState& state, double host_rate) noexcept {
    state.activation_rate = round_rate(host_rate);
    // A writer that is still open is kept and only gets the new rate. The function is noexcept, so
    // an exception leaving it would end the host's process.
    if (!state.writer) {
        // Opening builds error texts; a failure of any kind leaves the instance a pass-through.
        try {
            auto ring = LinkRing::open(kLinkSectionName);
            if (!ring) {
                return;
            }
            state.writer.emplace(LinkWriter::open(std::move(*ring)));
        } catch (...) {
            return;
        }
    }
    state.writer->set_sample_rate(state.activation_rate);
}

void link_close(VidoState& state) noexcept {
    if (state.writer) {
        state.writer->release();
        state.writer.reset();
    }
}

int64_t clap_position_samples(int64_t song_pos_seconds, double host_rate) noexcept {
    // The position is fixed point with 31 fractional bits: 3221225472 / 2^31 = 1.5 seconds, which
    // at 48000 Hz is sample 72000.
    const double samples = static_cast<double>(song_pos_seconds) / 2147483648.0 * host_rate;
    if (std::isnan(samples)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (samples >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    if (samples <= -9223372036854775808.0) {
        return std::numeric_limits<int64_t>::min();
    }
    // In range by now; the cast drops the fraction toward zero.
    return static_cast<int64_t>(samples);
}

} // namespace kt_link
