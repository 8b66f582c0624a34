/*
 * Turns transport-wide feedback into bytes and back, and builds it on the receiving side from
 * recorded arrivals. Reading goes in two passes: the chunks give one symbol per packet, and the
 * symbols then tell how wide each delta is; arrivals_us sums the deltas into times. For sending,
 * on_packet files arrivals under unwrapped 64-bit numbers, take cuts them into messages, and
 * write_feedback encodes one message. next_base_ carries over from one take to the next, so what
 * was reported once is not reported again.
 */
#include "bwe/feedback.hpp"

#include "rtp/bytes.hpp"

#include <algorithm>
#include <limits>

namespace kt_webrtc::bwe {

using rtp::put_u16;
using rtp::put_u24;
using rtp::put_u32;
using rtp::read_u16;
using rtp::read_u24;
using rtp::read_u32;

namespace {

constexpr uint8_t kRtpfb = 205;
constexpr uint8_t kFmtTransportCc = 15;
// Statuses per message we write: with their deltas they stay well inside one datagram.
constexpr size_t kStatusesPerMessage = 400;
// The length field of a run chunk, thirteen bits: a mask when reading, a cap when writing.
constexpr uint16_t kMaxRun = 0x1fff;

enum Symbol : uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2, kReserved = 3 };

// One unsigned byte holds up to 255 ticks, 63.75 ms. A negative delta, from packets that arrived
// out of order, needs the signed two-byte form however small it is.
Symbol symbol_of(const PacketStatus& s) {
    if (!s.received) {
        return kNotReceived;
    }
    return s.delta >= 0 && s.delta <= 255 ? kSmallDelta : kLargeDelta;
}

// Reads packet status chunks until `count` symbols are known. False on a short body or the
// reserved symbol.
bool read_symbols(std::span<const uint8_t> body, size_t& pos, size_t count,
                  std::vector<uint8_t>& symbols) {
    while (symbols.size() < count) {
        if (pos + 2 > body.size()) {
            return false;
        }
        uint16_t c = read_u16(body.data() + pos);
        pos += 2;
        if (!(c & 0x8000)) { // run length
            auto symbol = static_cast<uint8_t>((c >> 13) & 3);
            // Cutting the run to what is still wanted keeps symbols from outgrowing count. A run
            // of zero adds nothing, but pos has moved on, so the loop still ends. Example: 0x2014
            // is symbol 1, twenty times.
            size_t run = std::min<size_t>(c & kMaxRun, count - symbols.size());
            if (symbol == kReserved && run > 0) {
                return false;
            }
            symbols.insert(symbols.end(), run, symbol);
        } else if (!(c & 0x4000)) { // fourteen one-bit symbols
            // The highest bit is the earliest packet. One bit can only say lost or small delta, so
            // there is no reserved value to refuse here.
            for (int bit = 13; bit >= 0 && symbols.size() < count; --bit) {
                symbols.push_back(static_cast<uint8_t>((c >> bit) & 1));
            }
        } else { // seven two-bit symbols
            for (int shift = 12; shift >= 0 && symbols.size() < count; shift -= 2) {
                auto symbol = static_cast<uint8_t>((c >> shift) & 3);
                if (symbol == kReserved) {
                    return false;
                }
                symbols.push_back(symbol);
            }
        }
    }
    return true;
}

} // namespace

std::vector<std::optional<int64_t>> TransportFeedback::arrivals_us() const {
    std::vector<std::optional<int64_t>> out;
    out.reserve(statuses.size());
    // Widened before multiplying: the largest reference time, 0x7fffff units, is about 5.4e11 us.
    int64_t t = int64_t(reference_time) * kReferenceUnitUs;
    for (const auto& s : statuses) {
        if (!s.received) {
            // A lost packet leaves t alone, since the next delta counts from the last packet
            // received.
            out.emplace_back();
            continue;
        }
        t += int64_t(s.delta) * kDeltaTickUs;
        out.emplace_back(t);
    }
    return out;
}

