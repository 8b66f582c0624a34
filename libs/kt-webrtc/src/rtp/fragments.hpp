#pragma once
// What H.264 (RFC 6184) and H.265 (RFC 7798) share: fragmentation units carry a codec-specific
// prefix, a start/end/type byte and a slice of the NAL unit's body; aggregation packets carry
// units behind 16-bit sizes.

#include "rtp/packetizer.hpp"

#include <expected>
#include <optional>

namespace kt_webrtc::rtp {

// Splits `body` (the NAL unit without its header) into FU packets of at most `max_payload`.
void fragment_nal(std::span<const uint8_t> prefix, uint8_t type, std::span<const uint8_t> body,
                  size_t max_payload, Payloads& out);

// One packet: the single unit as it is, or several behind `aggregate_header` with sizes.
void emit_units(std::span<const uint8_t> aggregate_header,
                std::span<const std::span<const uint8_t>> units, Payloads& out);

// Appends each size-prefixed unit of an aggregation packet's body with a start code;
// false when a size runs past the end or is below `min_size`.
bool append_aggregated(std::span<const uint8_t> body, size_t min_size, std::vector<uint8_t>& au);

void append_start_code(std::vector<uint8_t>& au);

// The payload syntax of one codec, for `depacketize_units`.
struct NalSyntax {
    size_t header_size; // 1 for H.264, 2 for H.265
    uint8_t (*type)(std::span<const uint8_t> payload);
    uint8_t fu_type;
    uint8_t aggregate_type;
    bool (*unsupported)(uint8_t type);
    // Writes the NAL header a fragmentation unit stands for.
    void (*restore_header)(std::span<const uint8_t> fu, std::vector<uint8_t>& au);
};

std::expected<std::vector<uint8_t>, DepacketizeError>
depacketize_units(std::span<const std::span<const uint8_t>> payloads, const NalSyntax& syntax);

} // namespace kt_webrtc::rtp
