/*
 * Checks the value type on its own: which kind a C++ number is stored as, what equality means, and
 * how lookup behaves on missing keys.
 */
#include "kt_json/value.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using kt_json::Array;
using kt_json::Kind;
using kt_json::Object;
using kt_json::Value;

TEST(Value, NumberKindsAreKeptApartByEquality) {
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(-1), Value(-1.0));
    EXPECT_EQ(Value(0.0), Value(-0.0)); // same value, same kind
    // The sign of the value decides the kind, not the C++ type: a signed 5 is stored as unsigned.
    EXPECT_EQ(Value(std::int64_t{5}).kind(), Kind::uint);
    EXPECT_EQ(Value(-5).kind(), Kind::neg_int);
    EXPECT_EQ(Value(1.0f).kind(), Kind::floating);
}

TEST(Value, NonFiniteFloatsBecomeNull) {
    EXPECT_TRUE(Value(std::numeric_limits<double>::quiet_NaN()).is_null());
    EXPECT_TRUE(Value(std::numeric_limits<double>::infinity()).is_null());
    EXPECT_TRUE(Value::from_f32(-std::numeric_limits<float>::infinity()).is_null());
    // Widening a float to double is exact, so the result equals 0.8f widened, which is not the
    // double 0.8.
    EXPECT_EQ(*Value::from_f32(0.8f).as_double(), static_cast<double>(0.8f));
}

TEST(Value, DeepEqualityAndLookup) {
    Value a(Object{{"l", Array{1, "x", nullptr}}, {"o", Object{{"k", true}}}});
    // The copy must be deep: replacing a member inside b below leaves a as it was.
    Value b = a;
    EXPECT_EQ(a, b);
    (*b.as_object())["o"] = Object{{"k", false}};
    EXPECT_NE(a, b);
    EXPECT_EQ(*a.find("o")->find("k"), Value(true));
    EXPECT_EQ(a.find("missing"), nullptr);
    EXPECT_EQ(Value(3).find("k"), nullptr);
    EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
}

} // namespace