std::optional<TransportFeedback> parse_feedback(std::span<const uint8_t> body) {
    if (body.size() < 16) {
        return std::nullopt;
    }
    TransportFeedback f;
    f.sender_ssrc = read_u32(body.data());
    f.media_ssrc = read_u32(body.data() + 4);
    f.base_seq = read_u16(body.data() + 8);
    size_t count = read_u16(body.data() + 10);
    uint32_t ref = read_u24(body.data() + 12);
    // Extends the sign of the 24-bit field: 0xffffff becomes -1.
    f.reference_time = static_cast<int32_t>(ref & 0x800000 ? ref | 0xff000000u : ref);
    f.feedback_count = body[15];
    // Checked before anything is reserved, so a peer's count cannot size an allocation beyond the
    // limit.
    if (count == 0 || count > kMaxFeedbackStatuses) {
        return std::nullopt;
    }
    size_t pos = 16;
    std::vector<uint8_t> symbols;
    symbols.reserve(count);
    if (!read_symbols(body, pos, count, symbols)) {
        return std::nullopt;
    }
    f.statuses.reserve(count);
    for (uint8_t symbol : symbols) {
        if (symbol == kNotReceived) {
            f.statuses.push_back({});
        } else if (symbol == kSmallDelta) {
            if (pos + 1 > body.size()) {
                return std::nullopt;
            }
            f.statuses.push_back({true, body[pos]});
            pos += 1;
        } else {
            if (pos + 2 > body.size()) {
                return std::nullopt;
            }
            f.statuses.push_back({true, static_cast<int16_t>(read_u16(body.data() + pos))});
            pos += 2;
        }
    }
    // Bytes after the last delta, padding among them, are left unread.
    return f;
}

void write_feedback(std::vector<uint8_t>& out, const TransportFeedback& f) {
    size_t start = out.size();
    size_t n = std::min(f.statuses.size(), kMaxFeedbackStatuses);
    out.push_back(0x80 | kFmtTransportCc);
    out.push_back(kRtpfb);
    // Length, filled in once the size is known.
    put_u16(out, 0);
    put_u32(out, f.sender_ssrc);
    put_u32(out, f.media_ssrc);
    put_u16(out, f.base_seq);
    put_u16(out, static_cast<uint16_t>(n));
    put_u24(out, static_cast<uint32_t>(f.reference_time) & 0xffffff);
    out.push_back(f.feedback_count);
    size_t i = 0;
    while (i < n) {
        Symbol s = symbol_of(f.statuses[i]);
        size_t run = 1;
        while (i + run < n && run < kMaxRun && symbol_of(f.statuses[i + run]) == s) {
            ++run;
        }
        // A run chunk and a chunk of seven symbols both take two bytes, so a run pays from seven
        // on. Three received then twenty lost: the first chunk takes the three and four of the
        // lost, a run takes the other sixteen.
        if (run >= 7) {
            put_u16(out, static_cast<uint16_t>(s << 13 | run));
            i += run;
            continue;
        }
        uint16_t chunk = 0xc000;
        // In a last chunk that is not full the spare slots stay zero; the reader stops at the
        // status count before them.
        for (size_t k = 0; k < 7 && i + k < n; ++k) {
            chunk |= static_cast<uint16_t>(symbol_of(f.statuses[i + k]) << (12 - 2 * k));
        }
        put_u16(out, chunk);
        i += 7;
    }
    // The widths come from the same symbol_of as the chunks, and must, or the reader would lose
    // its place among the deltas.
    for (size_t k = 0; k < n; ++k) {
        Symbol s = symbol_of(f.statuses[k]);
        if (s == kSmallDelta) {
            out.push_back(static_cast<uint8_t>(f.statuses[k].delta));
        } else if (s == kLargeDelta) {
            put_u16(out, static_cast<uint16_t>(f.statuses[k].delta));
        }
    }
    while ((out.size() - start) % 4 != 0) {
        out.push_back(0);
    }
    // RTCP counts 32-bit words less one. One small delta makes 20 + 2 + 1 bytes, padded to 24, so
    // the field is 5. Sizes are taken from start because out may already hold other messages.
    auto words = static_cast<uint16_t>((out.size() - start) / 4 - 1);
    out[start + 2] = static_cast<uint8_t>(words >> 8);
    out[start + 3] = static_cast<uint8_t>(words);
}

// Takes the nearer way round the 16-bit circle. With 65535 last, 2 is three ahead and moves the
// mark on; 65530 is five behind and leaves it. Starting at 2^32 leaves room below for packets
// older than the first.
uint64_t FeedbackRecorder::unwrap(uint16_t seq) {
    if (!last_unwrapped_) {
        last_unwrapped_ = (uint64_t(1) << 32) + seq;
        return *last_unwrapped_;
    }
    auto forward = static_cast<uint16_t>(seq - static_cast<uint16_t>(*last_unwrapped_));
    if (forward < 0x8000) {
        *last_unwrapped_ += forward;
        return *last_unwrapped_;
    }
    auto back = static_cast<uint16_t>(static_cast<uint16_t>(*last_unwrapped_) - seq);
    return *last_unwrapped_ - back;
}

