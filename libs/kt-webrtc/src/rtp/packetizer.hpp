#pragma once
// Video packetizers (Annex-B access unit -> RTP payloads) and depacketizers (payloads of one
// access unit, in sequence order -> Annex-B with four-byte start codes).

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace kt_webrtc::rtp {

using Payloads = std::vector<std::vector<uint8_t>>;

enum class DepacketizeError : uint8_t { Empty, Truncated, Unsupported };

// NAL units of an Annex-B byte stream, without start codes; empty units are skipped.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> au);

// `mode` 0: one NAL unit per packet whatever its size; 1: STAP-A for small units, FU-A for large.
void packetize_h264(std::span<const uint8_t> au, size_t max_payload, uint8_t mode, Payloads& out);
std::expected<std::vector<uint8_t>, DepacketizeError>
depacketize_h264(std::span<const std::span<const uint8_t>> payloads);

// RFC 7798 without DONL: single NAL unit, aggregation packets and fragmentation units.
void packetize_h265(std::span<const uint8_t> au, size_t max_payload, Payloads& out);
std::expected<std::vector<uint8_t>, DepacketizeError>
depacketize_h265(std::span<const std::span<const uint8_t>> payloads);

} // namespace kt_webrtc::rtp
