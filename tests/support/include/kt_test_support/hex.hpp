#pragma once
// Session descriptions cross the test programs' line-based stdin/stdout as hex, so that their
// own newlines cannot split a line.

#include <cstddef>
#include <string>
#include <string_view>

namespace kt_test_support {

inline std::string to_hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

inline std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

} // namespace kt_test_support
