#include "kt_core/text.hpp"

#include <cstdint>

namespace kt_core {

namespace {

// `whole` units plus `frac` of `divisor`, the fraction printed exactly without trailing zeros.
std::string decimal(uint64_t whole, uint64_t frac, uint64_t divisor, std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
        out += '.';
        while (frac != 0) {
            divisor /= 10;
            out += static_cast<char>('0' + frac / divisor);
            frac %= divisor;
        }
    }
    out += unit;
    return out;
}

} // namespace

std::string duration_text(std::chrono::nanoseconds d) {
    const int64_t count = d.count();
    std::string sign;
    // The unsigned magnitude is exact even for the most negative count.
    uint64_t ns = static_cast<uint64_t>(count);
    if (count < 0) {
        sign = "-";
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

} // namespace kt_core
