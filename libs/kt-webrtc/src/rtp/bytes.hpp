/*
 * Reads and appends fixed-width integers, most significant byte first, with the wider forms built
 * from the narrower ones where they fit. The readers take a bare pointer and check no length, so
 * the caller must first make sure enough bytes remain.
 */
#pragma once
// Big-endian field access shared by the RTP codecs.

#include <cstdint>
#include <vector>

namespace kt_webrtc::rtp {

inline uint16_t read_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t read_u24(const uint8_t* p) {
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
inline uint32_t read_u32(const uint8_t* p) {
    // The casts keep the shift unsigned; a plain byte promotes to int, where a top byte of 0x80 or
    // more would reach the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t read_u64(const uint8_t* p) {
    return uint64_t(read_u32(p)) << 32 | read_u32(p + 4);
}
inline void put_u16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}
// Only the low 24 bits are written; anything above them is dropped.
inline void put_u24(std::vector<uint8_t>& o, uint32_t v) {
    o.push_back(static_cast<uint8_t>(v >> 16));
    put_u16(o, static_cast<uint16_t>(v));
}
inline void put_u32(std::vector<uint8_t>& o, uint32_t v) {
    put_u16(o, static_cast<uint16_t>(v >> 16));
    put_u16(o, static_cast<uint16_t>(v));
}
inline void put_u64(std::vector<uint8_t>& o, uint64_t v) {
    put_u32(o, static_cast<uint32_t>(v >> 32));
    put_u32(o, static_cast<uint32_t>(v));
}

} // namespace kt_webrtc::rtp
