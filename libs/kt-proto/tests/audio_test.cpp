#include "kt_proto/audio.hpp"
#include "wire_fill.hpp"

#include <gtest/gtest.h>

namespace kt_proto_test {
namespace {

namespace bk = block_kind;

AudioFrame first_frame() {
    return AudioFrame{96'000, 48'000, 960, {0xFC, 0x01}, 960, {}};
}

AudioBlock pcm_block() {
    return AudioBlock{7, 1008, 48'000, 144, bk::Pcm{}, Bytes(864, 0x11)};
}

TEST(AudioDatagram, Layouts) {
    EXPECT_EQ(layout_text<AudioFrame>(),
              "start u64, rate u32, pos u64, data bytes, prev_pos u64, prev bytes");
    EXPECT_EQ(layout_text<AudioBlock>(),
              "seq u32, pos u64, rate u32, frames u16, kind variant6, data bytes");
    EXPECT_EQ(layout_text<bk::PcmRunParity>(), "blocks u8");
    EXPECT_EQ(layout_text<bk::PcmParity>(), "first u32, stride u8, count u8");
    EXPECT_EQ(layout_text<bk::Packed>(), "prev_len u16");
    EXPECT_EQ(layout_text<bk::PackedParity>(), "first u32, stride u8, count u8");
}

TEST(AudioDatagram, ByteForms) {
    const AudioBlock block{1, 144, 48'000, 144, bk::Packed{460}, {0xAA}};
    EXPECT_EQ(hex(encode_datagram_r(block)), "FF 52 01 90 01 80 F7 02 90 01 03 CC 03 01 AA");
    EXPECT_EQ(hex(encode_audio_block(block)), "01 90 01 80 F7 02 90 01 03 CC 03 01 AA");
    const AudioBlock parity{9, 0, 44'100, 144, bk::PcmParity{8, 2, 4}, {}};
    EXPECT_EQ(hex(encode_audio_block(parity)), "09 00 C4 D8 02 90 01 02 08 02 04 00");

    // The first packet of a stream: no previous packet, prev_pos equal to pos.
    const Bytes s = encode_datagram_s(first_frame());
    const Bytes t = encode_datagram_t(first_frame());
    EXPECT_EQ(hex(s), "FF 53 80 EE 05 80 F7 02 C0 07 02 FC 01 C0 07 00");
    EXPECT_EQ(Bytes(s.begin() + 2, s.end()), Bytes(t.begin() + 2, t.end()));
    EXPECT_EQ(t[1], 'T');
    Bytes body;
    encode_audio_frame(first_frame(), body);
    EXPECT_EQ(Bytes(s.begin() + 2, s.end()), body);
}

TEST(AudioDatagram, EveryBlockKindRoundTrips) {
    const BlockKind kinds[] = {bk::Pcm{},       bk::PcmRunParity{3}, bk::PcmParity{16, 2, 4},
                               bk::Packed{460}, bk::PackedRepeat{},  bk::PackedParity{17, 2, 4}};
    for (const auto& kind : kinds) {
        AudioBlock block = pcm_block();
        block.kind = kind;
        EXPECT_EQ(decode_datagram_r(encode_datagram_r(block)), block) << kind.index();
        EXPECT_EQ(decode_audio_block(encode_audio_block(block)), block) << kind.index();
        EXPECT_EQ(is_pcm_kind(kind), kind.index() <= 2);
    }
    EXPECT_EQ(decode_datagram_t(encode_datagram_t(first_frame())), first_frame());
    const Bytes s = encode_datagram_s(first_frame());
    EXPECT_EQ(decode_audio_frame(ByteView(s).subspan(2)), first_frame());
}

TEST(AudioDatagram, Classification) {
    // The kind index follows seq, pos, rate and frames.
    Bytes bad_kind = encode_datagram_r(pcm_block());
    ASSERT_EQ(hex(Bytes(bad_kind.begin(), bad_kind.begin() + 11)),
              "FF 52 07 F0 07 80 F7 02 90 01 00");
    bad_kind[10] = 6;
    Bytes s_cut = encode_datagram_s(first_frame());
    s_cut.resize(s_cut.size() - 3);
    Bytes t_as_r = encode_datagram_t(first_frame());
    t_as_r[1] = 'R';

    enum Kind { Block, Source, Main, Opus };
    struct Row {
        const char* what;
        Bytes payload;
        Kind want;
    };
    const Row rows[] = {
        {"block", encode_datagram_r(pcm_block()), Block},
        {"source frame", encode_datagram_s(first_frame()), Source},
        {"main frame", encode_datagram_t(first_frame()), Main},
        {"tag bytes alone", unhex("FF 54"), Opus},
        {"source frame cut short", s_cut, Opus},
        {"block kind 6", bad_kind, Opus},
        {"frame body under a block tag", t_as_r, Opus},
        {"plain opus", unhex("FC FF FE 01"), Opus},
        {"empty", {}, Opus},
    };
    for (const auto& row : rows) {
        const AudioPayload got = classify_audio_payload(row.payload);
        EXPECT_EQ(got.index(), static_cast<std::size_t>(row.want)) << row.what;
        if (const auto* opus = std::get_if<BareOpus>(&got)) {
            EXPECT_EQ(opus->packet.size(), row.payload.size()) << row.what;
        }
    }
    EXPECT_FALSE(decode_datagram_r(bad_kind));
    EXPECT_FALSE(decode_datagram_t(unhex("FF 54")));
    EXPECT_FALSE(decode_datagram_t(encode_datagram_s(first_frame())));
}

} // namespace
} // namespace kt_proto_test
