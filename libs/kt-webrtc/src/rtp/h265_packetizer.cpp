/*
 * Packs H.265 access units into RTP payloads and unpacks them again, with two-byte NAL headers
 * throughout. Units over the limit are fragmented, and runs of smaller ones share an aggregation
 * packet whose header is computed from its members. Unpacking hands the H.265 layout to
 * depacketize_units.
 */
#include "rtp/bytes.hpp"
#include "rtp/fragments.hpp"

namespace kt_webrtc::rtp {

namespace {

constexpr uint8_t kAp = 48, kFu = 49;

uint8_t nal_type(std::span<const uint8_t> nal) {
    return (nal[0] >> 1) & 0x3f;
}

void fragment_h265_fu(std::span<const uint8_t> nal, size_t max_payload, Payloads& out) {
    // Keeps the top bit and the layer id's high bit, and swaps the type for 49. A unit starting
    // 0x26 0x01 gets the prefix 0x62 0x01, and its type 19 goes into the byte after it.
    uint8_t header[] = {static_cast<uint8_t>((nal[0] & 0x81) | (kFu << 1)), nal[1]};
    fragment_nal(header, nal_type(nal), nal.subspan(2), max_payload, out);
}

} // namespace

void packetize_h265(std::span<const uint8_t> au, size_t max_payload, Payloads& out) {
    auto nals = split_annex_b(au);
    for (size_t i = 0; i < nals.size();) {
        auto nal = nals[i];
        if (nal.size() < 2) { // no room for a NAL header: not a unit a decoder could use
            ++i;
            continue;
        }
        if (nal.size() > max_payload) {
            fragment_h265_fu(nal, max_payload, out);
            ++i;
            continue;
        }
        // Two bytes of AP header plus a two-byte size before the unit; a unit that ends up alone
        // is sent without either.
        size_t size = 2 + 2 + nal.size();
        size_t j = i + 1;
        // The AP header carries the lowest layer id and temporal id of its units.
        uint8_t layer = static_cast<uint8_t>(((nal[0] & 1) << 5) | (nal[1] >> 3));
        uint8_t tid = nal[1] & 7;
        uint8_t forbidden = nal[0] & 0x80;
        // A unit too short for a header ends the run, since its second byte is read below; the
        // outer loop then skips it.
        while (j < nals.size() && nals[j].size() >= 2 && size + 2 + nals[j].size() <= max_payload) {
            size += 2 + nals[j].size();
            layer = std::min<uint8_t>(
                layer, static_cast<uint8_t>(((nals[j][0] & 1) << 5) | (nals[j][1] >> 3)));
            tid = std::min<uint8_t>(tid, nals[j][1] & 7);
            // One member with this bit set marks the whole packet.
            forbidden |= nals[j][0] & 0x80;
            ++j;
        }
        // The six-bit layer id straddles both bytes: its high bit ends the first, its low five
        // lead the second. Layer 0 with temporal id 1 gives 0x60 0x01.
        uint8_t header[] = {static_cast<uint8_t>(forbidden | (kAp << 1) | (layer >> 5)),
                            static_cast<uint8_t>(((layer & 0x1f) << 3) | tid)};
        emit_units(header, std::span(nals).subspan(i, j - i), out);
        i = j;
    }
}

std::expected<std::vector<uint8_t>, DepacketizeError>
depacketize_h265(std::span<const std::span<const uint8_t>> payloads) {
    static constexpr NalSyntax kSyntax{
        2,
        [](std::span<const uint8_t> p) { return nal_type(p); },
        kFu,
        kAp,
        [](uint8_t type) { return type > kFu; }, // PACI and unspecified types
        [](std::span<const uint8_t> fu, std::vector<uint8_t>& au) {
            // The type returns from the third byte to its place in the first: 0x62 0x01 0x93
            // restores 0x26 0x01.
            au.push_back(static_cast<uint8_t>((fu[0] & 0x81) | ((fu[2] & 0x3f) << 1)));
            au.push_back(fu[1]);
        },
    };
    return depacketize_units(payloads, kSyntax);
}

} // namespace kt_webrtc::rtp
