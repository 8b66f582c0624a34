#pragma once
// The desktop program's side of the Vido section: the frame reader and the header values that the
// audio capture, the transport publication and the diagnostics look at.

#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/section.hpp"

#include <cstdint>
#include <variant>
#include <vector>

namespace kt_link_shm {

struct Frames {
    uint64_t count;
};
struct Empty {};
struct Reset {
    uint32_t sample_rate;
};
struct Lost {
    uint64_t count;
};
using LinkReadResult = std::variant<Frames, Empty, Reset, Lost>;

// The reader never replays frames written before it synchronised, and never fails: a writer far
// ahead costs skipped frames, a copy overtaken by the writer is discarded, and a new owner, a rate
// change or a restarted count re-bases it.
class LinkReader {
public:
    // Beyond this lag the reader jumps forward, leaving kLostKeep frames to read.
    static constexpr uint64_t kMaxLag = kLinkCapacity / 8 * 7;
    static constexpr uint64_t kLostKeep = kLinkCapacity / 16 * 7;

    explicit LinkReader(LinkRing ring) noexcept : ring_(std::move(ring)) {}

    // Appends up to frame_limit interleaved left/right frames to destination.
    LinkReadResult read(std::vector<float>& destination, uint64_t frame_limit);

    const LinkRing& ring() const noexcept { return ring_; }
    uint64_t cursor() const noexcept { return cursor_; }
    bool synced() const noexcept { return synced_; }

private:
    LinkReadResult resync(uint32_t generation) noexcept;

    LinkRing ring_;
    uint64_t cursor_ = 0;
    uint32_t generation_seen_ = 0xFFFF'FFFF;
    bool synced_ = false;
};

// One consistent-enough look at the header's owner, liveness and transport fields. The fields come
// from separate loads: a writer may change them in between, as the transport contract allows.
struct LinkStatus {
    uint64_t owner = 0;
    uint64_t heartbeat_ns = 0;
    uint32_t sample_rate = 0;
    uint32_t generation = 0;
    uint64_t frames_written = 0;
    bool playing = false;
    int64_t position = 0;
    double tempo = 0.0;

    uint64_t heartbeat_age(uint64_t now) const noexcept { return age_ns(now, heartbeat_ns); }
    // The audio capture and the diagnostics take the DAW's sound from the section only then.
    bool live(uint64_t now) const noexcept { return owner != 0 && heartbeat_age(now) < kLiveAgeNs; }
    // The transport is still published at exactly the liveness limit.
    bool transport_valid(uint64_t now) const noexcept {
        return owner != 0 && heartbeat_age(now) <= kLiveAgeNs;
    }
};

LinkStatus read_status(const LinkRing& ring) noexcept;

} // namespace kt_link_shm
