#include "midi_reader.hpp"

#include "kt_link_shm/clock.hpp"

#include <cmath>
#include <limits>

namespace kt_link {

using namespace kt_link_shm;

namespace {

// A jump keeps this many of the newest publications.
constexpr uint64_t kJumpKeep = kMidiCapacity / 2;

uint64_t saturate_u64(double value) noexcept {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

} // namespace

MidiReader MidiReader::open(MidiRing ring) noexcept {
    const uint64_t start = load_shared(ring.header().write_count);
    return MidiReader(std::move(ring), start);
}

std::optional<MidiEvent> MidiReader::next_complete() noexcept {
    const MidiRingHeader& h = ring_.header();
    // A writer that keeps overwriting (or a hostile one) must not keep the audio thread here:
    // one lap of slots per call at most.
    for (uint32_t attempt = 0; attempt < kMidiCapacity; ++attempt) {
        const uint64_t written = load_shared(h.write_count);
        if (cursor_ >= written) {
            return std::nullopt;
        }
        if (written - cursor_ > kMidiCapacity) {
            cursor_ = written - kJumpKeep;
        }
        const MidiSlot& slot = ring_.slot(cursor_);
        const uint64_t seq_before = load_shared(slot.seq);
        const uint64_t time = load_shared(slot.time_ns);
        const uint32_t packed = load_shared(slot.packed);
        const uint64_t seq_after = load_shared(slot.seq);
        const uint64_t expected = cursor_ + 1;
        if (seq_before == expected && seq_after == expected) {
            cursor_ = expected;
            const uint32_t length = packed & 0xFF;
            if (length >= 1 && length <= 3) {
                return MidiEvent{time, packed};
            }
            continue;
        }
        if (seq_before > expected) {
            cursor_ = expected; // overwritten by a later lap: this publication is lost
            continue;
        }
        return std::nullopt; // being written, or not yet written in this lap
    }
    return std::nullopt;
}

std::optional<MidiEvent> MidiReader::poll(uint64_t deadline) noexcept {
    if (!held_) {
        held_ = next_complete();
        if (!held_) {
            return std::nullopt;
        }
    }
    if (held_->time_ns < deadline) {
        const MidiEvent due = *held_;
        held_.reset();
        return due;
    }
    return std::nullopt;
}

uint32_t sample_offset_for(uint64_t t, uint64_t now, double rate, uint32_t frames) noexcept {
    if (t <= now || frames == 0) {
        return 0;
    }
    const double offset = rate * static_cast<double>(t - now) / 1e9;
    const uint64_t whole = saturate_u64(offset);
    const uint64_t last = frames - 1;
    return static_cast<uint32_t>(whole < last ? whole : last);
}

// Events come in publication order, which is not time order (one due in 5 ms may be published
// before one due in 1 ms); hosts want a block's events sorted by sample offset, and one that
// re-sorts them unstably could put a note-off before its note-on. An insertion sort is stable,
// allocates nothing on the audio thread and is linear on the nearly sorted blocks seen in practice.
void sort_by_offset(BlockEvents& block) noexcept {
    for (size_t i = 1; i < block.count; ++i) {
        const OwnEvent moving = block.events[i];
        size_t j = i;
        while (j > 0 && block.events[j - 1].offset > moving.offset) {
            block.events[j] = block.events[j - 1];
            --j;
        }
        block.events[j] = moving;
    }
}

void midi_activate(MidiState& state) noexcept {
    if (state.reader) {
        return;
    }
    try {
        auto ring = MidiRing::open(kMidiSectionName);
        if (ring) {
            state.reader.emplace(MidiReader::open(std::move(*ring)));
        }
    } catch (...) {
        // Without the section the instance only passes the track's own events on.
    }
}

void midi_close(MidiState& state) noexcept {
    state.reader.reset();
}

void collect_block(MidiState& state, uint32_t frames, BlockEvents& out) noexcept {
    out.count = 0;
    if (!state.reader) {
        return;
    }
    const uint64_t now = now_ns();
    const uint64_t span = saturate_u64(static_cast<double>(frames) / state.block_rate * 1e9);
    const uint64_t deadline = span > std::numeric_limits<uint64_t>::max() - now
                                  ? std::numeric_limits<uint64_t>::max()
                                  : now + span;
    while (out.count < BlockEvents::kMax) {
        const auto event = state.reader->poll(deadline);
        if (!event) {
            break;
        }
        const uint32_t p = event->packed;
        const auto length = static_cast<uint8_t>(p);
        // Data bytes beyond the length are not part of the message, whatever the slot holds.
        out.events[out.count++] = OwnEvent{
            sample_offset_for(event->time_ns, now, state.block_rate, frames),
            length,
            static_cast<uint8_t>(p >> 8),
            length >= 2 ? static_cast<uint8_t>(p >> 16) : uint8_t{0},
            length >= 3 ? static_cast<uint8_t>(p >> 24) : uint8_t{0},
        };
    }
    sort_by_offset(out);
}

} // namespace kt_link
