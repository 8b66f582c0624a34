/*
 * Pins how parsed JSON becomes typed record fields, and the exact texts of the refusals. The first
 * tests feed single values through found into the kind readers. The later ones read a small record
 * by two routes, straight from reader tokens and from an already parsed value. Inputs on which
 * both routes agree run through one loop; repeated keys, surplus array elements and syntax faults
 * are checked on their own, since the routes report them differently.
 */
#include "kt_json/reader.hpp"
#include "kt_json/record.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using kt_json::Found;

// Parses the text and describes the result for the kind readers. The value lives in one static
// object, so each call overwrites what the previous Found borrowed: use a result before calling
// again. The text must be valid JSON, because v is dereferenced whatever the expectation says.
Found found(const char* text) {
    auto v = kt_json::parse(text);
    EXPECT_TRUE(v) << text;
    static kt_json::Value keep; // Found borrows the string text
    keep = *v;
    return Found::of(keep);
}

TEST(Record, FoundDescriptions) {
    // The description is built from the value and not from its spelling, so 6e1 is shown as 60.0.
    const struct {
        const char* text;
        const char* description;
    } cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"4294967296", "integer `4294967296`"},
        {"-1", "integer `-1`"},
        {"60.0", "floating point `60.0`"},
        {"6e1", "floating point `60.0`"},
        {"-0", "floating point `-0.0`"},
        {"1.5", "floating point `1.5`"},
        {R"("say \"hi\" \\ ok")", R"(string "say \"hi\" \\ ok")"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(found(c.text).describe(), c.description) << c.text;
    }
}

// Two refusals are kept apart: "invalid value" is an integer outside the target's range, such as
// 65536 for u16, and "invalid type" is another kind altogether. 60.0 falls under the second for
// u32 although it is a whole number.
TEST(Record, KindReadersRefuseWithFixedTexts) {
    EXPECT_EQ(*kt_json::read_u32(found("4294967295")), 4294967295u);
    EXPECT_EQ(kt_json::read_u32(found("4294967296")).error(),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(kt_json::read_u16(found("65536")).error(),
              "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(kt_json::read_u16(found("-1")).error(), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(kt_json::read_u32(found("60.0")).error(),
              "invalid type: floating point `60.0`, expected u32");
    EXPECT_EQ(kt_json::read_u32(found("null")).error(), "invalid type: null, expected u32");
    EXPECT_EQ(kt_json::read_bool(found("1")).error(),
              "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(kt_json::read_bool(found("\"true\"")).error(),
              "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(kt_json::read_string(found("null")).error(), "invalid type: null, expected a string");
    EXPECT_EQ(kt_json::read_f32(found("[]")).error(), "invalid type: sequence, expected f32");
    EXPECT_EQ(kt_json::invalid_length(57, "fewer elements in array"),
              "invalid length 57, expected fewer elements in array");
    EXPECT_EQ(kt_json::duplicate_field("fps"), "duplicate field `fps`");
    EXPECT_EQ(kt_json::missing_field("id"), "missing field `id`");
}

TEST(Record, F32RoundsToNearestAndOverflowsToInfinity) {
    EXPECT_EQ(*kt_json::read_f32(found("2")), 2.0f);
    EXPECT_EQ(*kt_json::read_f32(found("-3")), -3.0f);
    // 1e39 is a valid double but exceeds the largest float, about 3.4e38. The reader gives
    // infinity with the matching sign instead of an error.
    EXPECT_EQ(*kt_json::read_f32(found("1e39")), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*kt_json::read_f32(found("-1e39")), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::signbit(*kt_json::read_f32(found("-0"))));
    // 16777217 is 2^24+1, halfway between the neighbouring floats 16777216 and 16777218.
    EXPECT_EQ(*kt_json::read_f32(found("16777217")), 16777216.0f); // tie goes to even
    // Just below the halfway point to 2^128 still rounds to the largest float.
    EXPECT_EQ(kt_json::narrow_to_f32(0x1.fffffefffffffp127), std::numeric_limits<float>::max());
    // Exactly halfway between the largest float, 0x1.fffffep127, and 2^128. The tie goes to even,
    // which here means up to infinity.
    EXPECT_EQ(kt_json::narrow_to_f32(0x1.ffffffp127), std::numeric_limits<float>::infinity());
}

TEST(Record, FoundFromReaderTokens) {
    // The oversized number is refused when Found::of converts the token, and the reader is not
    // stuck on it: one advance leads to the object behind it.
    kt_json::Reader r("[1e400, {\"a\":1}]");
    r.advance();
    auto f = Found::of(r);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "number out of range");
    r.advance();
    EXPECT_EQ(Found::of(r)->describe(), "map");
}

} // namespace

