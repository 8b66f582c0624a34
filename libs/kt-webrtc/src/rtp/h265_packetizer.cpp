#include "rtp/bytes.hpp"
#include "rtp/packetizer.hpp"

namespace kt_webrtc::rtp {

namespace {

constexpr uint8_t kAp = 48, kFu = 49;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint8_t nal_type(std::span<const uint8_t> nal) {
    return (nal[0] >> 1) & 0x3f;
}

void fragment(std::span<const uint8_t> nal, size_t max_payload, Payloads& out) {
    uint8_t h0 = static_cast<uint8_t>((nal[0] & 0x81) | (kFu << 1));
    uint8_t h1 = nal[1];
    uint8_t type = nal_type(nal);
    auto rest = nal.subspan(2);
    size_t chunk = max_payload - 3;
    bool first = true;
    while (!rest.empty()) {
        size_t len = std::min(chunk, rest.size());
        bool last = len == rest.size();
        std::vector<uint8_t> p;
        p.reserve(len + 3);
        p.push_back(h0);
        p.push_back(h1);
        p.push_back(static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
        p.insert(p.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(len));
        out.push_back(std::move(p));
        rest = rest.subspan(len);
        first = false;
    }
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
            fragment(nal, max_payload, out);
            ++i;
            continue;
        }
        size_t size = 2 + 2 + nal.size();
        size_t j = i + 1;
        // The AP header carries the lowest layer id and temporal id of its units.
        uint8_t layer = static_cast<uint8_t>(((nal[0] & 1) << 5) | (nal[1] >> 3));
        uint8_t tid = nal[1] & 7;
        uint8_t forbidden = nal[0] & 0x80;
        while (j < nals.size() && nals[j].size() >= 2 && size + 2 + nals[j].size() <= max_payload) {
            size += 2 + nals[j].size();
            layer = std::min<uint8_t>(
                layer, static_cast<uint8_t>(((nals[j][0] & 1) << 5) | (nals[j][1] >> 3)));
            tid = std::min<uint8_t>(tid, nals[j][1] & 7);
            forbidden |= nals[j][0] & 0x80;
            ++j;
        }
        if (j == i + 1) {
            out.emplace_back(nal.begin(), nal.end());
            ++i;
            continue;
        }
        std::vector<uint8_t> p;
        p.reserve(size);
        p.push_back(static_cast<uint8_t>(forbidden | (kAp << 1) | (layer >> 5)));
        p.push_back(static_cast<uint8_t>(((layer & 0x1f) << 3) | tid));
        for (; i < j; ++i) {
            put_u16(p, static_cast<uint16_t>(nals[i].size()));
            p.insert(p.end(), nals[i].begin(), nals[i].end());
        }
        out.push_back(std::move(p));
    }
}

std::expected<std::vector<uint8_t>, DepacketizeError>
depacketize_h265(std::span<const std::span<const uint8_t>> payloads) {
    std::vector<uint8_t> au;
    bool in_fu = false;
    for (auto p : payloads) {
        if (p.size() < 3) {
            return std::unexpected(DepacketizeError::Truncated);
        }
        uint8_t type = nal_type(p);
        if (type == kFu) {
            bool s = p[2] & 0x80, e = p[2] & 0x40;
            if (s == in_fu) {
                return std::unexpected(DepacketizeError::Truncated);
            }
            if (s) {
                au.insert(au.end(), std::begin(kStartCode), std::end(kStartCode));
                au.push_back(static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3f) << 1)));
                au.push_back(p[1]);
            }
            au.insert(au.end(), p.begin() + 3, p.end());
            in_fu = !e;
            continue;
        }
        if (in_fu) {
            return std::unexpected(DepacketizeError::Truncated);
        }
        if (type == kAp) {
            for (size_t i = 2; i < p.size();) {
                if (i + 2 > p.size()) {
                    return std::unexpected(DepacketizeError::Truncated);
                }
                size_t len = read_u16(p.data() + i);
                if (len < 2 || i + 2 + len > p.size()) {
                    return std::unexpected(DepacketizeError::Truncated);
                }
                au.insert(au.end(), std::begin(kStartCode), std::end(kStartCode));
                au.insert(au.end(), p.begin() + static_cast<ptrdiff_t>(i + 2),
                          p.begin() + static_cast<ptrdiff_t>(i + 2 + len));
                i += 2 + len;
            }
            continue;
        }
        if (type > kFu) { // PACI and unspecified types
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
