/*
 * Carries UTF-8 text through MIDI system exclusive frames and puts it together again. Sending
 * escapes the text to ASCII, cuts it into pieces and numbers each one; receiving gathers the
 * pieces of one sequence number until none is missing. Escapes are left in place on receipt, so a
 * piece may end in the middle of one. The assembler holds one unfinished text at a time.
 */
#include "kt_core/text.hpp"
#include "kt_daw/feed_relay.hpp"
#include "kt_daw/protocol.hpp"

#include <algorithm>
#include <cstdio>

namespace kt_daw {

namespace {

constexpr std::uint8_t kHeader[] = {0xF0, 0x7D, 0x4B, 0x54};

void append_unit(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFF);
    out += buf;
}

} // namespace

std::string escape_feed_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t c = 0;
        std::size_t n = kt_core::decode_utf8(utf8, i, c);
        if (n == 0) { // not reachable for our own texts; written as U+FFFD
            c = 0xFFFD;
            // Advancing by one byte keeps the loop from standing still on input that does not
            // decode.
            n = 1;
        }
        i += n;
        if (c <= 0x7E) {
            out.push_back(static_cast<char>(c));
        } else if (c <= 0xFFFF) {
            append_unit(out, c);
        } else {
            const char32_t v = c - 0x10000;
            append_unit(out, 0xD800 + (v >> 10));
            append_unit(out, 0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::vector<SysexFrame> encode_sysex_frames(std::string_view text, std::uint8_t sequence,
                                            std::uint8_t kind) {
    const std::string escaped = escape_feed_text(text);
    std::size_t pieces = (escaped.size() + kFeedPayload - 1) / kFeedPayload;
    // Empty text still yields one frame with an empty payload. Text beyond kFeedMaxParts pieces is
    // not sent.
    pieces = std::clamp<std::size_t>(pieces, 1, kFeedMaxParts);
    std::vector<SysexFrame> frames;
    frames.reserve(pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::string_view piece = std::string_view(escaped).substr(
            std::min(i * kFeedPayload, escaped.size()), kFeedPayload);
        SysexFrame f(std::begin(kHeader), std::end(kHeader));
        f.push_back(kind);
        // Bytes between 0xF0 and 0xF7 must stay below 0x80, hence the mask.
        f.push_back(sequence & 0x7F);
        f.push_back(static_cast<std::uint8_t>(i));
        f.push_back(static_cast<std::uint8_t>(pieces));
        f.insert(f.end(), piece.begin(), piece.end());
        f.push_back(0xF7);
        frames.push_back(std::move(f));
    }
    return frames;
}

std::optional<std::string> SysexAssembler::push(std::span<const std::uint8_t> frame,
                                                std::uint8_t kind) {
    // Nine bytes are the least possible: four of header, then kind, sequence, index and count, and
    // the closing 0xF7.
    if (frame.size() < 9 || !std::equal(std::begin(kHeader), std::end(kHeader), frame.begin()) ||
        frame.back() != 0xF7 || frame[4] != kind) {
        return std::nullopt;
    }
    const std::string_view payload(reinterpret_cast<const char*>(frame.data() + 8),
                                   frame.size() - 9);
    const std::uint8_t count = frame[7];
    if (count <= 1) {
        return lossy_utf8(payload);
    }
    const std::uint8_t seq = frame[5];
    const std::uint8_t index = frame[6];
    // Piece 0 restarts the collection even under the same number, so it has to arrive before the
    // others. A new sequence number drops whatever was unfinished.
    if (index == 0 || !active_ || seq != seq_) {
        parts_.clear();
        active_ = true;
        seq_ = seq;
    }
    parts_[index] = std::string(payload);
    // Indexes are distinct keys, so a matching size with lowest 0 and highest count - 1 proves
    // that no piece is missing. For a count of 3, indexes 0 and 2 alone fail on size.
    if (parts_.size() != count || parts_.begin()->first != 0 ||
        parts_.rbegin()->first != count - 1) {
        return std::nullopt;
    }
    std::string text;
    for (const auto& [i, part] : parts_) {
        text += part;
    }
    parts_.clear();
    active_ = false;
    return lossy_utf8(text);
}

} // namespace kt_daw