namespace {

// A two-member record {"id": u32, "tags": [text]} read both ways.
struct Tagged {
    // A default other than zero shows when the id was left alone, as with the input "[]".
    std::uint32_t id = 7;
    std::vector<std::string> tags;
};
// The position here is the index handed to the member callbacks and also the element's place in
// the array form, so the order must match the branches on i.
constexpr std::string_view kKeys[] = {"id", "tags"};

// Reads the record directly from tokens, without building a Value first. When given is passed, it
// receives one flag per key telling whether the member was present.
std::expected<Tagged, std::string> tagged_from_text(const std::string& text,
                                                    std::vector<bool>* given = nullptr) {
    kt_json::Reader r(text);
    Tagged t;
    auto ok = kt_json::read_record(
        r, kKeys, "struct Tagged",
        [&](std::size_t i, kt_json::Reader& reader) -> std::expected<void, kt_json::Error> {
            if (i == 0) {
                auto v = kt_json::take(reader, kt_json::read_u32);
                // The comma expression stores the member and then yields an empty success, so both
                // outcomes fit in one return.
                return v ? (t.id = *v, std::expected<void, kt_json::Error>())
                         : std::unexpected(v.error());
            }
            auto v = kt_json::take_string_list(reader);
            return v ? (t.tags = *v, std::expected<void, kt_json::Error>())
                     : std::unexpected(v.error());
        },
        given);
    if (!ok) {
        return std::unexpected(ok.error().message);
    }
    // A fault behind the record shows only in the next token, so the reader is looked at once more
    // before the record is returned.
    if (r.peek() == kt_json::Token::error) {
        return std::unexpected(r.error().message);
    }
    return t;
}

// Reads the same record from a parsed Value. The whole text is parsed beforehand and must be valid
// JSON, so only refusals about the record itself come back as errors.
std::expected<Tagged, std::string> tagged_from_value(const std::string& text) {
    const kt_json::Value v = *kt_json::parse(text);
    Tagged t;
    auto ok = kt_json::read_record(
        v, kKeys, "struct Tagged",
        [&](std::size_t i, const kt_json::Value& m) -> std::expected<void, std::string> {
            if (i == 0) {
                auto id = kt_json::read_u32(Found::of(m));
                return id ? (t.id = *id, std::expected<void, std::string>())
                          : std::unexpected(id.error());
            }
            auto tags = kt_json::read_string_list(m);
            return tags ? (t.tags = *tags, std::expected<void, std::string>())
                        : std::unexpected(tags.error());
        });
    if (!ok) {
        return std::unexpected(ok.error());
    }
    return t;
}

TEST(Record, ObjectAndArrayFormsBothWays) {
    // The unary plus turns the lambda into a plain function pointer, giving both list entries one
    // type. Default arguments are lost through a pointer, which is why the calls pass nullptr
    // themselves.
    for (auto read : {tagged_from_text, +[](const std::string&s, std::vector<bool>*) {
                          return tagged_from_value(s);
                      }}) {
        // Members may come in any order, and the unknown "x" is passed over with its nested
        // content.
        EXPECT_EQ(read(R"({"tags": ["a"], "id": 3, "x": {"y": [1]}})", nullptr)->id, 3u);
        EXPECT_EQ(read(R"([4, ["b", "c"]])", nullptr)->tags, (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(read("[]", nullptr)->id, 7u);
        EXPECT_EQ(read(R"({"id": -1})", nullptr).error(),
                  "invalid value: integer `-1`, expected u32");
        EXPECT_EQ(read(R"({"tags": [1]})", nullptr).error(),
                  "invalid type: integer `1`, expected a string");
        EXPECT_EQ(read("true", nullptr).error(),
                  "invalid type: boolean `true`, expected struct Tagged");
    }
    // Only the text route can report this: parse already refuses a repeated key, so no Value with
    // two ids exists.
    EXPECT_EQ(tagged_from_text(R"({"id": 1, "id": 2})").error(), "duplicate field `id`");
    EXPECT_EQ(tagged_from_text(R"([1, [], 3])").error(), "trailing characters");
    // An unknown member is skipped but still checked for syntax, so its stray comma is reported
    // before the wrongly typed id is reached.
    EXPECT_EQ(tagged_from_text(R"({"x": [1,], "id": "a"})").error(), "trailing comma");
    EXPECT_EQ(tagged_from_value(R"([1, [], 3])").error(),
              "invalid length 3, expected fewer elements in array");
    std::vector<bool> given;
    ASSERT_TRUE(tagged_from_text(R"({"tags": []})", &given));
    // The flags follow kKeys: id was absent, tags was given, even though its list is empty.
    EXPECT_EQ(given, (std::vector<bool>{false, true}));
}

} // namespace
