// Float texts: the layout cases, then a property check over many bit patterns: every text reads
// back (strtof/strtod) as the same value, and no text with one significant digit fewer does.

#include "kt_json/writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>

namespace {

// Pins both sides of the switch between plain and exponent notation (1e-6 and 1e-7, 1e12 and
// 1e13), along with signed zero, the extremes and the non-finite values written as null.
TEST(FloatText, LayoutCases) {
    const struct {
        float v;
        const char* text;
    } f32_cases[] = {
        {1.0f, "1.0"},
        {0.8f, "0.8"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {2.5e-7f, "2.5e-7"},
        {12.3f, "12.3"},
        {60.0f, "60.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {-1.5f, "-1.5"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
        {0.001f, "0.001"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : f32_cases) {
        EXPECT_EQ(kt_json::format_f32(c.v), c.text) << c.text;
    }
    // The widened floats show that a double is written with its own shortest digits: 0.8f is not
    // the double nearest to 0.8, so more digits are needed.
    const struct {
        double v;
        const char* text;
    } f64_cases[] = {
        {static_cast<double>(0.8f), "0.800000011920929"},
        {static_cast<double>(12.3f), "12.300000190734863"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {1.0, "1.0"},
        {60.0, "60.0"},
        {0.1, "0.1"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {123456789012.5, "123456789012.5"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : f64_cases) {
        EXPECT_EQ(kt_json::format_f64(c.v), c.text) << c.text;
    }
}

// Splits a writer text into its significant digits and the decimal exponent of the first one.
void digits_of(const std::string& text, std::string& digits, int& exp) {
    std::string mantissa = text;
    exp = 0;
    if (auto e = text.find('e'); e != std::string::npos) {
        mantissa = text.substr(0, e);
        exp = std::atoi(text.c_str() + e + 1);
    }
    if (!mantissa.empty() && mantissa[0] == '-') {
        mantissa.erase(0, 1);
    }
    const auto dot = mantissa.find('.');
    std::string all =
        mantissa.substr(0, dot) + (dot == std::string::npos ? "" : mantissa.substr(dot + 1));
    const int int_len = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
    const auto first = all.find_first_not_of('0');
    // Zero has no significant digit and fails here. The assertion leaves only this function, with
    // digits still empty.
    ASSERT_NE(first, std::string::npos);
    digits = all.substr(first);
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    // Moves the exponent from the point to the first nonzero digit. For "0.001" the digits are
    // 0001, int_len is 1 and first is 3, giving -3; for "12.3" int_len is 2 and first is 0, giving
    // 1.
    exp += int_len - 1 - static_cast<int>(first);
}

// Adds one unit in the last place to a decimal digit string (which may then grow by a digit).
std::string bump(std::string d, int& exp) {
    // The length stays the same. "129" becomes "130", while "99" turns into "00", then "100", and
    // drops its last zero to give "10" with exp raised by one.
    int i = static_cast<int>(d.size()) - 1;
    while (i >= 0 && d[static_cast<std::size_t>(i)] == '9') {
        d[static_cast<std::size_t>(i--)] = '0';
    }
    if (i < 0) {
        d.insert(d.begin(), '1');
        ++exp;
        d.pop_back();
    } else {
        ++d[static_cast<std::size_t>(i)];
    }
    return d;
}

// Puts the point after the first digit, matching the exponent that digits_of returns: "12" with
// exponent 1 gives "1.2e1".
std::string sci(bool neg, const std::string& d, int exp) {
    return std::string(neg ? "-" : "") + d.substr(0, 1) + "." + (d.size() > 1 ? d.substr(1) : "0") +
           "e" + std::to_string(exp - 0);
}

template <typename F, typename Bits>
void check_shortest(F v, const std::string& text, F (*read)(const char*, char**)) {
    const F back = read(text.c_str(), nullptr);
    // Compares bits rather than values, so a lost sign on zero would be noticed too.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    std::string digits;
    int exp = 0;
    digits_of(text, digits, exp);
    // A single digit cannot be shortened, so reading back is all there is to check.
    if (digits.size() <= 1) {
        return;
    }
    // The two decimals with one digit fewer that enclose v: truncation and truncation plus one.
    const bool neg = std::signbit(v);
    // For 12.3 the digits are "123" with exponent 1, so the candidates are 1.2e1 and 1.3e1. Any
    // other two-digit decimal lies further from v, so if neither of these reads back as v, none
    // does.
    const std::string lower = digits.substr(0, digits.size() - 1);
    int up_exp = exp;
    const std::string upper = bump(lower, up_exp);
    for (const std::string& candidate : {sci(neg, lower, exp), sci(neg, upper, up_exp)}) {
        const F other = read(candidate.c_str(), nullptr);
        EXPECT_NE(std::memcmp(&other, &v, sizeof v), 0)
            << text << " is not shortest: " << candidate << " reads back too";
    }
}

// Parses straight to float; going through strtod and narrowing could round twice and give a
// neighbouring float.
float read_f32(const char* s, char** e) {
    return std::strtof(s, e);
}
double read_f64(const char* s, char** e) {
    return std::strtod(s, e);
}

TEST(FloatText, ShortestRoundTripOverRandomBitPatterns) {
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 40000; ++i) {
        const auto bits32 = static_cast<std::uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits32, sizeof f);
        // Non-finite patterns are left out because their text is "null", which strtof cannot read
        // back as the value.
        if (std::isfinite(f)) {
            check_shortest<float, std::uint32_t>(f, kt_json::format_f32(f), read_f32);
        }
        const std::uint64_t bits64 = rng();
        double d;
        std::memcpy(&d, &bits64, sizeof d);
        if (std::isfinite(d)) {
            check_shortest<double, std::uint64_t>(d, kt_json::format_f64(d), read_f64);
        }
    }
    // Boundaries where the gap below differs from the gap above, and the extremes.
    for (float f : {std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                    std::numeric_limits<float>::max(), 8388608.0f, 16777216.0f, 0.3f, 2e-7f}) {
        // For the largest float the upper candidate, 3.402824e38, overflows to infinity in strtof,
        // which still differs from v as the check expects.
        check_shortest<float, std::uint32_t>(f, kt_json::format_f32(f), read_f32);
    }
    // The smallest subnormal and 1e23 are written with a single digit, so for them only the
    // read-back is tested.
    for (double d : {std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                     std::numeric_limits<double>::max(), 9007199254740992.0, 0.3, 1e23}) {
        check_shortest<double, std::uint64_t>(d, kt_json::format_f64(d), read_f64);
    }
}

} // namespace
