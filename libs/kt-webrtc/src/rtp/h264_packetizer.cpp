#include "rtp/bytes.hpp"
#include "rtp/packetizer.hpp"

namespace kt_webrtc::rtp {

namespace {

constexpr uint8_t kStapA = 24, kFuA = 28;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void fragment(std::span<const uint8_t> nal, size_t max_payload, Payloads& out) {
    uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xe0) | kFuA);
    uint8_t type = nal[0] & 0x1f;
    auto rest = nal.subspan(1);
    size_t chunk = max_payload - 2;
    bool first = true;
    while (!rest.empty()) {
        size_t len = std::min(chunk, rest.size());
        bool last = len == rest.size();
        std::vector<uint8_t> p;
        p.reserve(len + 2);
        p.push_back(indicator);
        p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
        p.insert(p.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(len));
        out.push_back(std::move(p));
        rest = rest.subspan(len);
        first = false;
    }
}

} // namespace

void packetize_h264(std::span<const uint8_t> au, size_t max_payload, uint8_t mode, Payloads& out) {
    auto nals = split_annex_b(au);
    if (mode == 0) {
        for (auto nal : nals) {
            out.emplace_back(nal.begin(), nal.end());
        }
        return;
    }
    for (size_t i = 0; i < nals.size();) {
        auto nal = nals[i];
        if (nal.size() > max_payload) {
            fragment(nal, max_payload, out);
            ++i;
            continue;
        }
        // Aggregate following units while the STAP-A still fits.
        size_t size = 1 + 2 + nal.size();
        size_t j = i + 1;
        uint8_t nri = nal[0] & 0x60;
        while (j < nals.size() && size + 2 + nals[j].size() <= max_payload) {
            size += 2 + nals[j].size();
            nri = std::max<uint8_t>(nri, nals[j][0] & 0x60);
            ++j;
        }
        if (j == i + 1) {
            out.emplace_back(nal.begin(), nal.end());
            ++i;
            continue;
        }
        std::vector<uint8_t> p;
        p.reserve(size);
        p.push_back(static_cast<uint8_t>(nri | kStapA));
        for (; i < j; ++i) {
            put_u16(p, static_cast<uint16_t>(nals[i].size()));
            p.insert(p.end(), nals[i].begin(), nals[i].end());
        }
        out.push_back(std::move(p));
    }
}

std::expected<std::vector<uint8_t>, DepacketizeError>
depacketize_h264(std::span<const std::span<const uint8_t>> payloads) {
    std::vector<uint8_t> au;
    bool in_fu = false;
    auto start_nal = [&](uint8_t header) {
        au.insert(au.end(), std::begin(kStartCode), std::end(kStartCode));
        au.push_back(header);
    };
    for (auto p : payloads) {
        if (p.empty()) {
            return std::unexpected(DepacketizeError::Truncated);
        }
        uint8_t type = p[0] & 0x1f;
        if (type == kFuA) {
            if (p.size() < 3) {
                return std::unexpected(DepacketizeError::Truncated);
            }
            bool s = p[1] & 0x80, e = p[1] & 0x40;
            if (s == in_fu) { // a start inside a unit, or a middle without a start
                return std::unexpected(DepacketizeError::Truncated);
            }
            if (s) {
                start_nal(static_cast<uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f)));
            }
            au.insert(au.end(), p.begin() + 2, p.end());
            in_fu = !e;
            continue;
        }
        if (in_fu) {
            return std::unexpected(DepacketizeError::Truncated);
        }
        if (type == kStapA) {
            for (size_t i = 1; i < p.size();) {
                if (i + 2 > p.size()) {
                    return std::unexpected(DepacketizeError::Truncated);
                }
                size_t len = read_u16(p.data() + i);
                if (len == 0 || i + 2 + len > p.size()) {
                    return std::unexpected(DepacketizeError::Truncated);
                }
                au.insert(au.end(), std::begin(kStartCode), std::end(kStartCode));
                au.insert(au.end(), p.begin() + static_cast<ptrdiff_t>(i + 2),
                          p.begin() + static_cast<ptrdiff_t>(i + 2 + len));
                i += 2 + len;
            }
            continue;
        }
        if (type == 0 || type >= 25) { // STAP-B, MTAP, FU-B and reserved types
            return std::unexpected(DepacketizeError::Unsupported);
        }
        au.insert(au.end(), std::begin(kStartCode), std::end(kStartCode));
        au.insert(au.end(), p.begin(), p.end());
    }
    if (in_fu) {
        return std::unexpected(DepacketizeError::Truncated);
    }
    if (au.empty()) {
        return std::unexpected(DepacketizeError::Empty);
    }
    return au;
}

} // namespace kt_webrtc::rtp
