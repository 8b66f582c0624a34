/*
 * Copies stereo frames from the shared ring into the caller's vector, using a private cursor that
 * counts frames on the same scale as the writer's `frames_written`. A read compares generation and
 * count with what it last saw, copies, then checks both again, because the writer never waits for
 * it. Where they no longer fit, the cursor jumps to the current count and the caller gets `Reset`.
 */
#include "kt_link_shm/link_reader.hpp"

#include <algorithm>
#include <bit>

namespace kt_link_shm {

LinkReadResult LinkReader::resync(uint32_t generation) noexcept {
    const LinkHeader& h = ring_.header();
    generation_seen_ = generation;
    synced_ = true;
    cursor_ = load_shared(h.frames_written);
    return Reset{load_shared(h.sample_rate)};
}

LinkReadResult LinkReader::read(std::vector<float>& destination, uint64_t frame_limit) {
    const LinkHeader& h = ring_.header();
    uint32_t generation = load_shared(h.generation);
    if (generation != generation_seen_ || !synced_) {
        return resync(generation);
    }
    const uint64_t written = load_shared(h.frames_written);
    // Without this test the unsigned subtraction below would wrap to a huge lag.
    if (written < cursor_) {
        synced_ = false;
        return resync(load_shared(h.generation));
    }
    const uint64_t lag = written - cursor_;
    if (lag > kMaxLag) {
        // The reader stays synced: at lag 229,377 it reports 114,689 lost and resumes 114,688
        // frames behind the writer.
        cursor_ = written - kLostKeep;
        return Lost{lag - kLostKeep};
    }
    if (lag == 0) {
        return Empty{};
    }

    // A limit of 0 with frames waiting yields `Frames{0}`, not `Empty`.
    const uint64_t n = std::min(frame_limit, lag);
    const size_t start = destination.size();
    destination.reserve(start + 2 * n);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t cell = load_shared(ring_.frame_cell(cursor_ + k));
        destination.push_back(frame_left(cell));
        destination.push_back(frame_right(cell));
    }

    // The copy is good only if the writer did not lap the frames we copied meanwhile.
    const uint64_t written_after = load_shared(h.frames_written);
    const uint64_t ahead = written_after > cursor_ ? written_after - cursor_ : 0;
    if (ahead > kLinkCapacity || load_shared(h.generation) != generation) {
        // Removes only what this call appended; the next read then resynchronises.
        destination.resize(start);
        synced_ = false;
        return Lost{n};
    }
    cursor_ += n;
    return Frames{n};
}

// Fields are loaded one by one, so they may straddle a writer's update.
LinkStatus read_status(const LinkRing& ring) noexcept {
    const LinkHeader& h = ring.header();
    LinkStatus s;
    s.owner = load_shared(h.owner);
    s.heartbeat_ns = load_shared(h.heartbeat_ns);
    s.sample_rate = load_shared(h.sample_rate);
    s.generation = load_shared(h.generation);
    s.frames_written = load_shared(h.frames_written);
    s.playing = load_shared(h.playing) != 0;
    s.position = load_shared(h.position);
    s.tempo = std::bit_cast<double>(load_shared(h.tempo_bits));
    return s;
}

} // namespace kt_link_shm
