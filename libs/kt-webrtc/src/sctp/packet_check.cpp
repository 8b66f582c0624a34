/*
 * Walks the chunks of an SCTP packet and rejects it only when an INIT or INIT ACK carries a
 * malformed parameter list. Other chunk types are stepped over by length, and a packet too short
 * for one chunk passes.
 */
#include "sctp/packet_check.hpp"

#include <cstddef>

namespace kt_webrtc::sctp {

namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChunkHeader = 4;
// Initiate tag, receiver window, stream counts and initial TSN, after the chunk header.
constexpr size_t kInitFixed = kChunkHeader + 16;
constexpr uint8_t kInit = 1;
constexpr uint8_t kInitAck = 2;

size_t load16(std::span<const uint8_t> bytes, size_t at) {
    return size_t{bytes[at]} << 8 | bytes[at + 1];
}

// Rounds up to a multiple of four: 5 becomes 8, 8 stays 8.
size_t padded(size_t length) {
    return (length + 3) & ~size_t{3};
}

bool parameters_well_formed(std::span<const uint8_t> chunk) {
    // The step rereads a length the body has already checked; its minimum of 4 guarantees
    // progress.
    for (size_t at = kInitFixed; at < chunk.size(); at += padded(load16(chunk, at + 2))) {
        if (at + 4 > chunk.size()) {
            return false;
        }
        const size_t length = load16(chunk, at + 2);
        if (length < 4 || at + length > chunk.size()) {
            return false;
        }
    }
    return true;
}

} // namespace

bool init_parameters_well_formed(std::span<const uint8_t> packet) {
    size_t at = kCommonHeader;
    while (at + kChunkHeader <= packet.size()) {
        const size_t length = load16(packet, at + 2);
        if (length < kChunkHeader || at + length > packet.size()) {
            // usrsctp discards what follows a chunk that does not fit; so do we.
            return true;
        }
        const uint8_t type = packet[at];
        // A length of exactly 20 means no parameters, so there is nothing to check.
        if ((type == kInit || type == kInitAck) && length > kInitFixed &&
            !parameters_well_formed(packet.subspan(at, length))) {
            return false;
        }
        at += padded(length);
    }
    return true;
}

} // namespace kt_webrtc::sctp
