/*
 * Builds SCTP packets byte by byte and checks the verdict of init_parameters_well_formed on each.
 * packet() puts the common header in front of chunks made by chunk(), which can also state a
 * length other than the real one, so a single table covers sound, truncated and overlong
 * parameters. The cases share no state.
 */
#include "sctp/packet_check.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace kt_webrtc::sctp {
namespace {

// Twelve bytes: both ports 5000 (0x1388), then a zero verification tag and a zero checksum.
// Packets with this header are expected to pass, so the check must not depend on either.
std::vector<uint8_t> common_header() {
    return {0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0};
}

// An INIT (or another chunk type) whose fixed part is followed by `parameters`, with the chunk
// length given or, when 0, counted.
std::vector<uint8_t> chunk(uint8_t type, const std::vector<uint8_t>& parameters,
                           size_t length = 0) {
    // Four bytes of chunk header, then the 16 fixed bytes of an INIT: initiate tag, receive
    // window, two stream counts and initial TSN. Parameters therefore start at offset 20.
    std::vector<uint8_t> out{type, 0, 0,    0, 0x11, 0x22, 0x33, 0x44, 0, 2,
                             0,    0, 0x04, 0, 0x04, 0,    0,    0,    0, 0};
    out.insert(out.end(), parameters.begin(), parameters.end());
    // Taken before the padding, because an SCTP chunk length leaves out its final pad bytes: ten
    // parameter bytes give 30, stored as 0x00 0x1e, in a chunk that fills 32.
    const size_t stated = length != 0 ? length : out.size();
    out[2] = static_cast<uint8_t>(stated >> 8);
    out[3] = static_cast<uint8_t>(stated);
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
    return out;
}

std::vector<uint8_t> packet(const std::vector<std::vector<uint8_t>>& chunks) {
    auto out = common_header();
    for (const auto& c : chunks) {
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

TEST(SctpPacketCheck, InitParametersMustFitTheirChunk) {
    // Forward-TSN supported (4 bytes), supported extensions (6 bytes, padded) and an unknown
    // parameter: what a browser's INIT holds.
    const std::vector<uint8_t> good{0xc0, 0x00, 0x00, 0x04, 0x80, 0x08, 0x00, 0x06, 0x82, 0xc0,
                                    0x00, 0x00, 0x09, 0x80, 0x00, 0x08, 1,    2,    3,    4};
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        bool well_formed;
    };
    // Lengths 2, 1 and 0 are below the four-byte parameter header, 0x10 exceeds the four bytes
    // left, and a stated 30 leaves two bytes for the last header.
    const Case cases[] = {
        {"no chunk", common_header(), true},
        {"an INIT without parameters", packet({chunk(1, {})}), true},
        {"well-formed parameters", packet({chunk(1, good)}), true},
        {"the same in an INIT ACK", packet({chunk(2, good)}), true},
        {"a parameter running past its chunk",
         packet({chunk(1, {0x09, 0x80, 0x00, 0x08, 0x02, 0x82, 0xc0, 0x00}),
                 chunk(1, {0x09, 0x80, 0x00, 0x10})}),
         false},
        {"the fuzzer's INIT: a 4-byte parameter, then one claiming 49,152 bytes",
         packet({chunk(1, {0x09, 0x80, 0x00, 0x04, 0x02, 0x82, 0xc0, 0x00})}), false},
        {"a parameter shorter than its own header",
         packet({chunk(1, {0x09, 0x80, 0x00, 0x02, 0, 0, 0, 0})}), false},
        {"a parameter of length 0", packet({chunk(1, {0x09, 0x80, 0x00, 0x00})}), false},
        {"a parameter header cut by the chunk's end",
         packet({chunk(1, {0x09, 0x80, 0x00, 0x08, 1, 2, 3, 4, 0x80, 0x00}, 30)}), false},
        {"the same in an INIT ACK", packet({chunk(2, {0x09, 0x80, 0x00, 0x00})}), false},
        {"a bad INIT after a good chunk",
         packet({chunk(1, good), chunk(1, {0x00, 0x01, 0x00, 0x01})}), false},
        // Only INIT and INIT ACK are read: other chunks' contents are usrsctp's to judge.
        {"a DATA chunk shaped like a bad INIT", packet({chunk(0, {0x09, 0x80, 0x00, 0x00})}), true},
        {"an INIT whose own length runs past the packet",
         packet({chunk(1, {0x09, 0x80, 0x00, 0x00}, 200)}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(init_parameters_well_formed(c.packet), c.well_formed) << c.what;
    }
}

} // namespace
} // namespace kt_webrtc::sctp
