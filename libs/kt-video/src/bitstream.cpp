/*
 * Reads codec facts out of H.264 and HEVC byte streams: whether a unit holds a keyframe, and the
 * profile, size, chroma format and bit depth that its sequence parameter set (SPS) declares.
 * parse_stream_info finds NAL units by their start codes, strips the escape bytes from the first
 * SPS and hands it to the parser of its codec, which walks the fields in bitstream order with a
 * BitReader. Since fields have variable length, each one must be consumed, wanted or not, to reach
 * the next. Running out of bits or meeting an unacceptable value yields a default StreamInfo
 * instead of a partial one.
 */
#include "kt_video/bitstream.hpp"

#include <fmt/format.h>

namespace kt_video {

const char* codec_name(VideoCodec codec) {
    switch (codec) {
    case VideoCodec::H264:
        return "H264";
    case VideoCodec::Hevc:
        return "Hevc";
    case VideoCodec::Av1:
        return "Av1";
    }
    return "?";
}

std::string display_text(const StreamInfo& info) {
    // The range check comes before the cast below, so a codec number past the last enumerator
    // prints as "?" and never reaches codec_name.
    if (!info.known() || info.codec > static_cast<uint8_t>(VideoCodec::Av1)) {
        return "?";
    }
    const char* chroma = info.chroma_format == 0   ? "4:0:0"
                         : info.chroma_format == 1 ? "4:2:0"
                         : info.chroma_format == 2 ? "4:2:2"
                                                   : "4:4:4";
    return fmt::format("{} {} {}-bit {}x{} (profile {})",
                       codec_name(static_cast<VideoCodec>(info.codec)), chroma, info.bit_depth,
                       info.width, info.height, info.profile);
}

// Reads most significant bit first. A request past the end fails without moving the position, and
// a count of 0 succeeds with 0, which read_ue relies on for its shortest code.
std::optional<uint32_t> BitReader::read_bits(unsigned count) {
    if (count > 32 || pos_ + count > static_cast<uint64_t>(bytes_.size()) * 8) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t byte = bytes_[pos_ >> 3];
        value = (value << 1) | ((byte >> (7 - (pos_ & 7))) & 1U);
        ++pos_;
    }
    return value;
}

