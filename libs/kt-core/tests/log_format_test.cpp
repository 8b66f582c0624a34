#include "kt_core/log_format.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace kt_core::log {
namespace {

using namespace std::chrono;

system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
    return time_point_cast<system_clock::duration>(day + since_midnight);
}

TEST(LogFormat, GoldenLines) {
    const std::vector<Field> fields = {{"peer", "2"}, {"relay", "10.0.0.1:3478"}};
    struct Case {
        Record record;
        const char* line;
    };
    const Case cases[] = {
        // INFO is padded to five characters, so two blanks follow the time.
        {{Level::Info, "kt_transport::turn", "allocated", fields,
          at(2026y / 3 / 1, 23h + 59min + 59s + 500000us)},
         "2026-03-01T23:59:59.500000Z  INFO kt_transport::turn: allocated peer=2 "
         "relay=10.0.0.1:3478\n"},
        // Nanoseconds are cut, not rounded; every number keeps its leading zeros.
        {{Level::Error, "panic", "boom", {}, at(2027y / 1 / 2, 3h + 4min + 5s + 6999ns)},
         "2027-01-02T03:04:05.000006Z ERROR panic: boom\n"},
        {{Level::Warn, "kt_rt", "late", {}, at(1970y / 1 / 1, 0ns)},
         "1970-01-01T00:00:00.000000Z  WARN kt_rt: late\n"},
        {{Level::Trace, "a", "", {}, at(2026y / 12 / 31, 1us)},
         "2026-12-31T00:00:00.000001Z TRACE a: \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_record(c.record), c.line);
    }
}

// Libraries and tests log through the sink that is there before any program installs its own.
TEST(LogFormat, DefaultSinkWritesTheLineToStandardError) {
    testing::internal::CaptureStderr();
    KT_LOG_WARN("kt_session::host", "guest {} left", 3);
    KT_LOG_INFO("kt_rt", "not under the default filter");
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 27 + std::string_view("  WARN kt_session::host: guest 3 left\n").size())
        << out;
    EXPECT_TRUE(out.ends_with("Z  WARN kt_session::host: guest 3 left\n")) << out;
}

} // namespace
} // namespace kt_core::log
