/*
 * Reads compound RTCP data into a list of typed packets and writes single packets back to bytes.
 * parse_rtcp checks the common header and padding, then passes each body to parse_one, which
 * branches on the packet type and uses the read helpers. In the other direction write_rtcp visits
 * the packet with Writer, whose overloads mostly put their fields between begin and finish. Two
 * budgets run through a whole compound and limit how much a small input can expand.
 */
#include "rtp/rtcp.hpp"

#include "rtp/bytes.hpp"

#include <algorithm>
#include <optional>

namespace kt_webrtc::rtp {

namespace {

constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kRtpfb = 205, kPsfb = 206,
                  kXr = 207;

ReportBlock read_block(const uint8_t* p) {
    ReportBlock b;
    b.ssrc = read_u32(p);
    b.fraction_lost = p[4];
    uint32_t lost = read_u24(p + 5);
    // The count is a signed 24-bit number, so a set top bit is extended through the upper byte:
    // 0xffffff becomes -1.
    b.cumulative_lost =
        (lost & 0x800000) ? static_cast<int32_t>(lost | 0xff000000u) : static_cast<int32_t>(lost);
    b.highest_seq = read_u32(p + 8);
    b.jitter = read_u32(p + 12);
    b.last_sr = read_u32(p + 16);
    b.delay_since_last_sr = read_u32(p + 20);
    return b;
}

std::optional<std::vector<ReportBlock>> read_blocks(std::span<const uint8_t> body, size_t count) {
    // Checked once for all blocks, which take 24 bytes each, so that read_block can read without
    // its own checks.
    if (body.size() < count * 24) {
        return std::nullopt;
    }
    std::vector<ReportBlock> blocks;
    blocks.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        blocks.push_back(read_block(body.data() + 24 * i));
    }
    return blocks;
}

// Each chunk is an SSRC followed by items of type, length and text, up to a zero type. An item
// that runs past the body ends the parsing and discards its own chunk, while chunks already
// finished stay in `out`.
void parse_sdes(std::span<const uint8_t> body, size_t count, std::vector<RtcpPacket>& out) {
    size_t pos = 0;
    for (size_t c = 0; c < count && pos + 4 <= body.size(); ++c) {
        Sdes s;
        s.ssrc = read_u32(body.data() + pos);
        pos += 4;
        while (pos < body.size() && body[pos] != 0) {
            if (pos + 2 > body.size() || pos + 2 + body[pos + 1] > body.size()) {
                return;
            }
            // Item type 1 is the CNAME; other items are skipped by their length.
            if (body[pos] == 1) {
                s.cname.assign(reinterpret_cast<const char*>(body.data() + pos + 2), body[pos + 1]);
            }
            pos += 2 + body[pos + 1];
        }
        // Moves to the next multiple of four above the null: a null at 12, 13 or 15 leads to 16.
        // This works because chunks start on word boundaries within the body.
        pos = (pos + 4) & ~size_t(3); // the terminating null and padding to a word
        out.push_back(std::move(s));
    }
}

// After the sender's SSRC come blocks with a type and a length in words, so unknown types can be
// stepped over. A block that is cut short ends the parsing but keeps the earlier ones.
void parse_xr(std::span<const uint8_t> body, std::vector<RtcpPacket>& out) {
    if (body.size() < 4) {
        return;
    }
    uint32_t ssrc = read_u32(body.data());
    size_t pos = 4;
    while (pos + 4 <= body.size()) {
        uint8_t type = body[pos];
        size_t len = 4 * size_t(read_u16(body.data() + pos + 2));
        if (pos + 4 + len > body.size()) {
            return;
        }
        const uint8_t* b = body.data() + pos + 4;
        // Type 4 is the receiver reference time, a single 64-bit NTP value. Type 5 answers it with
        // 12-byte entries, one for each receiver.
        if (type == 4 && len == 8) {
            out.push_back(Rrtr{ssrc, read_u64(b)});
        } else if (type == 5 && len % 12 == 0) {
            Dlrr d{ssrc, {}};
            for (size_t i = 0; i < len; i += 12) {
                d.items.push_back({read_u32(b + i), read_u32(b + i + 4), read_u32(b + i + 8)});
            }
            out.push_back(std::move(d));
        }
        pos += 4 + len;
    }
}

// `body` starts after the four-byte common header. False means the body is too short for its type
// and makes parse_rtcp stop; types and formats that are not handled return true, so the packets
// after them are still read.
bool parse_one(uint8_t count, uint8_t type, std::span<const uint8_t> body, size_t& nack_budget,
               size_t& feedback_budget, std::vector<RtcpPacket>& out) {
    switch (type) {
    case kSr: {
        if (body.size() < 24) {
            return false;
        }
        SenderReport sr;
        sr.ssrc = read_u32(body.data());
        sr.ntp = read_u64(body.data() + 4);
        sr.rtp_time = read_u32(body.data() + 12);
        sr.packet_count = read_u32(body.data() + 16);
        sr.octet_count = read_u32(body.data() + 20);
        // The blocks follow 24 bytes of sender information. Anything after the counted blocks is
        // ignored.
        auto blocks = read_blocks(body.subspan(24), count);
        if (!blocks) {
            return false;
        }
        sr.reports = std::move(*blocks);
        out.push_back(std::move(sr));
        return true;
    }
    case kRr: {
        if (body.size() < 4) {
            return false;
        }
        auto blocks = read_blocks(body.subspan(4), count);
        if (!blocks) {
            return false;
        }
        out.push_back(ReceiverReport{read_u32(body.data()), std::move(*blocks)});
        return true;
    }
    case kSdes:
        parse_sdes(body, count, out);
        return true;
    case kBye: {
        // A reason text may follow the SSRCs and is not read.
        if (body.size() < 4 * size_t(count)) {
            return false;
        }
        Bye bye;
        for (size_t i = 0; i < count; ++i) {
            bye.ssrcs.push_back(read_u32(body.data() + 4 * i));
        }
        out.push_back(std::move(bye));
        return true;
    }
    case kRtpfb: {
        if (body.size() < 8) {
            return false;
        }
        // For feedback packets the count field holds the message format instead: 15 is
        // transport-wide feedback and 1 is the generic NACK.
        if (count == 15) {
            // A malformed or oversized report is dropped alone; the rest of the compound stands.
            auto fb = bwe::parse_feedback(body);
            if (fb && fb->statuses.size() <= feedback_budget) {
                feedback_budget -= fb->statuses.size();
                out.push_back(std::move(*fb));
            }
            return true;
        }
        if (count != 1) {
            return true;
        }
        Nack n{read_u32(body.data()), read_u32(body.data() + 4), {}};
        // Four bytes can name up to 17 sequence numbers, so the budget counts the numbers and not
        // the pairs. When it runs out the list is cut short and the packet is still delivered.
        for (size_t i = 8; i + 4 <= body.size() && nack_budget > 0; i += 4) {
            uint16_t pid = read_u16(body.data() + i);
            uint16_t blp = read_u16(body.data() + i + 2);
            n.seqs.push_back(pid);
            --nack_budget;
            // Bit n stands for pid + n + 1: pid 100 with blp 0x0005 gives 100, 101 and 103. The
            // cast lets the numbers wrap from 65535 to 0.
            for (int bit = 0; bit < 16 && nack_budget > 0; ++bit) {
                if (blp & (1 << bit)) {
                    n.seqs.push_back(static_cast<uint16_t>(pid + bit + 1));
                    --nack_budget;
                }
            }
        }
        out.push_back(std::move(n));
        return true;
    }
    case kPsfb: {
        if (body.size() < 8) {
            return false;
        }
        uint32_t sender = read_u32(body.data());
        // Format 1 is a picture loss indication and 4 a full intra request.
        if (count == 1) {
            out.push_back(Pli{sender, read_u32(body.data() + 4)});
        } else if (count == 4) {
            Fir fir{sender, {}};
            // Entries are eight bytes long, and only the SSRC in the first four is kept.
            for (size_t i = 8; i + 8 <= body.size(); i += 8) {
                fir.media_ssrcs.push_back(read_u32(body.data() + i));
            }
            out.push_back(std::move(fir));
        }
        return true;
    }
    case kXr:
        parse_xr(body, out);
        return true;
    default:
        return true;
    }
}

// Writes the header with a zero length and records where it began, since `out` may already hold
// earlier packets. finish needs that same `start` to fill in the length.
void begin(std::vector<uint8_t>& out, size_t& start, uint8_t count, uint8_t type) {
    start = out.size();
    out.push_back(static_cast<uint8_t>(0x80 | (count & 0x1f)));
    out.push_back(type);
    put_u16(out, 0);
}

// Pads to a whole word before measuring. The length field counts words minus one, so a 12-byte
// packet stores 2.
void finish(std::vector<uint8_t>& out, size_t start) {
    while ((out.size() - start) % 4 != 0) {
        out.push_back(0);
    }
    uint16_t words = static_cast<uint16_t>((out.size() - start) / 4 - 1);
    out[start + 2] = static_cast<uint8_t>(words >> 8);
    out[start + 3] = static_cast<uint8_t>(words);
}

void put_block(std::vector<uint8_t>& out, const ReportBlock& b) {
    put_u32(out, b.ssrc);
    out.push_back(b.fraction_lost);
    // The mask keeps the two's complement form in 24 bits: -1 is written as 0xffffff, which
    // read_block turns back into -1.
    put_u24(out, static_cast<uint32_t>(b.cumulative_lost) & 0xffffff);
    put_u32(out, b.highest_seq);
    put_u32(out, b.jitter);
    put_u32(out, b.last_sr);
    put_u32(out, b.delay_since_last_sr);
}

// Each overload writes one packet type. `start` is set anew by begin, so it has no meaning between
// calls.
struct Writer {
    std::vector<uint8_t>& out;
    size_t start = 0;

