#pragma once
// What an SCTP fuzz harness needs to forge packets the association will take: the CRC32c
// checksum, big-endian words, and a walk over a packet's chunks. Header only, no allocation.

#include <cstddef>
#include <cstdint>
#include <span>

namespace kt_fuzzing {

inline uint32_t crc32c(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xffffffff;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            crc = (crc >> 1) ^ (0x82f63b78 & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

inline uint32_t load32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline bool is_data(uint8_t type) {
    return type == 0 || type == 64; // DATA, I-DATA
}

// The chunks of a packet after its 12-byte common header, each as (offset, length); a chunk
// whose length is impossible ends the walk.
template <typename F>
void for_each_chunk(std::span<uint8_t> packet, F f) {
    size_t at = 12;
    while (at + 4 <= packet.size()) {
        const size_t length = size_t{packet[at + 2]} << 8 | packet[at + 3];
        if (length < 4 || at + length > packet.size()) {
            return;
        }
        f(at, length);
        at += (length + 3) & ~size_t{3};
    }
}

} // namespace kt_fuzzing
