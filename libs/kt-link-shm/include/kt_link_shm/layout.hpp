#pragma once
// Byte layouts of the two link sections. They are a wire format between two processes: every
// offset and width is fixed, and both deliverables compile this one definition.

#include <cstddef>
#include <cstdint>

namespace kt_link_shm {

constexpr const char* kLinkSectionName = "KestruneLink.v1";
constexpr const char* kMidiSectionName = "KestruneMidi.v1";

constexpr uint32_t magic_of(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// --- Vido section -------------------------------------------------------------------------------

constexpr uint32_t kLinkMagic = magic_of("KTLK");
constexpr uint32_t kLinkVersion = 1;
constexpr uint32_t kLinkCapacity = 262'144; // frames; a power of two
constexpr uint64_t kLinkFrameMask = kLinkCapacity - 1;
constexpr uint32_t kLinkChannels = 2;
constexpr size_t kLinkHeaderSize = 128;
constexpr size_t kLinkFrameSize = 8;
constexpr size_t kLinkSectionSize = kLinkHeaderSize + size_t{kLinkCapacity} * kLinkFrameSize;
// A section is live while its owner's heartbeat is younger than this.
constexpr uint64_t kLiveAgeNs = 500'000'000;

struct LinkHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t capacity;
    uint32_t channels;
    uint64_t owner;
    uint64_t heartbeat_ns;
    uint32_t sample_rate;
    uint32_t generation;
    uint64_t frames_written;
    uint32_t playing;
    uint8_t reserved0[4];
    int64_t position;
    uint64_t tempo_bits; // f64, kept as bits so that it is stored and loaded atomically
    uint8_t reserved1[56];
};

static_assert(sizeof(LinkHeader) == kLinkHeaderSize);
static_assert(offsetof(LinkHeader, owner) == 16);
static_assert(offsetof(LinkHeader, heartbeat_ns) == 24);
static_assert(offsetof(LinkHeader, sample_rate) == 32);
static_assert(offsetof(LinkHeader, generation) == 36);
static_assert(offsetof(LinkHeader, frames_written) == 40);
static_assert(offsetof(LinkHeader, playing) == 48);
static_assert(offsetof(LinkHeader, position) == 56);
static_assert(offsetof(LinkHeader, tempo_bits) == 64);
static_assert(kLinkSectionSize == 2'097'280);

// Offset of frame k (on the frames_written scale) from the start of the section.
constexpr size_t link_frame_offset(uint64_t k) {
    return kLinkHeaderSize + static_cast<size_t>(k & kLinkFrameMask) * kLinkFrameSize;
}

// --- MIDI section -------------------------------------------------------------------------------

constexpr uint32_t kMidiMagic = magic_of("KTMD");
constexpr uint32_t kMidiCapacity = 4'096; // slots; a power of two
constexpr uint64_t kMidiSlotMask = kMidiCapacity - 1;
constexpr size_t kMidiHeaderSize = 64;
constexpr size_t kMidiSlotSize = 24;
constexpr size_t kMidiSectionSize = kMidiHeaderSize + size_t{kMidiCapacity} * kMidiSlotSize;

struct MidiRingHeader {
    uint32_t magic;
    uint32_t capacity;
    uint64_t write_count;
    uint64_t last_write_ns;
    uint8_t reserved[40];
};

struct MidiSlot {
    uint64_t seq;
    uint64_t time_ns;
    uint32_t packed;
    uint8_t reserved[4];
};

static_assert(sizeof(MidiRingHeader) == kMidiHeaderSize);
static_assert(offsetof(MidiRingHeader, write_count) == 8);
static_assert(offsetof(MidiRingHeader, last_write_ns) == 16);
static_assert(sizeof(MidiSlot) == kMidiSlotSize);
static_assert(offsetof(MidiSlot, time_ns) == 8);
static_assert(offsetof(MidiSlot, packed) == 16);
static_assert(kMidiSectionSize == 98'368);

constexpr size_t midi_slot_offset(uint64_t publication) {
    return kMidiHeaderSize + static_cast<size_t>(publication & kMidiSlotMask) * kMidiSlotSize;
}

// A short MIDI message as the slots carry it: length in bits 0-7, then status and data bytes.
constexpr uint32_t pack_midi(uint8_t length, uint8_t status, uint8_t data1, uint8_t data2) {
    return uint32_t{length} | uint32_t{status} << 8 |
           uint32_t{length >= 2 ? data1 : uint8_t{0}} << 16 |
           uint32_t{length >= 3 ? data2 : uint8_t{0}} << 24;
}

} // namespace kt_link_shm
