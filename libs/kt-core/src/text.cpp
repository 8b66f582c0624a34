/*
 * Text helpers: durations and quoted strings for display, trimming of Unicode white space, strict
 * UTF-8 decoding, encoding, and shortening by scalar value. Trimming is built on the decoder,
 * whose return value of 0 marks a malformed sequence and stops the trim at that point.
 */
#include "kt_core/text.hpp"

#include <cstdint>

namespace kt_core {

namespace {

// `whole` units plus `frac` of `divisor`, the fraction printed exactly without trailing zeros.
std::string decimal(uint64_t whole, uint64_t frac, uint64_t divisor, std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
        out += '.';
        // Needs frac < divisor and a power of ten as divisor, so each quotient is a single digit.
        // For 1,050,000 ns the call has whole 1, frac 50,000 and divisor 1,000,000; the digits are
        // 0 and then 5, giving "1.05ms".
        while (frac != 0) {
            divisor /= 10;
            out += static_cast<char>('0' + frac / divisor);
            frac %= divisor;
        }
    }
    out += unit;
    return out;
}

// The White_Space property of the Unicode character database.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string duration_text(std::chrono::nanoseconds d) {
    const int64_t count = d.count();
    std::string sign;
    // The unsigned magnitude is exact even for the most negative count.
    uint64_t ns = static_cast<uint64_t>(count);
    if (count < 0) {
        sign = "-";
        // Two's complement negation in unsigned arithmetic; the minimum count gives 2^63, which
        // the signed type could not hold.
        ns = ~ns + 1;
    }
    constexpr uint64_t kSecond = 1'000'000'000;
    constexpr uint64_t kMilli = 1'000'000;
    constexpr uint64_t kMicro = 1'000;
    if (ns >= kSecond) {
        return sign + decimal(ns / kSecond, ns % kSecond, kSecond, "s");
    }
    if (ns >= kMilli) {
        return sign + decimal(ns / kMilli, ns % kMilli, kMilli, "ms");
    }
    if (ns >= kMicro) {
        return sign + decimal(ns / kMicro, ns % kMicro, kMicro, "\u00b5s");
    }
    return sign + decimal(ns, 0, 1, "ns");
}

std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t n = decode_utf8(text, begin, c);
        if (n == 0 || !is_white_space(c)) {
            break;
        }
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, the most a UTF-8 sequence can have,
        // and never into the part already trimmed from the front.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        char32_t c = 0;
        const std::size_t n = decode_utf8(text, start, c);
        // The decoded length must reach exactly to end. Otherwise the tail holds stray or
        // malformed bytes, which are kept.
        if (n != end - start || !is_white_space(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Returns the length of the sequence at i, or 0 if it is malformed, truncated, overlong, a
// surrogate or above 0x10FFFF. The index i must be inside s, and c may hold a partial value when 0
// is returned.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& c) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Surrogates are replaced by U+FFFD here, whereas append_utf8_bytes encodes them as three bytes
// like any other value in that range.
void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    append_utf8_bytes(out, c);
}

void append_utf8_bytes(std::string& out, char32_t c) {
    if (c > 0x10FFFF) {
        c = 0xFFFD;
    }
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Six bits go into each continuation byte and the rest into the lead byte: U+20AC becomes
        // E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // An explicit range instead of tolower keeps the result independent of the locale and
        // leaves non-ASCII bytes alone.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Cuts just before the scalar numbered count, counting from zero, so no sequence is split. With
// "héllo" and count 2 the third start is at byte 3, which leaves "hé". A string with no more than
// count scalars is returned whole.
std::string first_scalars(std::string s, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Every byte that is not a continuation byte starts a scalar value.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == count) {
            s.resize(i);
            break;
        }
    }
    return s;
}

} // namespace kt_core
