/*
 * Pairs up the hex digits found in a text and returns them as bytes, with the first digit of each
 * pair as the high half.
 */
#pragma once
#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

// Whitespace-tolerant hex, so test vectors can be pasted in their RFC layout.
inline std::vector<uint8_t> unhex(std::string_view text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            // Any non-hex character is skipped, so "0x12" yields the digits 0, 1, 2: one byte
            // 0x01, with the unpaired 2 dropped.
            continue;
        }
        int v =
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}
