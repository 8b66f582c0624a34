#include "kt_proto/encoding.hpp"

#include "kt_proto/text.hpp"

namespace kt_proto {

std::string_view WireError::display() const {
    switch (kind) {
    case UnexpectedEnd:
        return "Hit the end of buffer, expected more data";
    case BadVarint:
        return "A varint ran past the length its width allows";
    case BadBool:
        return "Found a bool that wasn't 0 or 1";
    case BadUtf8:
        return "Tried to parse invalid utf-8";
    case BadOption:
        return "Found an Option discriminant that wasn't 0 or 1";
    case BadValue:
        return "A decoded value was refused";
    }
    return "A decoded value was refused";
}

std::size_t varint_len(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

void put_bytes(Bytes& out, ByteView bytes) {
    Sink sink{out};
    put_varint(sink, static_cast<std::uint64_t>(bytes.size()));
    sink.append(bytes.data(), bytes.size());
}

namespace {
template <class T>
std::expected<T, WireError> take_one(Reader& reader) {
    T value{};
    if (!take(reader, value)) {
        return std::unexpected(*reader.error());
    }
    return value;
}
} // namespace

std::expected<std::uint64_t, WireError> take_varint_u64(Reader& reader) {
    return take_one<std::uint64_t>(reader);
}
std::expected<std::uint32_t, WireError> take_varint_u32(Reader& reader) {
    return take_one<std::uint32_t>(reader);
}
std::expected<std::uint16_t, WireError> take_varint_u16(Reader& reader) {
    return take_one<std::uint16_t>(reader);
}
std::expected<Bytes, WireError> take_byte_vec(Reader& reader) {
    return take_one<Bytes>(reader);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) {
                lo = 0xA0;
            } else if (b == 0xED) {
                hi = 0x9F;
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) {
                lo = 0x90;
            } else if (b == 0xF4) {
                hi = 0x8F;
            }
        } else {
            return false;
        }
        if (n - i < len) {
            return false;
        }
        if (s[i + 1] < lo || s[i + 1] > hi) {
            return false;
        }
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

std::string u128_text(u128 value) {
    if (value == 0) {
        return "0";
    }
    std::string digits;
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return {digits.rbegin(), digits.rend()};
}

} // namespace kt_proto
