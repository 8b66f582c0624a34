#include "kt_proto/mux.hpp"

#include <algorithm>
#include <cstring>

namespace kt_proto {

namespace {

constexpr std::uint8_t kUserDataUnregistered = 5;
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kDisplayMuxSize = 23;
constexpr std::uint8_t kRecoveryPointSize = 21;
constexpr std::size_t kIdLen = 16;

void put_be32(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The SEI message bytes before escaping: payload type, size, identifier, version.
Bytes message_head(std::string_view id, std::uint8_t size) {
    Bytes m;
    m.reserve(2 + static_cast<std::size_t>(size));
    m.push_back(kUserDataUnregistered);
    m.push_back(size);
    m.insert(m.end(), id.begin(), id.end());
    m.push_back(kVersion);
    return m;
}

// Start code, NAL header, then the message and the trailing byte with emulation prevention:
// no escaped sequence may look like a start code to the decoder.
void append_sei_nal(Bytes& out, bool hevc, const Bytes& message) {
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStart), std::end(kStart));
    if (hevc) {
        out.push_back(0x4E);
        out.push_back(0x01);
    } else {
        out.push_back(0x06);
    }
    int zeros = 0;
    auto write = [&](std::uint8_t b) {
        if (zeros >= 2 && b < 4) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    };
    for (std::uint8_t b : message) {
        write(b);
    }
    write(0x80);
}

bool has_id(const Bytes& m, std::string_view id) {
    return m.size() >= 2 + kIdLen && std::memcmp(m.data() + 2, id.data(), kIdLen) == 0;
}

bool is_our_sei(const Bytes& m) {
    return m.size() >= 18 && m[0] == kUserDataUnregistered &&
           (has_id(m, kDisplayMuxId) || has_id(m, kInputMarkId) || has_id(m, kRecoveryPointId));
}

std::optional<DisplayMux> parse_display_mux(const Bytes& m) {
    if (m.size() <= 24 || m[0] != kUserDataUnregistered || m[1] != kDisplayMuxSize ||
        !has_id(m, kDisplayMuxId) || m[18] != kVersion) {
        return std::nullopt;
    }
    return DisplayMux{m[19], be32(&m[20]), (m[24] & 1) != 0};
}

Bytes concat(const Bytes& head, ByteView access_unit) {
    Bytes out;
    out.reserve(head.size() + access_unit.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), access_unit.begin(), access_unit.end());
    return out;
}

Bytes insert_at(ByteView access_unit, std::size_t at, const Bytes& nal) {
    Bytes out;
    out.reserve(access_unit.size() + nal.size());
    out.insert(out.end(), access_unit.begin(),
               access_unit.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), nal.begin(), nal.end());
    out.insert(out.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(at), access_unit.end());
    return out;
}

} // namespace

Bytes write_display_mux(bool hevc, std::uint32_t display, std::uint32_t frame, bool keyframe,
                        ByteView access_unit) {
    Bytes m = message_head(kDisplayMuxId, kDisplayMuxSize);
    m.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(display, 255)));
    put_be32(m, frame);
    m.push_back(keyframe ? 1 : 0);
    Bytes nal;
    append_sei_nal(nal, hevc, m);
    return concat(nal, access_unit);
}

Bytes write_input_marks(bool hevc, std::span<const InputMark> marks, ByteView access_unit) {
    if (marks.empty()) {
        return {access_unit.begin(), access_unit.end()};
    }
    const std::size_t n = std::min(marks.size(), kMaxInputMarks);
    Bytes m = message_head(kInputMarkId, static_cast<std::uint8_t>(18 + 8 * n));
    m.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        put_be32(m, marks[i].participant);
        put_be32(m, marks[i].seq);
    }
    Bytes nal;
    append_sei_nal(nal, hevc, m);
    std::size_t at = 0;
    if (auto first = take_sei_nal(access_unit); first && parse_display_mux(first->message)) {
        at = first->length;
    }
    return insert_at(access_unit, at, nal);
}

Bytes write_recovery_point(bool hevc, std::uint32_t frame, ByteView access_unit) {
    Bytes m = message_head(kRecoveryPointId, kRecoveryPointSize);
    put_be32(m, frame);
    Bytes nal;
    append_sei_nal(nal, hevc, m);
    std::size_t at = 0;
    while (auto sei = take_sei_nal(access_unit.subspan(at))) {
        if (!is_our_sei(sei->message)) {
            break;
        }
        at += sei->length;
    }
    return insert_at(access_unit, at, nal);
}

DisplayMuxRead read_display_mux(ByteView access_unit) {
    if (auto first = take_sei_nal(access_unit)) {
        if (auto mux = parse_display_mux(first->message)) {
            return {mux, access_unit.subspan(first->length)};
        }
    }
    return {std::nullopt, access_unit};
}

std::vector<InputMark> read_input_marks(ByteView access_unit) {
    const ByteView after_mux = read_display_mux(access_unit).rest;
    auto sei = take_sei_nal(after_mux);
    if (!sei) {
        return {};
    }
    const Bytes& m = sei->message;
    if (m.size() < 20 || m[0] != kUserDataUnregistered || !has_id(m, kInputMarkId) ||
        m[18] != kVersion) {
        return {};
    }
    const std::size_t n = m[19];
    if (m[1] != 18 + 8 * n || m.size() - 20 < 8 * n) {
        return {};
    }
    std::vector<InputMark> marks;
    marks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &m[20 + 8 * i];
        marks.push_back({be32(p), be32(p + 4)});
    }
    return marks;
}

std::optional<std::uint32_t> read_recovery_point(ByteView access_unit) {
    std::size_t at = 0;
    while (auto sei = take_sei_nal(access_unit.subspan(at))) {
        const Bytes& m = sei->message;
        if (m.size() > 22 && m[0] == kUserDataUnregistered && has_id(m, kRecoveryPointId)) {
            if (m[18] != kVersion) {
                return std::nullopt;
            }
            return be32(&m[19]);
        }
        if (m.size() >= 18 && m[0] == kUserDataUnregistered &&
            (has_id(m, kDisplayMuxId) || has_id(m, kInputMarkId))) {
            at += sei->length;
            continue;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<SeiNal> take_sei_nal(ByteView b) {
    std::size_t start = 0;
    if (b.size() >= 5 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) {
        start = 4;
    } else if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1) {
        start = 3;
    } else {
        return std::nullopt;
    }
    std::size_t header = 0;
    if (b[start] == 0x06) {
        header = 1;
    } else if (b.size() >= start + 2 && b[start] == 0x4E && b[start + 1] == 0x01) {
        header = 2;
    } else {
        return std::nullopt;
    }
    const std::size_t body_start = start + header;
    std::size_t body_end = b.size();
    for (std::size_t i = body_start; i + 2 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            body_end = i;
            break;
        }
    }
    SeiNal nal;
    nal.message.reserve(body_end - body_start);
    int zeros = 0;
    for (std::size_t i = body_start; i < body_end; ++i) {
        const std::uint8_t byte = b[i];
        if (byte == 0x03 && zeros >= 2) {
            if (i + 1 == body_end) {
                break;
            }
            const std::uint8_t kept = b[++i];
            nal.message.push_back(kept);
            zeros = kept == 0 ? 1 : 0;
            continue;
        }
        nal.message.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    nal.length = body_end;
    // A trailing zero is the first byte of the next, four-byte start code.
    if (body_end > body_start && b[body_end - 1] == 0) {
        nal.length -= 1;
    }
    return nal;
}

} // namespace kt_proto
