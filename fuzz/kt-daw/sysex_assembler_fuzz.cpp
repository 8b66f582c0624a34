// Any bytes as frames on the feed input: no crash, texts come out as UTF-8, and frames that are
// malformed or of the other direction change nothing. The rest of the input as a text cut into
// frames comes back whole from a fresh assembler, with those frames and others in between.

#include "kt_core/text.hpp"
#include "kt_daw/feed_relay.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace kt_daw;

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(s, i, c);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// A frame that must change nothing: the same frame for the other direction, or cut short.
SysexFrame spoiled(const SysexFrame& f, std::uint8_t kind) {
    SysexFrame s = f;
    if (s.size() > 4 && s[4] == kind) {
        s[4] = kind == kFeedToScript ? kFeedFromScript : kFeedToScript;
    } else if (!s.empty()) {
        s.pop_back();
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t kind = (data[0] & 1) != 0 ? kFeedFromScript : kFeedToScript;
    const std::uint8_t seq = data[1];
    const std::span<const std::uint8_t> rest(data + 2, size - 2);

    // The input cut at each 0xF7, as the MIDI layer hands SysEx messages over.
    std::vector<SysexFrame> frames;
    SysexFrame current;
    for (const std::uint8_t b : rest) {
        current.push_back(b);
        if (b == 0xF7) {
            frames.push_back(std::move(current));
            current.clear();
        }
    }

    SysexAssembler plain;
    SysexAssembler disturbed;
    for (const SysexFrame& f : frames) {
        if (disturbed.push(spoiled(f, kind), kind)) {
            std::abort();
        }
        const std::optional<std::string> a = plain.push(f, kind);
        const std::optional<std::string> b = disturbed.push(f, kind);
        if (a != b || (a && !valid_utf8(*a))) {
            std::abort();
        }
    }

    // The whole input as a text: every frame is SysEx-clean and the text comes back as escaped,
    // up to what 127 frames carry.
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const std::vector<SysexFrame> encoded = encode_sysex_frames(text, seq, kind);
    if (encoded.empty() || encoded.size() > kFeedMaxParts) {
        std::abort();
    }
    SysexAssembler fresh;
    std::optional<std::string> got;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const SysexFrame& f = encoded[i];
        if (f.front() != 0xF0 || f.back() != 0xF7 ||
            std::any_of(f.begin() + 1, f.end() - 1, [](std::uint8_t b) { return b >= 0x80; })) {
            std::abort();
        }
        if (i < frames.size() && fresh.push(spoiled(frames[i], kind), kind)) {
            std::abort();
        }
        if (fresh.push(spoiled(f, kind), kind)) {
            std::abort();
        }
        got = fresh.push(f, kind);
        if (got.has_value() != (i + 1 == encoded.size())) {
            std::abort();
        }
    }
    const std::string escaped = escape_feed_text(text);
    if (!got || *got != escaped.substr(0, kFeedPayload * kFeedMaxParts)) {
        std::abort();
    }
    return 0;
}
