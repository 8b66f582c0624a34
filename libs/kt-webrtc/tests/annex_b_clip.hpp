#pragma once
// Short H.264/HEVC streams made by the ffmpeg command-line tool, read back and split into
// access units: the independent encoder of the packetizer and media interop tests.

#include "rtp/packetizer.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

[[maybe_unused]] std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Splits at access unit delimiters, which the encoders are asked to write.
[[maybe_unused]] std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& stream,
                                                                bool hevc) {
    std::vector<std::vector<uint8_t>> aus;
    for (auto nal : kt_webrtc::rtp::split_annex_b(stream)) {
        bool aud = hevc ? ((nal[0] >> 1) & 0x3f) == 35 : (nal[0] & 0x1f) == 9;
        if (aud || aus.empty()) {
            aus.emplace_back();
        }
        aus.back().insert(aus.back().end(), {0, 0, 0, 1});
        aus.back().insert(aus.back().end(), nal.begin(), nal.end());
    }
    return aus;
}

} // namespace