    void operator()(const SenderReport& sr) {
        // The count field has five bits, so reports after the 31st are left out. The loop below
        // has to use the same limit or the count would not match the blocks.
        begin(out, start, static_cast<uint8_t>(std::min<size_t>(sr.reports.size(), 31)), kSr);
        put_u32(out, sr.ssrc);
        put_u64(out, sr.ntp);
        put_u32(out, sr.rtp_time);
        put_u32(out, sr.packet_count);
        put_u32(out, sr.octet_count);
        for (size_t i = 0; i < sr.reports.size() && i < 31; ++i) {
            put_block(out, sr.reports[i]);
        }
        finish(out, start);
    }
    void operator()(const ReceiverReport& rr) {
        begin(out, start, static_cast<uint8_t>(std::min<size_t>(rr.reports.size(), 31)), kRr);
        put_u32(out, rr.ssrc);
        for (size_t i = 0; i < rr.reports.size() && i < 31; ++i) {
            put_block(out, rr.reports[i]);
        }
        finish(out, start);
    }
    void operator()(const Sdes& s) {
        begin(out, start, 1, kSdes);
        put_u32(out, s.ssrc);
        // The item length is a single byte, so a longer name is cut to 255 bytes.
        size_t len = std::min<size_t>(s.cname.size(), 255);
        out.push_back(1);
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), s.cname.begin(), s.cname.begin() + static_cast<ptrdiff_t>(len));
        // This null ends the item list even when no padding is needed. A five-byte name makes 4 +
        // 4 + 2 + 5 + 1 = 16 bytes, and finish adds nothing.
        out.push_back(0);
        finish(out, start);
    }
    void operator()(const Bye& b) {
        begin(out, start, static_cast<uint8_t>(std::min<size_t>(b.ssrcs.size(), 31)), kBye);
        for (size_t i = 0; i < b.ssrcs.size() && i < 31; ++i) {
            put_u32(out, b.ssrcs[i]);
        }
        finish(out, start);
    }
    void operator()(const Nack& n) {
        begin(out, start, 1, kRtpfb);
        put_u32(out, n.sender_ssrc);
        put_u32(out, n.media_ssrc);
        // Runs of up to 17 numbers share one PID/BLP pair.
        for (size_t i = 0; i < n.seqs.size();) {
            // For 100, 101, 103, 120 the first pair is pid 100 with bits 0 and 2 set; 120 is 20
            // away and starts a second pair.
            uint16_t pid = n.seqs[i];
            uint16_t blp = 0;
            size_t j = i + 1;
            for (; j < n.seqs.size(); ++j) {
                // The 16-bit difference also works across the wrap: 0 after 65535 gives 1. A
                // repeated number gives 0 and one slightly below pid gives a large value, and both
                // start a new pair.
                uint16_t d = static_cast<uint16_t>(n.seqs[j] - pid);
                if (d == 0 || d > 16) {
                    break;
                }
                blp = static_cast<uint16_t>(blp | (1 << (d - 1)));
            }
            put_u16(out, pid);
            put_u16(out, blp);
            i = j;
        }
        finish(out, start);
    }
    void operator()(const Pli& p) {
        begin(out, start, 1, kPsfb);
        put_u32(out, p.sender_ssrc);
        put_u32(out, p.media_ssrc);
        finish(out, start);
    }
    void operator()(const Fir& f) {
        begin(out, start, 4, kPsfb);
        put_u32(out, f.sender_ssrc);
        // The media SSRC in the header stays zero because the targets are named in the entries.
        put_u32(out, 0);
        for (uint32_t ssrc : f.media_ssrcs) {
            put_u32(out, ssrc);
            put_u32(out, 0);
        }
        finish(out, start);
    }
    void operator()(const Rrtr& r) {
        begin(out, start, 0, kXr);
        put_u32(out, r.ssrc);
        out.push_back(4);
        out.push_back(0);
        // Two words for the eight bytes of NTP time, the length parse_xr expects for this type.
        put_u16(out, 2);
        put_u64(out, r.ntp);
        finish(out, start);
    }
    void operator()(const Dlrr& d) {
        begin(out, start, 0, kXr);
        put_u32(out, d.ssrc);
        out.push_back(5);
        out.push_back(0);
        // Each item is three words long.
        put_u16(out, static_cast<uint16_t>(3 * d.items.size()));
        for (const auto& item : d.items) {
            put_u32(out, item.ssrc);
            put_u32(out, item.last_rr);
            put_u32(out, item.delay_since_last_rr);
        }
        finish(out, start);
    }
    // Neither begin nor finish is used here; the header is left to write_feedback.
    void operator()(const TransportFeedback& f) { bwe::write_feedback(out, f); }
};

} // namespace

