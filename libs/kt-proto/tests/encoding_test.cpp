/*
 * Fixes the byte forms and limits of the building blocks under the messages: varints, zigzag
 * integers, floats, strings, options, enums, lists and the small value types. Values pass through
 * encoded() and are compared as hex, while the opposite direction feeds unhex output to decode and
 * checks a value or a WireError. Results of different types are first brought to one common type,
 * so that a single table can hold them. The allocation tests create their probe after the input is
 * built, an order they need in order to measure the decoder and not the setup.
 */
#include "alloc_probe.hpp"
#include "kt_proto/encoding.hpp"
#include "kt_proto/text.hpp"
#include "kt_proto/types.hpp"
#include "wire_fill.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kt_proto_test {
namespace {

// Encoding appends to the buffer it is given, so each value gets an empty one and the hex shows
// its bytes alone.
template <class T>
std::string encoded(const T& v) {
    Bytes out;
    encode(v, out);
    return hex(out);
}

TEST(Encoding, VarintsAreShortestLeb128) {
    struct Row {
        std::uint64_t value;
        const char* bytes;
    };
    // Each byte carries seven bits, lowest group first, and its top bit says that more follow.
    // 16384 is 2^14, so two bytes of 80 carry zeros and 01 carries the one set bit. UINT64_MAX
    // fills nine bytes with 63 bits and needs 01 for the last.
    const Row rows[] = {
        {0, "00"},      {127, "7F"},         {128, "80 01"},
        {300, "AC 02"}, {16384, "80 80 01"}, {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(encoded(row.value), row.bytes) << row.value;
    }
    // The final byte shows what is left of each width: 32 bits leave four after four bytes (0F),
    // 16 leave two after two bytes (03), and 128 leave two after eighteen bytes (03).
    EXPECT_EQ(encoded(std::uint32_t{0xFFFFFFFF}), "FF FF FF FF 0F");
    EXPECT_EQ(encoded(std::uint16_t{0xFFFF}), "FF FF 03");
    EXPECT_EQ(encoded(~u128{0}), "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 03");
}

TEST(Encoding, SixtyFourBitWriterLengthFollowsThresholds) {
    // These are 2^7, 2^14 and so on up to 2^63, the points where a varint grows by a byte. For i =
    // 1, 16383 takes 2 bytes and 16384 takes 3; at 2^63 the length reaches 10.
    const std::uint64_t thresholds[] = {
        0x80,          0x4000,          0x200000,          0x10000000, 0x800000000,
        0x40000000000, 0x2000000000000, 0x100000000000000, 1ULL << 63};
    for (std::size_t i = 0; i < std::size(thresholds); ++i) {
        const std::uint64_t t = thresholds[i];
        EXPECT_EQ(encoded_size(t - 1), i + 1) << std::hex << t;
        EXPECT_EQ(encoded_size(t), i + 2) << std::hex << t;
        EXPECT_EQ(varint_len(t), i + 2);
    }
}

TEST(Encoding, ZigzagSignedIntegers) {
    // Zigzag turns 0, -1, 1, -2 into 0, 1, 2, 3, so small magnitudes stay short whatever their
    // sign. At the ends of the range, -32768 becomes 65535 and 32767 becomes 65534, which still
    // fit in three bytes.
    EXPECT_EQ(encoded(std::int16_t{-1}), "01");
    EXPECT_EQ(encoded(std::int16_t{1}), "02");
    EXPECT_EQ(encoded(std::int16_t{-32768}), "FF FF 03");
    EXPECT_EQ(encoded(std::int16_t{32767}), "FE FF 03");
    EXPECT_EQ(encoded(std::int32_t{INT32_MIN}), "FF FF FF FF 0F");
    for (std::int32_t v : {0, -1, 1, -2, 2, INT32_MIN, INT32_MAX, -123456}) {
        Bytes b;
        encode(v, b);
        EXPECT_EQ(decode<std::int32_t>(b), v);
    }
}

TEST(Encoding, FloatsAreLittleEndianBits) {
    // Floats take a fixed four or eight bytes and no varint: 1.0f has the bits 3F800000 and -2.5
    // has C004000000000000, each sent lowest byte first.
    EXPECT_EQ(encoded(1.0f), "00 00 80 3F");
    EXPECT_EQ(encoded(-2.5), "00 00 00 00 00 00 04 C0");
    EXPECT_EQ(decode<double>(unhex("00 00 00 00 00 00 04 C0")), -2.5);
}

// Stands in at run time for the type to decode, so that one table can mix rows for four integer
// widths.
enum class Width { W16, W32, W64, W128 };

// Brings a narrower result to u128 and passes an error on unchanged, so rows of any width compare
// as one type.
template <class T>
std::expected<u128, WireError> widen(const std::expected<T, WireError>& e) {
    if (!e) {
        return std::unexpected(e.error());
    }
    return u128{*e};
}

std::expected<u128, WireError> decode_width(Width w, const Bytes& b) {
    switch (w) {
    case Width::W16:
        return widen(decode<std::uint16_t>(b));
    case Width::W32:
        return widen(decode<std::uint32_t>(b));
    case Width::W64:
        return widen(decode<std::uint64_t>(b));
    case Width::W128:
        return decode<u128>(b);
    }
    // Reached if w holds none of the four enumerators, since each case above returns.
    return std::unexpected(WireError::BadValue);
}

TEST(Encoding, VarintReaderLimits) {
    struct Row {
        Width width;
        const char* bytes;
        std::expected<u128, WireError> want;
    };
    const auto err = [](WireError::Kind k) { return std::unexpected(WireError(k)); };
    // The last byte a width allows may hold just the bits that remain. For 32 bits the fifth byte
    // has room for four, so 0F passes and 10 is refused; 8F is refused as well, because its
    // continuation bit asks for a sixth byte. That counts as BadVarint although the input also
    // ends there, whereas a lone 80 is UnexpectedEnd. Forms longer than necessary are accepted
    // while they stay within the width: 80 00 is 0 and 81 80 00 is 1.
    const Row rows[] = {
        {Width::W32, "FF FF FF FF 10", err(WireError::BadVarint)},
        {Width::W32, "FF FF FF FF 0F", 0xFFFFFFFFu},
        {Width::W32, "FF FF FF FF 8F", err(WireError::BadVarint)},
        {Width::W16, "FF FF 04", err(WireError::BadVarint)},
        {Width::W16, "FF FF 03", 0xFFFFu},
        {Width::W16, "80 00", 0u},
        {Width::W64, "FF FF FF FF FF FF FF FF FF 02", err(WireError::BadVarint)},
        {Width::W64, "80 80 80 80 80 80 80 80 80 80 01", err(WireError::BadVarint)},
        {Width::W64, "FF FF FF FF FF FF FF FF FF 01", u128{UINT64_MAX}},
        {Width::W128, "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 04",
         err(WireError::BadVarint)},
        {Width::W128, "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 03", ~u128{0}},
        {Width::W32, "", err(WireError::UnexpectedEnd)},
        {Width::W32, "80", err(WireError::UnexpectedEnd)},
        {Width::W32, "81 80 00", 1u},
        {Width::W32, "05 FF FF", 5u}, // bytes after the value are ignored
    };
    for (const auto& row : rows) {
        EXPECT_EQ(decode_width(row.width, unhex(row.bytes)), row.want) << row.bytes;
    }
}

TEST(Encoding, RefusedBytesGiveTheirKind) {
    struct Row {
        const char* what;
        std::optional<WireError> got;
        WireError want;
    };
    // Reduces a result of any type to its error. A success becomes nullopt, which equals no
    // expected error, so input that is wrongly accepted fails its row.
    const auto error_of = [](const auto& result) -> std::optional<WireError> {
        if (result) {
            return std::nullopt;
        }
        return result.error();
    };
    // The length is checked before the content: 03 61 lacks bytes and gives UnexpectedEnd, while
    // 01 E2 has the one byte it declares and fails as BadUtf8 because the character is incomplete.
    // In the list row the first KeyEvent is sound and the second has 07 as a bool, which refuses
    // the list as a whole.
    const Row rows[] = {
        {"bool 02", error_of(decode<bool>(unhex("02"))), WireError::BadBool},
        {"bool empty", error_of(decode<bool>(Bytes{})), WireError::UnexpectedEnd},
        {"option 02", error_of(decode<std::optional<std::uint8_t>>(unhex("02"))),
         WireError::BadOption},
        {"option empty", error_of(decode<std::optional<std::uint8_t>>(Bytes{})),
         WireError::UnexpectedEnd},
        {"option without value", error_of(decode<std::optional<std::uint8_t>>(unhex("01"))),
         WireError::UnexpectedEnd},
        {"button 05", error_of(decode<MouseButton>(unhex("05"))), WireError::BadValue},
        {"button index overlong", error_of(decode<MouseButton>(unhex("80 80 80 80 10"))),
         WireError::BadVarint},
        {"motion 03", error_of(decode<PointerMotion>(unhex("03 00 00"))), WireError::BadValue},
        {"absolute x third byte 04", error_of(decode<PointerMotion>(unhex("00 FF FF 04 00"))),
         WireError::BadVarint},
        {"text short", error_of(decode<std::string>(unhex("03 61"))), WireError::UnexpectedEnd},
        {"text bad byte", error_of(decode<std::string>(unhex("02 C3 28"))), WireError::BadUtf8},
        {"text overlong", error_of(decode<std::string>(unhex("02 C0 80"))), WireError::BadUtf8},
        {"text surrogate", error_of(decode<std::string>(unhex("03 ED A0 80"))), WireError::BadUtf8},
        {"text above U+10FFFF", error_of(decode<std::string>(unhex("04 F4 90 80 80"))),
         WireError::BadUtf8},
        {"text cut inside a character", error_of(decode<std::string>(unhex("01 E2"))),
         WireError::BadUtf8},
        {"byte string short", error_of(decode<Bytes>(unhex("04 01 02"))), WireError::UnexpectedEnd},
        {"list element refused",
         error_of(decode<std::vector<KeyEvent>>(unhex("02 41 1E 00 01 41 1E 07 01"))),
         WireError::BadBool},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.got, row.want) << row.what;
    }
    // The length prefix counts bytes and not characters: 06 covers one two-byte and one four-byte
    // character.
    EXPECT_EQ(decode<std::string>(unhex("06 C3 A9 F0 9F 8E B9")), "\xC3\xA9\xF0\x9F\x8E\xB9");
}

TEST(Encoding, DeclaredLengthsBeyondTheInputReserveNothing) {
    // 2^40 bytes declared, three present.
    const Bytes huge_bytes = unhex("80 80 80 80 80 20 01 02 03");
    // A million list elements declared, one byte present.
    const Bytes huge_list = unhex("C0 84 3D 01");
    // Both inputs are complete before the probe exists, so their buffers are not counted against
    // the limit below.
    AllocProbe probe;
    EXPECT_EQ(decode<Bytes>(huge_bytes).error(), WireError::UnexpectedEnd);
    EXPECT_EQ(decode<std::string>(huge_bytes).error(), WireError::UnexpectedEnd);
    EXPECT_EQ(decode<std::vector<std::uint32_t>>(huge_list).error(), WireError::UnexpectedEnd);
    EXPECT_EQ((decode<std::vector<KeyEvent>>(huge_list).error()), WireError::UnexpectedEnd);
    EXPECT_LT(probe.largest(), 256u);
}

TEST(Encoding, ListReservationIsCappedAtOneMebibyte) {
    // Two hundred thousand one-byte elements are present; the reservation before reading them stays
    // at 1 MiB worth of 8-byte elements, and the list grows as they arrive.
    Bytes input;
    encode(std::uint64_t{200'000}, input);
    // Each added byte 05 is a complete varint, so the declared count of 200,000 is really present.
    input.resize(input.size() + 200'000, 0x05);
    AllocProbe probe;
    auto list = decode<std::vector<std::uint64_t>>(input);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 200'000u);
    EXPECT_EQ(list->front(), 5u);
    // 1 MiB holds 131,072 elements of 8 bytes, fewer than the 200,000 that arrive, so the size
    // check above also covers growth beyond the first reservation.
    EXPECT_EQ(probe.first(), kMaxReserveBytes);
}

TEST(Encoding, ErrorTexts) {
    EXPECT_EQ(WireError(WireError::UnexpectedEnd).display(),
              "Hit the end of buffer, expected more data");
    EXPECT_EQ(WireError(WireError::BadBool).display(), "Found a bool that wasn't 0 or 1");
    EXPECT_EQ(WireError(WireError::BadUtf8).display(), "Tried to parse invalid utf-8");
    EXPECT_EQ(WireError(WireError::BadOption).display(),
              "Found an Option discriminant that wasn't 0 or 1");
    // For these two kinds the test requires some text but leaves the wording open, unlike the four
    // above.
    EXPECT_FALSE(WireError(WireError::BadVarint).display().empty());
    EXPECT_FALSE(WireError(WireError::BadValue).display().empty());
}

TEST(Encoding, PrimitivesForHandWrittenReaders) {
    Bytes out;
    put_bytes(out, unhex("01 02"));
    encode(std::uint64_t{300}, out);
    Reader r(out);
    EXPECT_EQ(take_byte_vec(r), unhex("01 02"));
    EXPECT_EQ(take_varint_u64(r), 300u);
    // Both earlier reads have to consume exactly what was written for the reader to stand at the
    // end here.
    EXPECT_EQ(take_varint_u64(r).error(), WireError::UnexpectedEnd);
}

TEST(ValueTypes, ByteForms) {
    EXPECT_EQ(encoded(MouseButton::X2), "04");
    EXPECT_EQ(encoded(KeyEvent{0x41, 0x1E, false, true}), "41 1E 00 01");
    EXPECT_EQ(encoded(PointerMotion{pointer_motion::Relative{-1, 1}}), "01 01 02");
    EXPECT_EQ(encoded(PointerMotion{pointer_motion::AbsoluteOn{1, 65535, 0}}), "02 01 FF FF 03 00");
    // The list count 01 comes first, then the fields in order; 128 is the one value that needs two
    // bytes, 80 01.
    EXPECT_EQ(encoded(std::vector<RtPointer>{{1, 0, 128, 5, 0}}), "01 01 00 80 01 05 00");
    // The signed x and y are zigzagged, so -1 becomes 01 and 2 becomes 04, while the unsigned 3
    // and 4 go out as they are.
    EXPECT_EQ(encoded(Display{1, -1, 2, 3, 4, true}), "01 01 04 03 04 01");
    EXPECT_EQ(encoded(AudioCodec{audio_codec::Packed{48000}}), "02 80 F7 02");
}

TEST(ValueTypes, TextForms) {
    EXPECT_EQ(fmt::format("{} instead of {}", VideoCodec::Hevc, VideoCodec::H264),
              "Hevc instead of H264");
    EXPECT_EQ(text(LosslessRefusal::HostDisabled), "HostDisabled");
    EXPECT_EQ(fmt::format("sound {} (asked {}{})", SoundMode::Standard, SoundMode::Lossless,
                          ", " + text(LosslessRefusal::Vido)),
              "sound Standard (asked Lossless, Vido)");
    EXPECT_EQ(text(std::vector<Display>{{0, -1920, 0, 1920, 1080, true}}),
              "[Display { index: 0, x: -1920, y: 0, w: 1920, h: 1080, primary: true }]");
    // The text form marks an option explicitly, so an absent value reads None and a present one is
    // wrapped in Some(...).
    EXPECT_EQ(text(std::optional<AudioCodec>{}), "None");
    EXPECT_EQ(text(std::optional<AudioCodec>{audio_codec::Pcm24{96000}}),
              "Some(Pcm24 { rate: 96000 })");
    // This alternative prints as its bare name, without the braces that Pcm24 gets for its rate.
    EXPECT_EQ(text(AudioCodec{audio_codec::Opus{}}), "Opus");
    EXPECT_EQ(text(MouseButton::X2), "X2");
}

} // namespace
} // namespace kt_proto_test
