/*
 * Cuts an access unit into NAL units and packs them into RTP payloads, then does the reverse for
 * received payloads. On the way out, the codec packetizers call split_annex_b and hand the units
 * to fragment_nal when they are too big, or to emit_units otherwise. On the way in,
 * depacketize_units walks the payloads in order, with a NalSyntax supplying the codec's details,
 * and rebuilds a stream with four-byte start codes. The spans from splitting view the caller's
 * buffer, so that buffer must outlive them.
 */
#include "rtp/bytes.hpp"
#include "rtp/fragments.hpp"

#include <cstdint>

namespace kt_webrtc::rtp {

// For 00 00 00 01 67 00 00 01 68 the three-byte pattern matches at 1 and 5, giving the units 67
// and 68. Bytes before the first start code are dropped, and empty input gives an empty list.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> au) {
    std::vector<std::span<const uint8_t>> nals;
    size_t n = au.size();
    size_t i = 0;
    constexpr size_t kNone = SIZE_MAX;
    size_t start = kNone;
    auto close = [&](size_t end) {
        // Trailing zero bytes belong to the next start code (or are trailing_zero_8bits).
        while (end > start && au[end - 1] == 0) {
            --end;
        }
        // Back-to-back start codes produce no unit. The packetizers read a unit's first byte
        // unchecked and rely on this.
        if (end > start) {
            nals.push_back(au.subspan(start, end - start));
        }
    };
    // Written as an addition because n - 3 would wrap for inputs shorter than three bytes.
    while (i + 3 <= n) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            if (start != kNone) {
                close(i);
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != kNone) {
        close(n);
    } else if (n > 0) {
        nals.push_back(au); // no start code: one bare NAL unit
    }
    return nals;
}

void append_start_code(std::vector<uint8_t>& au) {
    au.insert(au.end(), {0, 0, 0, 1});
}

void fragment_nal(std::span<const uint8_t> prefix, uint8_t type, std::span<const uint8_t> body,
                  size_t max_payload, Payloads& out) {
    // max_payload must be greater than prefix.size() + 1: the subtraction is unsigned, and a chunk
    // of 0 would never shrink body. With 1200 and a one-byte prefix the chunk is 1198, so a
    // 3000-byte body becomes 1198, 1198 and 604.
    size_t chunk = max_payload - prefix.size() - 1;
    bool first = true;
    while (!body.empty()) {
        size_t len = std::min(chunk, body.size());
        bool last = len == body.size();
        std::vector<uint8_t> p;
        p.reserve(prefix.size() + 1 + len);
        p.insert(p.end(), prefix.begin(), prefix.end());
        // The start and end bits share this byte with the type, so type must stay below 0x40. A
        // body that fits one chunk would carry both bits.
        p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
        p.insert(p.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(len));
        out.push_back(std::move(p));
        body = body.subspan(len);
        first = false;
    }
}

void emit_units(std::span<const uint8_t> aggregate_header,
                std::span<const std::span<const uint8_t>> units, Payloads& out) {
    // A lone unit needs neither header nor size, so aggregate_header is ignored here.
    if (units.size() == 1) {
        out.emplace_back(units[0].begin(), units[0].end());
        return;
    }
    std::vector<uint8_t> p(aggregate_header.begin(), aggregate_header.end());
    for (auto u : units) {
        put_u16(p, static_cast<uint16_t>(u.size()));
        p.insert(p.end(), u.begin(), u.end());
    }
    out.push_back(std::move(p));
}

// On false, au may already hold the units before the bad one, so the caller has to discard it. An
// empty body succeeds and appends nothing.
bool append_aggregated(std::span<const uint8_t> body, size_t min_size, std::vector<uint8_t>& au) {
    while (!body.empty()) {
        if (body.size() < 2) {
            return false;
        }
        size_t len = read_u16(body.data());
        if (len < min_size || 2 + len > body.size()) {
            return false;
        }
        append_start_code(au);
        au.insert(au.end(), body.begin() + 2, body.begin() + static_cast<ptrdiff_t>(2 + len));
        body = body.subspan(2 + len);
    }
    return true;
}

std::expected<std::vector<uint8_t>, DepacketizeError>
depacketize_units(std::span<const std::span<const uint8_t>> payloads, const NalSyntax& syntax) {
    std::vector<uint8_t> au;
    bool in_fu = false;
    size_t fu_header = syntax.header_size; // the S/E/type byte follows the payload header
    for (auto p : payloads) {
        // H.264 has one-byte units (end of sequence, end of stream).
        if (p.size() < syntax.header_size) {
            return std::unexpected(DepacketizeError::Truncated);
        }
        uint8_t type = syntax.type(p);
        if (type == syntax.fu_type) {
            // The S/E/type byte at index fu_header must exist before it is read.
            if (p.size() <= fu_header) {
                return std::unexpected(DepacketizeError::Truncated);
            }
            bool s = p[fu_header] & 0x80, e = p[fu_header] & 0x40;
            if (s == in_fu) { // a start inside a unit, or a middle without a start
                return std::unexpected(DepacketizeError::Truncated);
            }
            if (s) {
                append_start_code(au);
                // Fragments carry the unit's body without its NAL header, so the header is written
                // once, at the start fragment.
                syntax.restore_header(p, au);
            }
            au.insert(au.end(), p.begin() + static_cast<ptrdiff_t>(fu_header + 1), p.end());
            in_fu = !e;
            continue;
        }
        // Another kind of payload while a unit is still open means its end fragment never came.
        if (in_fu) {
            return std::unexpected(DepacketizeError::Truncated);
        }
        if (type == syntax.aggregate_type) {
            if (!append_aggregated(p.subspan(syntax.header_size), syntax.header_size, au)) {
                return std::unexpected(DepacketizeError::Truncated);
            }
            continue;
        }
        if (syntax.unsupported(type)) {
            return std::unexpected(DepacketizeError::Unsupported);
        }
        append_start_code(au);
        au.insert(au.end(), p.begin(), p.end());
    }
    if (in_fu) {
        return std::unexpected(DepacketizeError::Truncated);
    }
    // Reached with no payloads, or with only aggregation packets whose bodies are empty.
    if (au.empty()) {
        return std::unexpected(DepacketizeError::Empty);
    }
    return au;
}

} // namespace kt_webrtc::rtp
