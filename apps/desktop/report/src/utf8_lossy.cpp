#include "utf8_lossy.hpp"

#include "kt_core/text.hpp"

namespace kt_desktop::report {

namespace {

// How many bytes of a sequence starting with `lead` can still belong to a well-formed character
// (the lead included): the second byte's range depends on the lead, the later ones do not.
std::size_t valid_prefix(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    std::size_t n = 1;
    while (n < length && at + n < bytes.size()) {
        const unsigned char next = byte(at + n);
        const bool fits = n == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) {
            break;
        }
        ++n;
    }
    return n;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Log text is mostly ASCII: copy such runs whole.
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) {
            ++ascii;
        }
        if (ascii > i) {
            out.append(bytes.substr(i, ascii - i));
            i = ascii;
            continue;
        }
        char32_t c = 0;
        if (std::size_t n = kt_core::decode_utf8(bytes, i, c); n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        kt_core::append_utf8(out, U'\uFFFD');
        i += valid_prefix(bytes, i);
    }
    return out;
}

} // namespace kt_desktop::report
