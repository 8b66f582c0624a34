/*
 * Converts between RTP packets in bytes and a header with a payload. parse_rtp walks the fixed
 * header, the CSRC list, the extension block and the padding in that order, checking each length
 * before reading on, and hands extension elements to read_element through one of two loops.
 * write_rtp builds the reverse with one-byte elements only. A parsed payload is a view into the
 * input, so the input buffer has to outlive it, while the MID is copied.
 */
#include "rtp/packet.hpp"

#include "rtp/bytes.hpp"

namespace kt_webrtc::rtp {

namespace {

// An empty MID, or a transport sequence number that is not exactly two bytes, is ignored without
// failing the packet.
void read_element(uint8_t id, std::span<const uint8_t> data, const ExtensionIds& ids, RtpView& v) {
    if (ids.mid && id == *ids.mid && !data.empty()) {
        v.header.mid.emplace(reinterpret_cast<const char*>(data.data()), data.size());
    } else if (ids.transport_cc && id == *ids.transport_cc && data.size() == 2) {
        v.transport_seq = read_u16(data.data());
    }
}

void read_one_byte_extensions(std::span<const uint8_t> ext, const ExtensionIds& ids, RtpView& h) {
    size_t i = 0;
    while (i < ext.size()) {
        uint8_t id = ext[i] >> 4;
        if (id == 0) { // padding
            ++i;
            continue;
        }
        // Id 15 is reserved in the one-byte form and ends the parsing; elements already read are
        // kept.
        if (id == 15) {
            return;
        }
        // The low four bits hold the length minus one, so 0x31 is id 3 with two bytes of data.
        size_t len = (ext[i] & 0x0f) + 1;
        if (i + 1 + len > ext.size()) {
            return;
        }
        read_element(id, ext.subspan(i + 1, len), ids, h);
        i += 1 + len;
    }
}

void read_two_byte_extensions(std::span<const uint8_t> ext, const ExtensionIds& ids, RtpView& h) {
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
        // Here the length byte is the true length and may be zero, unlike in the one-byte form.
        size_t len = ext[i + 1];
        if (i + 2 + len > ext.size()) {
            return;
        }
        read_element(id, ext.subspan(i + 2, len), ids, h);
        i += 2 + len;
    }
}

} // namespace

std::optional<RtpView> parse_rtp(std::span<const uint8_t> p, std::optional<uint8_t> mid_id) {
    return parse_rtp(p, ExtensionIds{mid_id, std::nullopt});
}

std::optional<RtpView> parse_rtp(std::span<const uint8_t> p, const ExtensionIds& ids) {
    if (p.size() < 12 || (p[0] >> 6) != 2) {
        return std::nullopt;
    }
    RtpView v;
    v.header.marker = (p[1] & 0x80) != 0;
    v.header.pt = p[1] & 0x7f;
    v.header.seq = read_u16(p.data() + 2);
    v.header.timestamp = read_u32(p.data() + 4);
    v.header.ssrc = read_u32(p.data() + 8);
    // Each CSRC takes four bytes and is skipped: a count of 2 puts pos at 20.
    size_t pos = 12 + 4 * size_t(p[0] & 0x0f);
    if (pos > p.size()) {
        return std::nullopt;
    }
    if (p[0] & 0x10) {
        if (pos + 4 > p.size()) {
            return std::nullopt;
        }
        uint16_t profile = read_u16(p.data() + pos);
        // The extension length counts 32-bit words and leaves out its own four-byte header.
        size_t len = 4 * size_t(read_u16(p.data() + pos + 2));
        if (pos + 4 + len > p.size()) {
            return std::nullopt;
        }
        auto ext = p.subspan(pos + 4, len);
        if (profile == 0xBEDE) {
            read_one_byte_extensions(ext, ids, v);
        } else if ((profile & 0xfff0) == 0x1000) {
            read_two_byte_extensions(ext, ids, v);
        }
        pos += 4 + len;
    }
    size_t end = p.size();
    if (p[0] & 0x20) {
        // The last byte counts the padding including itself, so zero is invalid. A value equal to
        // all that remains is accepted and leaves an empty payload.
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
    (void)write_rtp(out, h, ExtensionIds{mid_id, std::nullopt}, payload, std::nullopt);
}

size_t write_rtp(std::vector<uint8_t>& out, const RtpHeader& h, const ExtensionIds& ids,
                 std::span<const uint8_t> payload, std::optional<uint16_t> transport_seq) {
    auto one_byte_id = [](std::optional<uint8_t> id) { return id && *id >= 1 && *id <= 14; };
    // Sixteen bytes is the most that a four-bit length minus one can express; a longer MID is left
    // out and the packet is still written.
    bool with_mid = one_byte_id(ids.mid) && h.mid && !h.mid->empty() && h.mid->size() <= 16;
    bool with_seq = one_byte_id(ids.transport_cc) && transport_seq;
    size_t ext_bytes = (with_mid ? 1 + h.mid->size() : 0) + (with_seq ? 3 : 0);
    // Rounds up to whole words. A one-byte MID takes 2 bytes and the sequence number 3, so 5 bytes
    // become 2 words, with 3 zero bytes added by the resize below.
    size_t words = (ext_bytes + 3) / 4;
    out.reserve(out.size() + 16 + words * 4 + payload.size());
    out.push_back(ext_bytes ? 0x90 : 0x80);
    out.push_back(static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.pt & 0x7f)));
    put_u16(out, h.seq);
    put_u32(out, h.timestamp);
    put_u32(out, h.ssrc);
    size_t seq_offset = 0;
    if (ext_bytes) {
        size_t start = out.size() + 4;
        put_u16(out, 0xBEDE);
        put_u16(out, static_cast<uint16_t>(words));
        if (with_mid) {
            out.push_back(static_cast<uint8_t>((*ids.mid << 4) | (h.mid->size() - 1)));
            out.insert(out.end(), h.mid->begin(), h.mid->end());
        }
        if (with_seq) {
            out.push_back(static_cast<uint8_t>((*ids.transport_cc << 4) | 1));
            // The offset counts from the start of `out`, including anything that was there before
            // this packet. It cannot be 0, because the fixed header comes first.
            seq_offset = out.size();
            put_u16(out, *transport_seq);
        }
        out.resize(start + words * 4, 0);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return seq_offset;
}

} // namespace kt_webrtc::rtp
