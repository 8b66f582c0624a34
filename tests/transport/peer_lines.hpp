#pragma once
// The line forms that the peer program writes and its drivers read. Byte payloads travel as
// lowercase hex so that a line never breaks inside one.
//
//   offer <hex sdp> / answer <hex sdp>
//   connected direct|relayed, disconnected, closed, channel-open <label>
//   lane <label> <receive time ns> <size> <hex of the first 32 bytes at most>
//   video <rtp time> <contiguous 0|1> <h264 0|1> <hex>, audio <rtp time> <hex>
//   bitrate <bps>, keyframe-request, stats <sent> <received> <rtt ms> direct|relayed
//   log <LEVEL> <target> | <message>
//   burst-sent <label> <count>, traffic <label> <bytes>, error <text>, exit

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_transport_peer {

inline std::string to_hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

inline std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]);
        int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

inline std::vector<std::string> split(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        auto end = line.find(' ', i);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        if (end > i) {
            words.emplace_back(line.substr(i, end - i));
        }
        i = end + 1;
    }
    return words;
}

inline std::string log_line(std::string_view level, std::string_view target,
                            std::string_view message) {
    return fmt::format("log {} {} | {}", level, target, message);
}

// Only a prefix of the message: enough for the tests' short texts and the benchmark stamps,
// and cheap enough to print at benchmark rates.
inline constexpr size_t kLanePrefix = 32;

inline std::string lane_line(std::string_view label, std::span<const uint8_t> data,
                             uint64_t received_ns) {
    return fmt::format("lane {} {} {} {}", label, received_ns, data.size(),
                       to_hex(data.first(std::min(data.size(), kLanePrefix))));
}

struct LogLine {
    std::string level;
    std::string target;
    std::string message;
};

inline std::optional<LogLine> parse_log(std::string_view line) {
    if (!line.starts_with("log ")) {
        return std::nullopt;
    }
    auto bar = line.find(" | ");
    if (bar == std::string_view::npos) {
        return std::nullopt;
    }
    auto head = split(line.substr(4, bar - 4));
    if (head.size() != 2) {
        return std::nullopt;
    }
    return LogLine{head[0], head[1], std::string(line.substr(bar + 3))};
}

struct LaneLine {
    std::string label;
    uint64_t received_ns = 0;
    size_t size = 0;
    std::vector<uint8_t> prefix;
};

inline std::optional<LaneLine> parse_lane(std::string_view line) {
    auto w = split(line);
    if (w.size() < 4 || w[0] != "lane") {
        return std::nullopt;
    }
    auto data = from_hex(w.size() > 4 ? w[4] : "");
    if (!data) {
        return std::nullopt;
    }
    return LaneLine{w[1], std::strtoull(w[2].c_str(), nullptr, 10),
                    std::strtoull(w[3].c_str(), nullptr, 10), std::move(*data)};
}

// A benchmark message: its number and its send time (monotonic ns, the same clock in every
// process of the machine), padded with zeros to `size` bytes (at least 16).
inline std::vector<uint8_t> stamped_message(uint64_t number, uint64_t sent_ns, size_t size) {
    std::vector<uint8_t> out(std::max<size_t>(size, 16), 0);
    std::memcpy(out.data(), &number, 8);
    std::memcpy(out.data() + 8, &sent_ns, 8);
    return out;
}

struct Stamp {
    uint64_t number = 0;
    uint64_t sent_ns = 0;
};

inline std::optional<Stamp> read_stamp(std::span<const uint8_t> data) {
    if (data.size() < 16) {
        return std::nullopt;
    }
    Stamp s;
    std::memcpy(&s.number, data.data(), 8);
    std::memcpy(&s.sent_ns, data.data() + 8, 8);
    return s;
}

} // namespace kt_transport_peer