// Stops at the first packet that is malformed or cut short and returns what was read before it, so
// an empty result can also mean bad input.
std::vector<RtcpPacket> parse_rtcp(std::span<const uint8_t> data) {
    std::vector<RtcpPacket> out;
    // Declared outside the loop so that many packets in one compound share the same allowance.
    size_t nack_budget = kMaxNackSeqs;
    size_t feedback_budget = kMaxFeedbackStatusesPerCompound;
    size_t pos = 0;
    while (pos + 4 <= data.size()) {
        const uint8_t* h = data.data() + pos;
        if ((h[0] >> 6) != 2) {
            break;
        }
        // The field holds words minus one, so 7 means 32 bytes. The result is at least 4, which
        // keeps the loop advancing.
        size_t len = 4 * (size_t(read_u16(h + 2)) + 1);
        if (pos + len > data.size()) {
            break;
        }
        auto body = data.subspan(pos + 4, len - 4);
        if (h[0] & 0x20) { // padding, only legal on the last packet
            if (body.empty() || body.back() > body.size() || pos + len != data.size()) {
                break;
            }
            // The last byte tells how much to cut off, counting itself, so the parsers see only
            // real content.
            body = body.first(body.size() - body.back());
        }
        if (!parse_one(h[0] & 0x1f, h[1], body, nack_budget, feedback_budget, out)) {
            break;
        }
        pos += len;
    }
    return out;
}

// Appends to `out`, so repeated calls with the same vector build a compound.
void write_rtcp(std::vector<uint8_t>& out, const RtcpPacket& packet) {
    std::visit(Writer{out}, packet);
}

} // namespace kt_webrtc::rtp
