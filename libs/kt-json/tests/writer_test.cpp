/*
 * Checks the text the library produces, from single strings through whole values to records
 * streamed call by call. The last test closes the circle by parsing written text and comparing it
 * with the original value.
 */
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using kt_json::Array;
using kt_json::Object;
using kt_json::Value;

TEST(Writer, EscapesOnlyWhatJsonRequires) {
    const struct {
        // A std::string, because one case contains a NUL byte and needs its length given.
        std::string in;
        const char* out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
        {"/\x7f é 😀", "\"/\x7f é 😀\""},
    };
    for (const auto& c : cases) {
        std::string out;
        kt_json::append_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(Writer, ValueLayoutsSortMembersByKeyBytes) {
    // Members are sorted by bytes, not alphabetically: "Z" (0x5A) comes before "a" (0x61), and "é"
    // comes last since its first UTF-8 byte is 0xC3.
    Value v(Object{{"b", Array{}},
                   {"a", Object{}},
                   {"Z", Array{1, "x", Object{{"k", nullptr}}}},
                   {"é", -2},
                   {"f", 0.5}});
    EXPECT_EQ(kt_json::to_compact(v), R"({"Z":[1,"x",{"k":null}],"a":{},"b":[],"f":0.5,"é":-2})");
    EXPECT_EQ(kt_json::to_pretty(v), "{\n"
                                     "  \"Z\": [\n"
                                     "    1,\n"
                                     "    \"x\",\n"
                                     "    {\n"
                                     "      \"k\": null\n"
                                     "    }\n"
                                     "  ],\n"
                                     "  \"a\": {},\n"
                                     "  \"b\": [],\n"
                                     "  \"f\": 0.5,\n"
                                     "  \"é\": -2\n"
                                     "}");
    EXPECT_EQ(kt_json::to_compact(Value(Array{})), "[]");
    EXPECT_EQ(kt_json::to_pretty(Value("top")), "\"top\"");
}

TEST(Writer, StreamsRecordsInTheCallersOrder) {
    std::string out;
    // Unlike a Value, the streaming writer keeps the order of the calls, so "z" stays ahead of
    // "a". Each key call must be followed by its value.
    kt_json::Writer w(out, kt_json::Layout::pretty_by(4));
    w.begin_object();
    w.key("z");
    // Printed as 0.8, the short form that identifies the float; widened to double first, it would
    // show 0.800000011920929.
    w.f32(0.8f);
    w.key("a");
    w.begin_array();
    w.sint(-3);
    w.uint(3);
    w.end_array();
    w.key("n");
    // The division gives infinity, which JSON cannot express, so null is written.
    w.f64(1.0 / 0.0);
    w.end_object();
    EXPECT_EQ(
        out,
        "{\n    \"z\": 0.8,\n    \"a\": [\n        -3,\n        3\n    ],\n    \"n\": null\n}");
}

TEST(Writer, WhatIsWrittenReadsBackEqual) {
    // Uses the edges of each number kind: the largest unsigned integer, -2^63 and the smallest
    // positive double, 5e-324. -2^63 is spelled as a subtraction because 9223372036854775808 does
    // not fit a signed 64-bit literal. Equality ignores the sign of -0.0, so that entry proves
    // only its kind and value.
    Value v(Object{{"s", "a\"\\\n\x01é"},
                   {"n", Array{0, 18446744073709551615ull, -9223372036854775807ll - 1, 0.1, -0.0,
                               1e300, 5e-324, nullptr, true, false}},
                   {"o", Object{{"", Object{{"x", Array{Array{}}}}}}}});
    for (const std::string& text : {kt_json::to_compact(v), kt_json::to_pretty(v, 3)}) {
        auto back = kt_json::parse(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, v) << text;
    }
}

} // namespace
