/*
 * Pins down the exact text and bytes that the helpers produce for durations, options, quoted
 * strings, UTF-8 and trimming. Most tests walk a local table of inputs and expected results. The
 * two encoding tests also pass the encoder's output to decode_utf8, so that writer and reader are
 * held to the same rules, including which sequences are refused.
 */
#include "kt_core/text.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;

// The unit is the largest one, up to seconds, that the magnitude reaches, and the fraction loses
// its trailing zeros: 1'000'000'300ns is one second and 300ns, so 1.0000003s. Nothing above
// seconds is used, hence 3600s, and a minus sign does not change the unit, hence -250ms.
TEST(Text, DurationsPrintInTheDebugForm) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    const Case cases[] = {
        {0ns, "0ns"},
        {1ns, "1ns"},
        {10ns, "10ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {1500ns, "1.5\u00b5s"},
        {100us, "100\u00b5s"},
        {250ms, "250ms"},
        {1'000'001ns, "1.000001ms"},
        {1500ms, "1.5s"},
        {30s, "30s"},
        {2'000'125us, "2.000125s"},
        {1'000'000'001ns, "1.000000001s"},
        {1'000'000'300ns, "1.0000003s"},
        {3600s, "3600s"},
        {-250ms, "-250ms"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kt_core::duration_text(c.d), c.text) << c.d.count() << "ns";
    }
    EXPECT_EQ(kt_core::duration_text(std::chrono::milliseconds(4)), "4ms");
}

TEST(Text, OptionsPrintAsSomeOrNone) {
    EXPECT_EQ(kt_core::option_text(std::optional<int>(3)), "Some(3)");
    EXPECT_EQ(kt_core::option_text(std::optional<int>()), "None");
    // The largest 64-bit value would print as -1 if it passed through a signed type.
    EXPECT_EQ(kt_core::option_text(std::optional<uint64_t>(18446744073709551615u)),
              "Some(18446744073709551615)");
    EXPECT_EQ(kt_core::option_text(std::optional<bool>(false)), "Some(false)");
    // The quote, the backslash and the newline each come out as an escape, so the closing quote
    // stays unambiguous.
    EXPECT_EQ(kt_core::option_text(std::optional<std::string>("a\"b\\c\n")),
              "Some(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(kt_core::option_text(std::optional<std::chrono::nanoseconds>(1500ms)), "Some(1.5s)");
    // A control character without a short escape is written as its hexadecimal code in braces.
    EXPECT_EQ(kt_core::quoted_text(std::string_view("\x01", 1)), "\"\\u{1}\"");
}

// Every length of sequence at its edges, and what is not a scalar value, which decode_utf8
// refuses, written as U+FFFD.
TEST(Text, AppendsUtf8ThatDecodesBack) {
    struct Case {
        char32_t c;
        std::string_view bytes;
    };
    // The values sit on both sides of each change in length: 0x7F still fits one byte, while 0x80
    // splits into 00010 and 000000 and becomes C2 80. The NUL row gives its length, as a view made
    // from the bare literal would be empty.
    const Case cases[] = {
        {U'\0', std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // The leading "x" shows that the function appends instead of overwriting, and makes the
        // decoder start at an offset other than 0.
        std::string out = "x";
        kt_core::append_utf8(out, c.c);
        EXPECT_EQ(out.substr(1), c.bytes) << std::hex << static_cast<uint32_t>(c.c);
        char32_t back = 0;
        EXPECT_EQ(kt_core::decode_utf8(out, 1, back), c.bytes.size());
        // Surrogates and values above 0x10FFFF were replaced by U+FFFD, so only the other rows can
        // decode to their input.
        if (c.c <= 0x10FFFF && (c.c < 0xD800 || c.c > 0xDFFF)) {
            EXPECT_EQ(back, c.c);
        }
    }
}

// A file name's lone surrogate keeps its own bytes, which every UTF-8 check then refuses.
TEST(Text, Utf8BytesKeepASurrogateThatNoReaderAccepts) {
    for (const auto& [c, bytes] : {std::pair<char32_t, std::string_view>{0xD800, "\xED\xA0\x80"},
                                   {0xDFFF, "\xED\xBF\xBF"},
                                   {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                                   {0x110000, "\xEF\xBF\xBD"}}) {
        std::string out;
        kt_core::append_utf8_bytes(out, c);
        EXPECT_EQ(out, bytes) << std::hex << static_cast<uint32_t>(c);
        char32_t back = 0;
        // A result of 0 means that the decoder refused the bytes; the other rows must be read in
        // full, also 0x110000, which was written as U+FFFD.
        EXPECT_EQ(kt_core::decode_utf8(out, 0, back), c >= 0xD800 && c <= 0xDFFF ? 0u : out.size());
    }
}

// Bytes that do not form a valid character stop the trimming. C0 A0 would be a blank in a
// forbidden two-byte form, and E3 80 lacks the last byte of U+3000 (E3 80 80), so both are kept.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"ASCII blanks, inner kept", " \t\n a b \r\v\f", "a b"},
        {"no-break, em and ideographic spaces, paragraph separator", "\u00a0\u2003x\u3000\u2029",
         "x"},
        {"next line U+0085", "\u0085x\u0085", "x"},
        {"ogham space mark U+1680", "\u1680x\u1680", "x"},
        {"en quad U+2000 and hair space U+200A, the ends of the range", "\u2000x\u200a", "x"},
        {"line separator U+2028", "\u2028x\u2028", "x"},
        {"narrow no-break U+202F and medium mathematical U+205F", "\u202fx\u205f", "x"},
        {"only white space", "  ", ""},
        {"empty", "", ""},
        {"zero-width space U+200B is not White_Space", "\u200bx", "\u200bx"},
        {"byte-order mark U+FEFF is not White_Space", "\ufeffx\ufeff", "\ufeffx\ufeff"},
        {"Mongolian vowel separator U+180E is no longer White_Space", "\u180ex", "\u180ex"},
        {"information separators U+001C..U+001F are not White_Space", "\x1cx\x1f", "\x1cx\x1f"},
        {"a two-byte letter at the end is kept whole", "é", "é"},
        {"a four-byte character beside spaces", " \U0001F600 ", "\U0001F600"},
        {"an invalid byte ends the trimming at the end", "\xff ", "\xff"},
        {"an invalid byte ends the trimming at the start", " \xff", "\xff"},
        {"an overlong space is not a space", "\xc0\xa0x", "\xc0\xa0x"},
        {"a cut ideographic space is kept", "x\xe3\x80", "x\xe3\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kt_core::trim_white_space(c.text), c.trimmed) << c.name;
    }
}

} // namespace
