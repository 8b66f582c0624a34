#pragma once
// What the capture thread hands to the host's sink: Opus packets for the media track, blocks for
// the "audio-hq" lane (sent as 0xFF 'R' datagrams), and complete 'S' and 'T' datagrams.

#include "kt_proto/audio.hpp"

#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

namespace kt_audio {

struct OpusPacket {
    std::vector<std::uint8_t> bytes;
    std::uint64_t position = 0; // on the main encoder's 48 kHz clock
};

struct Block {
    kt_proto::AudioBlock block;
};

struct DatagramS {
    std::vector<std::uint8_t> bytes; // 0xFF 'S' and the frame
    std::uint64_t position = 0;      // at 48 kHz
};

struct DatagramT {
    std::vector<std::uint8_t> bytes; // 0xFF 'T' and the frame
    std::uint64_t position = 0;      // at 48 kHz
};

using CaptureOutput = std::variant<OpusPacket, Block, DatagramS, DatagramT>;

// Runs on the capture thread and takes ownership of each item.
using CaptureSink = std::function<void(CaptureOutput)>;

} // namespace kt_audio
