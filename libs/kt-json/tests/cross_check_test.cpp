// Texts written by our writers read back to the same value in Python's json and Node's
// JSON.parse (numbers compared as doubles for Node, which has no integer kind).

#include "kt_json/writer.hpp"
#include "support/cross_check.hpp"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using kt_json::Array;
using kt_json::Object;
using kt_json::Value;

Value random_value(std::mt19937_64& rng, int depth) {
    static const char* const kTexts[] = {"",         "a\"b",  "back\\slash", "tab\tnl\n",
                                         "\x01\x1f", "é ü 😀", "/\x7f",       "0"};
    // Below depth 3 only the six scalar picks remain, which bounds the recursion at four nested
    // containers.
    const int pick = static_cast<int>(rng() % (depth > 3 ? 6 : 8));
    switch (pick) {
    case 0:
        return Value();
    case 1:
        return Value(rng() % 2 == 0);
    case 2:
        // The random shift varies the bit length, so small integers turn up as well as 64-bit
        // ones.
        return Value(rng() >> (rng() % 64));
    case 3:
        // Shifting by at least one bit keeps the number within int64_t, and the final -1 makes the
        // result negative even for 0. The range is -1 down to the smallest int64_t.
        return Value(-static_cast<std::int64_t>(rng() >> (1 + rng() % 63)) - 1);
    case 4: {
        // Raw bits reach subnormals, extreme exponents, NaN and infinities, which evenly drawn
        // numbers would hardly hit.
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (rng() % 2 == 0) {
            float f;
            const auto b32 = static_cast<std::uint32_t>(bits);
            std::memcpy(&f, &b32, sizeof f);
            return Value::from_f32(f);
        }
        return Value(d);
    }
    case 5:
        return Value(kTexts[rng() % std::size(kTexts)]);
    case 6: {
        Array a;
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
            a.push_back(random_value(rng, depth + 1));
        }
        return a;
    }
    default: {
        Object o;
        for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
            // A text drawn twice replaces the earlier member, so the object may end up smaller
            // than the count drawn.
            o[kTexts[rng() % std::size(kTexts)]] = random_value(rng, depth + 1);
        }
        return o;
    }
    }
}

TEST(CrossCheck, WrittenTextsReadTheSameInPythonAndNode) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::vector<std::string> texts;
    for (int i = 0; i < 150; ++i) {
        const Value v = random_value(rng, 0);
        texts.push_back(kt_json::to_compact(v));
        texts.push_back(kt_json::to_pretty(v));
    }
    bool skipped = false;
    const auto faults = kt_json::testing::cross_check(texts, skipped);
    // Faults are recorded before the skip, so those found by the tool that is present still count.
    for (const auto& f : faults) {
        ADD_FAILURE() << f;
    }
    if (skipped) {
        GTEST_SKIP() << "python3 or node is absent; checked with what is present";
    }
}

} // namespace
