#pragma once
// The MIDI plug-in's side of the MIDI section: each active instance reads every publication made
// after it opened the section and places it in the audio block where it is due. Runs on the host's
// audio thread: no allocation, no lock, one clock read per block.

#include "kt_link_shm/section.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kt_link {

struct MidiEvent {
    uint64_t time_ns;
    uint32_t packed;
};

class MidiReader {
public:
    // Starts at the current write count: nothing published earlier is replayed.
    static MidiReader open(kt_link_shm::MidiRing ring) noexcept;

    // The next complete event due strictly before the deadline, or nothing. An event read but not
    // yet due is held for a later call.
    std::optional<MidiEvent> poll(uint64_t deadline) noexcept;

    uint64_t cursor() const noexcept { return cursor_; }

private:
    MidiReader(kt_link_shm::MidiRing ring, uint64_t cursor) noexcept
        : ring_(std::move(ring)), cursor_(cursor) {}
    std::optional<MidiEvent> next_complete() noexcept;

    kt_link_shm::MidiRing ring_;
    uint64_t cursor_;
    std::optional<MidiEvent> held_;
};

// Sample offset in a block of `frames` frames starting at `now` of an event due at `t`.
uint32_t sample_offset_for(uint64_t t, uint64_t now, double rate, uint32_t frames) noexcept;

struct OwnEvent {
    uint32_t offset;
    uint8_t length;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

// One block's own events, on the audio thread's stack.
struct BlockEvents {
    static constexpr size_t kMax = 512;
    std::array<OwnEvent, kMax> events;
    size_t count = 0;
};

struct MidiState {
    std::optional<MidiReader> reader;
    double block_rate = 48'000.0;
    double setup_rate = 48'000.0; // VST3: from setupProcessing, copied at activation
};

void midi_activate(MidiState& state) noexcept;
void midi_close(MidiState& state) noexcept;

// Polls the events due in a block of n frames (at most 512) and gives each its offset; the
// block's events come out in offset order, events at one offset in publication order.
void collect_block(MidiState& state, uint32_t frames, BlockEvents& out) noexcept;
// Stable, in place, without allocating.
void sort_by_offset(BlockEvents& block) noexcept;

} // namespace kt_link
