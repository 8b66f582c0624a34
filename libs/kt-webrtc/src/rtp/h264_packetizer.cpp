/*
 * Packs H.264 access units into RTP payloads and unpacks them again. Oversized units are
 * fragmented and neighbours that fit together are aggregated, except in mode 0, which sends one
 * unit per packet. Unpacking only describes the H.264 byte layout and leaves the walk to
 * depacketize_units.
 */
#include "rtp/bytes.hpp"
#include "rtp/fragments.hpp"

namespace kt_webrtc::rtp {

namespace {

constexpr uint8_t kStapA = 24, kFuA = 28;

void fragment_fu_a(std::span<const uint8_t> nal, size_t max_payload, Payloads& out) {
    // The top three bits stay and the type becomes 28, while the real type moves to the next byte:
    // 0x65 gives 0x7c, then 0x85 on the first fragment.
    uint8_t indicator[] = {static_cast<uint8_t>((nal[0] & 0xe0) | kFuA)};
    fragment_nal(indicator, nal[0] & 0x1f, nal.subspan(1), max_payload, out);
}

} // namespace

void packetize_h264(std::span<const uint8_t> au, size_t max_payload, uint8_t mode, Payloads& out) {
    auto nals = split_annex_b(au);
    // max_payload is not applied in this mode.
    if (mode == 0) {
        for (auto nal : nals) {
            out.emplace_back(nal.begin(), nal.end());
        }
        return;
    }
    for (size_t i = 0; i < nals.size();) {
        auto nal = nals[i];
        if (nal.size() > max_payload) {
            fragment_fu_a(nal, max_payload, out);
            ++i;
            continue;
        }
        // Aggregate following units while the STAP-A still fits.
        size_t size = 1 + 2 + nal.size();
        size_t j = i + 1;
        uint8_t nri = nal[0] & 0x60;
        // With a limit of 1200 and units of 10, 4 and 1300 bytes, size goes from 13 to 19 and the
        // third unit starts the next round as fragments.
        while (j < nals.size() && size + 2 + nals[j].size() <= max_payload) {
            size += 2 + nals[j].size();
            nri = std::max<uint8_t>(nri, nals[j][0] & 0x60);
            ++j;
        }
        uint8_t header[] = {static_cast<uint8_t>(nri | kStapA)};
        emit_units(header, std::span(nals).subspan(i, j - i), out);
        i = j;
    }
}

std::expected<std::vector<uint8_t>, DepacketizeError>
depacketize_h264(std::span<const std::span<const uint8_t>> payloads) {
    static constexpr NalSyntax kSyntax{
        1,
        [](std::span<const uint8_t> p) { return static_cast<uint8_t>(p[0] & 0x1f); },
        kFuA,
        kStapA,
        // STAP-B, MTAP, FU-B and reserved types
        [](uint8_t type) { return type == 0 || type >= 25; },
        [](std::span<const uint8_t> fu, std::vector<uint8_t>& au) {
            // Reverses the split made when fragmenting: 0x7c and 0x85 give 0x65 back.
            au.push_back(static_cast<uint8_t>((fu[0] & 0xe0) | (fu[1] & 0x1f)));
        },
    };
    return depacketize_units(payloads, kSyntax);
}

} // namespace kt_webrtc::rtp