// Unsigned Exp-Golomb: n zero bits, a one, then n more bits, giving 2^n - 1 + those bits. The code
// 1 gives 0; 00101 has n = 2 and rest 01, so 4 - 1 + 1 = 4.
std::optional<uint32_t> BitReader::read_ue() {
    unsigned zeros = 0;
    while (true) {
        const auto bit = read_bits(1);
        if (!bit) {
            return std::nullopt;
        }
        if (*bit == 1) {
            break;
        }
        // At most 31 leading zeros are accepted, so the largest result is 2^32 - 2 and the cast at
        // the end loses nothing.
        if (++zeros == 32) {
            return std::nullopt;
        }
    }
    const auto rest = read_bits(zeros);
    if (!rest) {
        return std::nullopt;
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
}

bool BitReader::skip_bits(uint64_t count) {
    // Compares with what is left rather than adding to pos_, so a huge count cannot wrap. This
    // needs pos_ never to pass the end, which read_bits and seek also keep.
    if (count > static_cast<uint64_t>(bytes_.size()) * 8 - pos_) {
        return false;
    }
    pos_ += count;
    return true;
}

bool BitReader::seek(uint64_t bit) {
    if (bit > static_cast<uint64_t>(bytes_.size()) * 8) {
        return false;
    }
    pos_ = bit;
    return true;
}

// Drops the 03 that an encoder inserts after two zero bytes to keep start codes out of the
// payload: 00 00 03 01 becomes 00 00 01. Left in, it would shift every later field by eight bits.
std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> nal) {
    std::vector<uint8_t> out;
    out.reserve(nal.size());
    unsigned zeros = 0;
    for (const uint8_t b : nal) {
        if (b == 0x03 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool contains_keyframe(VideoCodec codec, std::span<const uint8_t> unit) {
    const size_t n = unit.size();
    if (n < 4) {
        return false;
    }
    // The four bytes are a start code plus the header byte after it. A four-byte start code 00 00
    // 00 01 matches too, one position later.
    for (size_t i = 0; n - i >= 4; ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) {
            continue;
        }
        const uint8_t header = unit[i + 3];
        switch (codec) {
        case VideoCodec::H264: {
            const unsigned type = header & 0x1F;
            // 5 is an IDR slice and 7 an SPS.
            if (type == 5 || type == 7) {
                return true;
            }
            break;
        }
        case VideoCodec::Hevc: {
            const unsigned type = (header >> 1) & 0x3F;
            // 16 to 21 are the random access pictures (BLA, IDR, CRA), 33 is the SPS.
            if ((type >= 16 && type <= 21) || type == 33) {
                return true;
            }
            break;
        }
        default:
            return true;
        }
        i += 2;
    }
    return false;
}

namespace {

StreamInfo unusable() {
    return StreamInfo{};
}

bool sane_size(uint64_t width, uint64_t height) {
    return width != 0 && height != 0 && width <= kMaxCodedSide && height <= kMaxCodedSide;
}

// Only the bit position matters here, but the values must be tracked: once next_scale becomes 0,
// the rest of the list has no coded deltas and nothing more may be read.
bool skip_scaling_list(BitReader& r, unsigned size) {
    int64_t last_scale = 8;
    int64_t next_scale = 8;
    for (unsigned j = 0; j < size; ++j) {
        if (next_scale != 0) {
            const auto k = r.read_ue();
            if (!k) {
                return false;
            }
            // Signed Exp-Golomb mapping: 1, 2, 3, 4 stand for +1, -1, +2, -2.
            const int64_t delta =
                (*k & 1U) != 0 ? (static_cast<int64_t>(*k) + 1) / 2 : -static_cast<int64_t>(*k / 2);
            next_scale = ((last_scale + delta) % 256 + 256) % 256;
        }
        if (next_scale != 0) {
            last_scale = next_scale;
        }
    }
    return true;
}

// The profiles whose SPS carries the chroma format, bit depth and scaling list fields. For the
// others those fields are absent and the caller keeps 4:2:0 at 8 bits.
bool is_high_profile(uint8_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

StreamInfo parse_h264_sps(std::span<const uint8_t> sps) {
    if (sps.size() < 5) {
        return unusable();
    }
    StreamInfo info;
    info.profile = sps[1];
    BitReader r(sps);
    // Skips the NAL header, profile, constraint flags and level, one byte each. The size check
    // above guarantees that this seek succeeds.
    r.seek(32);
    if (!r.skip_ue()) {
        return unusable();
    }
    uint32_t chroma = 1;
    uint32_t depth = 8;
    if (is_high_profile(info.profile)) {
        const auto c = r.read_ue();
        if (!c) {
            return unusable();
        }
        chroma = *c;
        if (chroma == 3 && !r.read_bits(1)) {
            return unusable();
        }
        const auto luma = r.read_ue();
        if (!luma || !r.skip_ue() || !r.read_bits(1)) {
            return unusable();
        }
        // Clamped so that adding 8 cannot wrap around to a small depth; 64 is then refused by the
        // depth > 16 check below.
        depth = *luma > 64 ? 64 : *luma + 8;
        const auto matrix = r.read_bits(1);
        if (!matrix) {
            return unusable();
        }
        if (*matrix == 1) {
            const unsigned lists = chroma == 3 ? 12 : 8;
            for (unsigned i = 0; i < lists; ++i) {
                const auto present = r.read_bits(1);
                if (!present) {
                    return unusable();
                }
                if (*present == 1 && !skip_scaling_list(r, i < 6 ? 16 : 64)) {
                    return unusable();
                }
            }
        }
    }
    if (!r.skip_ue()) {
        return unusable();
    }
    const auto poc_type = r.read_ue();
    if (!poc_type) {
        return unusable();
    }
    if (*poc_type == 0) {
        if (!r.skip_ue()) {
            return unusable();
        }
    } else if (*poc_type == 1) {
        // The two offsets are signed, but signed and unsigned Exp-Golomb codes have the same
        // length, so skip_ue serves for both.
        if (!r.read_bits(1) || !r.skip_ue() || !r.skip_ue()) {
            return unusable();
        }
        const auto cycle = r.read_ue();
        if (!cycle) {
            return unusable();
        }
        // Each offset takes at least one bit, so a count beyond the remaining bits fails in
        // the loop without a long walk.
        for (uint32_t i = 0; i < *cycle; ++i) {
            if (!r.skip_ue()) {
                return unusable();
            }
        }
    }
    if (!r.skip_ue() || !r.read_bits(1)) {
        return unusable();
    }
    const auto width_mbs = r.read_ue();
    const auto height_units = r.read_ue();
    const auto frame_mbs_only = r.read_bits(1);
    if (!width_mbs || !height_units || !frame_mbs_only) {
        return unusable();
    }
    if (chroma > 3 || depth > 16) {
        return unusable();
    }
    const uint64_t width = (uint64_t{*width_mbs} + 1) * 16;
    // Without frame_mbs_only the height counts units of two macroblock rows, hence the factor 2.
    // Cropping is not read, so a 1080-line stream coded as 68 rows reports 68 * 16 = 1088.
    const uint64_t height = (2 - uint64_t{*frame_mbs_only}) * (uint64_t{*height_units} + 1) * 16;
    if (!sane_size(width, height)) {
        return unusable();
    }
    info.width = static_cast<uint32_t>(width);
    info.height = static_cast<uint32_t>(height);
    info.chroma_format = static_cast<uint8_t>(chroma);
    info.bit_depth = static_cast<uint8_t>(depth);
    info.codec = static_cast<uint8_t>(VideoCodec::H264);
    return info;
}

StreamInfo parse_hevc_sps(std::span<const uint8_t> sps) {
    if (sps.size() < 15) {
        return unusable();
    }
    StreamInfo info;
    const unsigned sub_layers = (sps[2] >> 1) & 7U;
    info.profile = sps[3] & 0x1F;
    BitReader r(sps);
    // Two bytes of NAL header, one with the sub-layer count and twelve of general profile and
    // level end at bit 120, which the 15-byte minimum covers.
    r.seek(120);
    if (sub_layers > 0) {
        bool profile_present[8] = {};
        bool level_present[8] = {};
        for (unsigned i = 0; i < sub_layers; ++i) {
            const auto p = r.read_bits(1);
            const auto l = r.read_bits(1);
            if (!p || !l) {
                return unusable();
            }
            profile_present[i] = *p == 1;
            level_present[i] = *l == 1;
        }
        // The presence flags are padded to eight pairs, 16 bits, whenever there are sub-layers, so
        // their data starts at 120 + 16 = 136 however many pairs were read.
        if (!r.seek(136)) {
            return unusable();
        }
        for (unsigned i = 0; i < sub_layers; ++i) {
            if ((profile_present[i] && !r.skip_bits(88)) || (level_present[i] && !r.skip_bits(8))) {
                return unusable();
            }
        }
    }
    if (!r.skip_ue()) {
        return unusable();
    }
    const auto chroma = r.read_ue();
    if (!chroma || (*chroma == 3 && !r.read_bits(1))) {
        return unusable();
    }
    const auto width = r.read_ue();
    const auto height = r.read_ue();
    const auto window = r.read_bits(1);
    if (!width || !height || !window) {
        return unusable();
    }
    if (*window == 1) {
        // The conformance window offsets are passed over, so width and height stay the coded size.
        for (int i = 0; i < 4; ++i) {
            if (!r.skip_ue()) {
                return unusable();
            }
        }
    }
    const auto depth = r.read_ue();
    if (!depth || *chroma > 3 || uint64_t{*depth} + 8 > 16 || !sane_size(*width, *height)) {
        return unusable();
    }
    info.width = *width;
    info.height = *height;
    info.chroma_format = static_cast<uint8_t>(*chroma);
    info.bit_depth = static_cast<uint8_t>(*depth + 8);
    info.codec = static_cast<uint8_t>(VideoCodec::Hevc);
    return info;
}

} // namespace

StreamInfo parse_stream_info(VideoCodec codec, std::span<const uint8_t> unit) {
    if (codec != VideoCodec::H264 && codec != VideoCodec::Hevc) {
        return unusable();
    }
    const size_t n = unit.size();
    // Start positions of NAL units (the byte after each 00 00 01).
    size_t start = SIZE_MAX;
    auto check = [&](size_t begin, size_t end) -> std::optional<StreamInfo> {
        if (end <= begin) {
            return std::nullopt;
        }
        const auto nal = unit.subspan(begin, end - begin);
        if (codec == VideoCodec::H264 && nal.size() >= 2 && (nal[0] & 0x1F) == 7) {
            return parse_h264_sps(unescape_rbsp(nal));
        }
        // Masks out the forbidden bit and the layer id bit: type 33 shifted left by one is 0x42.
        if (codec == VideoCodec::Hevc && nal.size() > 2 && (nal[0] & 0x7E) == 0x42) {
            return parse_hevc_sps(unescape_rbsp(nal));
        }
        return std::nullopt;
    };
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) {
            continue;
        }
        if (start != SIZE_MAX) {
            // A zero just before this start code is taken as the first byte of 00 00 00 01, not as
            // the end of the previous unit.
            const size_t end = (i > start && unit[i - 1] == 0) ? i - 1 : i;
            // The first SPS decides: if its parser refuses it, check still returns a value, the
            // default StreamInfo, and later ones are not tried.
            if (auto info = check(start, end)) {
                return *info;
            }
        }
        start = i + 3;
        i += 2;
    }
    // The last unit has no start code after it, so it runs to the end of the buffer.
    if (start != SIZE_MAX) {
        if (auto info = check(start, n)) {
            return *info;
        }
    }
    return unusable();
}

} // namespace kt_video
