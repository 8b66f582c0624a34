#include "rtp/packet.hpp"

#include "rtp/bytes.hpp"

namespace kt_webrtc::rtp {

namespace {

void read_one_byte_extensions(std::span<const uint8_t> ext, uint8_t mid_id, RtpHeader& h) {
    size_t i = 0;
    while (i < ext.size()) {
        uint8_t id = ext[i] >> 4;
        if (id == 0) { // padding
            ++i;
            continue;
        }
        if (id == 15) {
            return;
        }
        size_t len = (ext[i] & 0x0f) + 1;
        if (i + 1 + len > ext.size()) {
            return;
        }
        if (id == mid_id) {
            h.mid.emplace(reinterpret_cast<const char*>(ext.data() + i + 1), len);
        }
        i += 1 + len;
    }
}

void read_two_byte_extensions(std::span<const uint8_t> ext, uint8_t mid_id, RtpHeader& h) {
    size_t i = 0;
    while (i < ext.size()) {
        uint8_t id = ext[i];
        if (id == 0) {
            ++i;
            continue;
        }
        if (i + 2 > ext.size()) {
            return;
        }
        size_t len = ext[i + 1];
        if (i + 2 + len > ext.size()) {
            return;
        }
        if (id == mid_id && len > 0) {
            h.mid.emplace(reinterpret_cast<const char*>(ext.data() + i + 2), len);
        }
        i += 2 + len;
    }
}

} // namespace

std::optional<RtpView> parse_rtp(std::span<const uint8_t> p, std::optional<uint8_t> mid_id) {
    if (p.size() < 12 || (p[0] >> 6) != 2) {
        return std::nullopt;
    }
    RtpView v;
    v.header.marker = (p[1] & 0x80) != 0;
    v.header.pt = p[1] & 0x7f;
    v.header.seq = read_u16(p.data() + 2);
    v.header.timestamp = read_u32(p.data() + 4);
    v.header.ssrc = read_u32(p.data() + 8);
    size_t pos = 12 + 4 * size_t(p[0] & 0x0f);
    if (pos > p.size()) {
        return std::nullopt;
    }
    if (p[0] & 0x10) {
        if (pos + 4 > p.size()) {
            return std::nullopt;
        }
        uint16_t profile = read_u16(p.data() + pos);
        size_t len = 4 * size_t(read_u16(p.data() + pos + 2));
        if (pos + 4 + len > p.size()) {
            return std::nullopt;
        }
        auto ext = p.subspan(pos + 4, len);
        if (mid_id && profile == 0xBEDE) {
            read_one_byte_extensions(ext, *mid_id, v.header);
        } else if (mid_id && (profile & 0xfff0) == 0x1000) {
            read_two_byte_extensions(ext, *mid_id, v.header);
        }
        pos += 4 + len;
    }
    size_t end = p.size();
    if (p[0] & 0x20) {
        size_t pad = p.back();
        if (pad == 0 || pad > end - pos) {
            return std::nullopt;
        }
        end -= pad;
    }
    v.payload = p.subspan(pos, end - pos);
    return v;
}

void write_rtp(std::vector<uint8_t>& out, const RtpHeader& h, std::optional<uint8_t> mid_id,
               std::span<const uint8_t> payload) {
    bool with_mid =
        mid_id && *mid_id >= 1 && *mid_id <= 14 && h.mid && !h.mid->empty() && h.mid->size() <= 16;
    out.reserve(out.size() + 12 + (with_mid ? 24 : 0) + payload.size());
    out.push_back(with_mid ? 0x90 : 0x80);
    out.push_back(static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.pt & 0x7f)));
    put_u16(out, h.seq);
    put_u32(out, h.timestamp);
    put_u32(out, h.ssrc);
    if (with_mid) {
        size_t words = (1 + h.mid->size() + 3) / 4;
        put_u16(out, 0xBEDE);
        put_u16(out, static_cast<uint16_t>(words));
        out.push_back(static_cast<uint8_t>((*mid_id << 4) | (h.mid->size() - 1)));
        out.insert(out.end(), h.mid->begin(), h.mid->end());
        out.resize(out.size() + words * 4 - 1 - h.mid->size(), 0);
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

} // namespace kt_webrtc::rtp