void FeedbackRecorder::on_packet(uint16_t seq, uint32_t media_ssrc, Instant arrival) {
    uint64_t u = unwrap(seq);
    if ((next_base_ && u < *next_base_) || arrivals_.contains(u)) {
        return; // already reported, or a duplicate
    }
    media_ssrc_ = media_ssrc;
    // The number after the highest one held or, with none held, the first unreported one. The very
    // first packet expects itself, so it opens no gap, and neither does a late one that fills a
    // hole.
    uint64_t expected = arrivals_.empty() ? next_base_.value_or(u) : arrivals_.rbegin()->first + 1;
    if (u > expected) {
        gap_ = true;
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(arrival - origin_).count();
    // Arrivals before the origin count as zero, so take never has a negative reference time.
    arrivals_.emplace(u, std::max<int64_t>(us, 0));
    // A peer that runs far ahead (or jumps its counter) makes us forget the oldest arrivals
    // rather than hold an unbounded table.
    while (arrivals_.size() > kMaxFeedbackStatuses ||
           arrivals_.rbegin()->first - arrivals_.begin()->first >= kMaxFeedbackStatuses) {
        arrivals_.erase(arrivals_.begin());
        ++dropped_;
    }
}

std::vector<TransportFeedback> FeedbackRecorder::take(uint32_t sender_ssrc) {
    std::vector<TransportFeedback> out;
    gap_ = false;
    while (!arrivals_.empty()) {
        uint64_t first = arrivals_.begin()->first;
        uint64_t base = next_base_.value_or(first);
        // A long run of losses before the first arrival is not worth a message of its own.
        if (base > first || first - base >= kStatusesPerMessage) {
            // Below that limit the leading losses always leave room for the first arrival in the
            // same message.
            base = first;
        }
        TransportFeedback f;
        f.sender_ssrc = sender_ssrc;
        f.media_ssrc = media_ssrc_;
        f.base_seq = static_cast<uint16_t>(base);
        f.feedback_count = feedback_count_++;
        // Rounded down to a 64 ms unit, so unless the cap applies the first delta is 0 to 255
        // ticks. An arrival at 130000 us gives ref 2, which is tick 512; the arrival is tick 520,
        // so the delta is 8.
        int64_t ref = std::min<int64_t>(arrivals_.begin()->second / kReferenceUnitUs, 0x7fffff);
        f.reference_time = static_cast<int32_t>(ref);
        int64_t prev_ticks = ref * (kReferenceUnitUs / kDeltaTickUs);
        uint64_t seq = base;
        while (!arrivals_.empty() && f.statuses.size() < kStatusesPerMessage) {
            auto it = arrivals_.begin();
            // seq starts at or below the first arrival and cannot pass it, so a mismatch means seq
            // itself is missing.
            if (it->first != seq) {
                f.statuses.push_back({});
                ++seq;
                continue;
            }
            int64_t ticks = it->second / kDeltaTickUs;
            // The difference of two rounded times, not a rounded difference, so rounding errors do
            // not add up along the message.
            int64_t delta = ticks - prev_ticks;
            if (delta < std::numeric_limits<int16_t>::min() ||
                delta > std::numeric_limits<int16_t>::max()) {
                break; // the next message starts with a reference time of its own
            }
            f.statuses.push_back({true, static_cast<int16_t>(delta)});
            prev_ticks = ticks;
            arrivals_.erase(it);
            ++seq;
        }
        // Trailing losses wait for the next arrival, which reports them.
        while (!f.statuses.empty() && !f.statuses.back().received) {
            f.statuses.pop_back();
            --seq;
        }
        // One past the last arrival reported. Arrivals 10 and 12 with base 10 give received, lost,
        // received, and the next base is 13.
        next_base_ = seq;
        // Reached only when ref was capped and the first delta no longer fits sixteen bits.
        if (f.statuses.empty()) {
            arrivals_.erase(arrivals_.begin()); // cannot be reported; never loop on it
            ++dropped_;
            continue;
        }
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace kt_webrtc::bwe
