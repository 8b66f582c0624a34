/*
 * Converts IP and socket addresses between text and bytes, and tells which special range an
 * address falls in. Parsing is strict: a parser consumes its whole input or returns nullopt, so no
 * partly filled address gets out. Numbers go through one bounded helper, the IPv4 and IPv6 parsers
 * build on it, and the socket parser picks between those two by a leading bracket. IPv4 uses the
 * first four bytes in network order and IPv6 all sixteen, so the range tests check the family
 * first.
 */
#include "kt_webrtc/net.hpp"

#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace kt_webrtc {

namespace {

// from_chars skips no whitespace and takes no sign for an unsigned type, and the end check refuses
// trailing characters, so "80 " fails. A number too large for 32 bits is reported through ec,
// before max is compared.
std::optional<uint32_t> parse_uint(std::string_view text, int base, uint32_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<IpAddr> parse_v4(std::string_view text) {
    IpAddr out;
    for (int i = 0; i < 4; ++i) {
        auto dot = text.find('.');
        // The fourth part takes all the text that is left, so "1.2.3.4.5" reaches parse_uint as
        // "4.5" and fails on the dot.
        std::string_view part = i == 3 ? text : text.substr(0, dot);
        if (i < 3 && dot == std::string_view::npos) {
            return std::nullopt;
        }
        // The value limit alone would let "0001" through; the length limit stops it. "010" passes
        // and reads as decimal 10.
        if (part.size() > 3) {
            return std::nullopt;
        }
        auto v = parse_uint(part, 10, 255);
        if (!v) {
            return std::nullopt;
        }
        out.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(*v);
        if (i < 3) {
            text.remove_prefix(dot + 1);
        }
    }
    return out;
}

std::optional<std::vector<uint16_t>> parse_groups(std::string_view text) {
    std::vector<uint16_t> groups;
    // Empty text is a valid empty list because either side of "::" may be blank, as on the left of
    // "::1". An empty part next to a single colon still fails in parse_uint.
    if (text.empty()) {
        return groups;
    }
    while (true) {
        auto colon = text.find(':');
        auto part = text.substr(0, colon);
        if (part.size() > 4) {
            return std::nullopt;
        }
        auto v = parse_uint(part, 16, 0xFFFF);
        if (!v) {
            return std::nullopt;
        }
        groups.push_back(static_cast<uint16_t>(*v));
        if (colon == std::string_view::npos) {
            return groups;
        }
        text.remove_prefix(colon + 1);
    }
}

std::optional<IpAddr> parse_v6(std::string_view text) {
    // An embedded IPv4 tail ("::ffff:1.2.3.4") counts as two groups.
    std::optional<IpAddr> tail;
    auto last_colon = text.rfind(':');
    if (last_colon != std::string_view::npos &&
        text.find('.', last_colon) != std::string_view::npos) {
        tail = parse_v4(text.substr(last_colon + 1));
        if (!tail) {
            return std::nullopt;
        }
        text = text.substr(0, last_colon + 1);
        if (text.ends_with("::")) {
            // keep the compression marker
        } else {
            text.remove_suffix(1);
        }
    }
    std::vector<uint16_t> head;
    std::vector<uint16_t> rest;
    bool compressed = false;
    auto dbl = text.find("::");
    if (dbl != std::string_view::npos) {
        compressed = true;
        // Searching from dbl + 1 also catches ":::", where the second match overlaps the first.
        if (text.find("::", dbl + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        auto a = parse_groups(text.substr(0, dbl));
        auto b = parse_groups(text.substr(dbl + 2));
        if (!a || !b) {
            return std::nullopt;
        }
        head = *a;
        rest = *b;
    } else {
        auto a = parse_groups(text);
        if (!a) {
            return std::nullopt;
        }
        head = *a;
    }
    size_t wanted = tail ? 6 : 8;
    size_t have = head.size() + rest.size();
    // "::" has to stand for at least one group, so eight written groups plus "::" are refused. The
    // upper limit also keeps the subtraction below from wrapping.
    if (have > wanted || (!compressed && have != wanted) || (compressed && have == wanted)) {
        return std::nullopt;
    }
    std::vector<uint16_t> all = head;
    // For "fe80::1" head and rest hold one group each: head is padded to 7 groups, then rest makes
    // 8. Without "::" rest is empty and the resize changes nothing.
    all.resize(wanted - rest.size(), 0);
    all.insert(all.end(), rest.begin(), rest.end());
    IpAddr out;
    out.family = Family::V6;
    for (size_t i = 0; i < wanted; ++i) {
        out.bytes[i * 2] = static_cast<uint8_t>(all[i] >> 8);
        out.bytes[i * 2 + 1] = static_cast<uint8_t>(all[i]);
    }
    if (tail) {
        for (size_t i = 0; i < 4; ++i) {
            out.bytes[12 + i] = tail->bytes[i];
        }
    }
    return out;
}

} // namespace

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddr out;
    out.bytes[0] = a;
    out.bytes[1] = b;
    out.bytes[2] = c;
    out.bytes[3] = d;
    return out;
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& bytes) {
    IpAddr out;
    out.family = Family::V6;
    out.bytes = bytes;
    return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        return parse_v6(text);
    }
    return parse_v4(text);
}

std::string IpAddr::to_string() const {
    if (family == Family::V4) {
        return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    uint16_t g[8];
    for (size_t i = 0; i < 8; ++i) {
        g[i] = static_cast<uint16_t>((bytes[i * 2] << 8) | bytes[i * 2 + 1]);
    }
    // RFC 5952: compress the longest run of two or more zero groups, the first on a tie.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) {
            ++j;
        }
        if (j - i > best_len && j - i >= 2) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment then lands just past the run. Since "::" ends in a colon,
            // the next group adds none: 2001:db8:0:0:1:0:0:1 prints as "2001:db8::1:0:0:1".
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && !out.ends_with(':')) {
            out += ':';
        }
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

bool IpAddr::is_unspecified() const {
    size_t n = family == Family::V4 ? 4 : 16;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

bool IpAddr::is_loopback() const {
    if (family == Family::V4) {
        return bytes[0] == 127;
    }
    for (size_t i = 0; i < 15; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return bytes[15] == 1;
}

bool IpAddr::is_link_local() const {
    if (family == Family::V4) {
        return bytes[0] == 169 && bytes[1] == 254;
    }
    // The mask keeps the top two bits of the second byte (fe80::/10), so fe80 to febf match.
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

bool IpAddr::is_multicast() const {
    if (family == Family::V4) {
        return (bytes[0] & 0xF0) == 0xE0;
    }
    return bytes[0] == 0xFF;
}

bool IpAddr::is_broadcast() const {
    return family == Family::V4 && bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 &&
           bytes[3] == 255;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    SocketAddr out;
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        auto ip = parse_v6(host);
        if (!ip) {
            return std::nullopt;
        }
        out.ip = *ip;
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        auto ip = parse_v4(host);
        if (!ip) {
            return std::nullopt;
        }
        out.ip = *ip;
    }
    auto p = parse_uint(port, 10, 65535);
    if (!p) {
        return std::nullopt;
    }
    out.port = static_cast<uint16_t>(*p);
    return out;
}

std::string SocketAddr::to_string() const {
    if (ip.family == Family::V4) {
        return fmt::format("{}:{}", ip.to_string(), port);
    }
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

} // namespace kt_webrtc
