/*
 * Runs the parser over tables of number texts, refused texts and accepted texts, then steps the
 * token reader by hand. The table tests go through parse, and the number cases are also written
 * back, so both the kind and the printed form are pinned. The reader tests look at the current
 * token with peek, move past it with advance, and let skip_value consume one whole value, however
 * deeply nested.
 */
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace {

using kt_json::Kind;
using kt_json::Reader;
using kt_json::Token;
using kt_json::Value;

struct NumberCase {
    const char* text;
    Kind kind;
    const char* compact; // how it is written back
};

// The kind follows from the spelling and the size. 18446744073709551615 is 2^64-1 and still an
// integer; one more becomes a double and prints rounded. Below zero the last integer is -2^63. A
// fraction or exponent makes a double even for a whole value, so 6e1 comes back as 60.0.
TEST(Parse, NumberKinds) {
    const NumberCase cases[] = {
        {"0", Kind::uint, "0"},
        {"60", Kind::uint, "60"},
        {"60.0", Kind::floating, "60.0"},
        {"6e1", Kind::floating, "60.0"},
        {"-0", Kind::floating, "-0.0"},
        {"-0.0", Kind::floating, "-0.0"},
        {"-1", Kind::neg_int, "-1"},
        {"18446744073709551615", Kind::uint, "18446744073709551615"},
        {"18446744073709551616", Kind::floating, "1.8446744073709552e+19"},
        {"-9223372036854775808", Kind::neg_int, "-9223372036854775808"},
        {"-9223372036854775809", Kind::floating, "-9.223372036854776e+18"},
        {"1e-400", Kind::floating, "0.0"},
        {"1.7976931348623157e308", Kind::floating, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) {
        auto v = kt_json::parse(c.text);
        // The assertion has to stop the test here, because the lines below dereference v. The
        // message text is evaluated only on failure, when v holds an error.
        ASSERT_TRUE(v) << c.text << ": " << v.error().message;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(kt_json::to_compact(*v), c.compact) << c.text;
    }
    // Comparing with == could not show the sign, as -0.0 equals 0.0.
    EXPECT_TRUE(std::signbit(*kt_json::parse("-0")->as_double()));
}

struct ErrorCase {
    // A std::string rather than a C string, since one case holds a NUL byte inside its three
    // characters.
    std::string text;
    const char* message;
};

TEST(Parse, RefusalsCarryShortMessages) {
    // The message tells where the text broke off: "[" still awaits a value, while "[1" already has
    // an element and lacks its end. "01" is read as the complete number 0 with a leftover 1, hence
    // trailing characters.
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value"},
        {" \n\t ", "EOF while parsing a value"},
        {"[", "EOF while parsing a value"},
        {"[1", "EOF while parsing a list"},
        {"{\"a\":1", "EOF while parsing an object"},
        {"{\"a\":", "EOF while parsing a value"},
        {"\"abc", "EOF while parsing a string"},
        {"[1,]", "trailing comma"},
        {"[1, \n ]", "trailing comma"},
        {"{\"a\":1,}", "trailing comma"},
        {"{} x", "trailing characters"},
        {"{}{}", "trailing characters"},
        {"01", "trailing characters"},
        {"{1:2}", "key must be a string"},
        {"{\"a\" 1}", "expected `:`"},
        {"[1 2]", "expected `,` or `]`"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
        {"\xEF\xBB\xBF{}", "expected value"},
        {"/* c */ {}", "expected value"},
        {"{} // c", "trailing characters"},
        {"tru", "expected value"},
        {"NaN", "expected value"},
        {"1e400", "number out of range"},
        {"[-1e400]", "number out of range"},
        {"1.", "invalid number"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\\x\"", "invalid escape"},
        {"\"\\ud800\"", "lone surrogate in hex escape"},
        {"\"\xFF\"", "invalid unicode code point"},
        {"{\"a\":1,\"a\":2}", "duplicate key `a`"},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
        {std::string("[\0]", 3), "expected value"},
    };
    for (const auto& c : cases) {
        auto v = kt_json::parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().message, c.message) << c.text;
    }
}

TEST(Parse, AcceptsWhatTheGrammarAllows) {
    const char* cases[] = {
        "{}",
        "[]",
        " {\"a\" : [ 1 , {\"b\":null} ] } \r\n",
        "\"\\u00e9\\ud83d\\ude00\\/\"",
        "\"é\"",
        "true",
        "null",
    };
    for (const char* c : cases) {
        EXPECT_TRUE(kt_json::parse(c)) << c;
    }
    // 128 levels is the deepest nesting accepted; the refusal table holds the same text with 129.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(kt_json::parse(deep));
    EXPECT_EQ(*kt_json::parse("\"\\u00e9\"")->as_string(), "é");
}

TEST(Reader, TokensUpToTheFaultAreDelivered) {
    // The fault sits in the second member's array, so both keys and the string "x" must come out
    // first. Only skipping [1,] runs into the comma before the bracket.
    Reader r("{\"fps\": \"x\", \"volume\": [1,]}");
    ASSERT_EQ(r.peek(), Token::begin_object);
    r.advance();
    ASSERT_EQ(r.peek(), Token::key);
    EXPECT_EQ(r.text(), "fps");
    r.advance();
    ASSERT_EQ(r.peek(), Token::string);
    r.advance();
    ASSERT_EQ(r.peek(), Token::key);
    r.advance();
    auto skipped = r.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message, "trailing comma");
}

TEST(Reader, SkipsValuesWithoutBuildingThem) {
    Reader r("[{\"a\":[1,{\"b\":1e400}],\"a\":2}, 7]");
    // Steps over the outer bracket so that skip_value starts at the object. After the 7, two more
    // advances pass the number and the closing bracket.
    r.advance();
    ASSERT_TRUE(r.skip_value()); // a repeated key and a huge number are only looked at
    ASSERT_EQ(r.peek(), Token::uint);
    EXPECT_EQ(r.uint(), 7u);
    r.advance();
    r.advance();
    EXPECT_EQ(r.peek(), Token::end);
}

} // namespace
