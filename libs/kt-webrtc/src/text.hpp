#pragma once
// Strict number parsing for peer text (SDP, candidates): the whole field or nothing.
#include <charconv>
#include <optional>
#include <string_view>

namespace kt_webrtc {

template <typename T>
std::optional<T> parse_number(std::string_view s) {
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

} // namespace kt_webrtc
