/*
 * Wraps Opus packets in an Ogg stream on disk. write_ogg_opus sends the two header packets and
 * then the audio through page, which frames one packet and seals it with ogg_crc. Page numbers run
 * on from the headers into the audio without a gap.
 */
#include "ogg_opus.hpp"

#include <array>
#include <fstream>

namespace kt_audio_test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The checksum Ogg uses takes the top bit first, starts at 0 and has no final inversion, so the
// common zlib CRC-32 would not match. The table is built once, on the first call.
std::uint32_t ogg_crc(const Bytes& data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int b = 0; b < 8; ++b) {
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            }
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (std::uint8_t byte : data) {
        crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

void put_le(Bytes& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// The length is coded as a run of 255s closed by a smaller value: 600 bytes give 255, 255, 90, and
// 255 bytes give 255, 0. The closing value is needed even when it is 0, as it marks the packet's
// end. The count must fit one byte, so a packet can have at most 65024 bytes.
Bytes page(const Bytes& packet, std::uint8_t type, std::uint64_t granule, std::uint32_t seq) {
    Bytes p{'O', 'g', 'g', 'S', 0, type};
    put_le(p, granule, 8);
    put_le(p, 0x4B545553, 4); // stream serial
    put_le(p, seq, 4);
    put_le(p, 0, 4); // checksum, filled below
    Bytes lacing;
    std::size_t left = packet.size();
    while (left >= 255) {
        lacing.push_back(255);
        left -= 255;
    }
    lacing.push_back(static_cast<std::uint8_t>(left));
    p.push_back(static_cast<std::uint8_t>(lacing.size()));
    p.insert(p.end(), lacing.begin(), lacing.end());
    p.insert(p.end(), packet.begin(), packet.end());
    // The checksum covers the whole page with its own four bytes at zero, so it is computed last
    // and then stored at offset 22 = 4 + 1 + 1 + 8 + 4 + 4.
    std::uint32_t crc = ogg_crc(p);
    for (int i = 0; i < 4; ++i) {
        p[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return p;
}

} // namespace

void write_ogg_opus(const std::string& path, const std::vector<Bytes>& packets,
                    std::uint32_t frames_per_packet) {
    Bytes head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    put_le(head, 0, 2);     // pre-skip: the test aligns by correlation instead
    put_le(head, 48000, 4); // input rate
    put_le(head, 0, 2);     // gain
    head.push_back(0);      // mapping family
    Bytes tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    put_le(tags, 4, 4);
    tags.insert(tags.end(), {'t', 'e', 's', 't'});
    put_le(tags, 0, 4);

    std::ofstream out(path, std::ios::binary);
    auto write = [&](const Bytes& b) {
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    std::uint32_t seq = 0;
    write(page(head, 0x02, 0, seq++));
    write(page(tags, 0x00, 0, seq++));
    std::uint64_t granule = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // A page's granule is the position at the end of its packet, so it is raised before the
        // page is written: with 480 frames the first audio page says 480.
        granule += frames_per_packet;
        write(page(packets[i], i + 1 == packets.size() ? 0x04 : 0x00, granule, seq++));
    }
}

} // namespace kt_audio_test
