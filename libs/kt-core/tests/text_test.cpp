#include "kt_core/text.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(kt_core::option_text(std::optional<uint64_t>(18446744073709551615u)),
              "Some(18446744073709551615)");
    EXPECT_EQ(kt_core::option_text(std::optional<bool>(false)), "Some(false)");
    EXPECT_EQ(kt_core::option_text(std::optional<std::string>("a\"b\\c\n")),
              "Some(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(kt_core::option_text(std::optional<std::chrono::nanoseconds>(1500ms)), "Some(1.5s)");
    EXPECT_EQ(kt_core::quoted_text(std::string_view("\x01", 1)), "\"\\u{1}\"");
}

} // namespace
