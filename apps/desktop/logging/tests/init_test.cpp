#include "kestrune_lib/logging.hpp"
#include "kestrune_lib/paths.hpp"
#include "kt_core/log_format.hpp"
#include "src/init.hpp"
#include "support.hpp"

#include <unistd.h>

namespace kestrune_lib::logging {
namespace {

using namespace std::chrono;
using namespace test;

class InitTest : public testing::Test {
protected:
    InitOptions options(std::string_view filter = kt_core::log::kDefaultFilter) const {
        return InitOptions{.folder = dir_.path() / "logs",
                           .now = now_,
                           .version = "9.8.7",
                           .filter = *kt_core::log::Filter::parse(filter)};
    }
    // Records carry the real time, so the file they land in is found, not named.
    std::string log_text() const {
        std::string text;
        for (const fs::path& file : paths::list_log_files(dir_.path() / "logs")) {
            text = read_file(file) + text;
        }
        return text;
    }

    TempDir dir_;
    SinkRestore restore_;
    const system_clock::time_point now_ = system_clock::now();
};

// The files last written 8 days, 7 days and a second, and exactly 7 days before start-up.
TEST_F(InitTest, StartLineCountsTheFilesTheCleanUpRemoved) {
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    const std::pair<const char*, system_clock::duration> files[] = {
        {"kestrune.a.log", days(8)},
        {"kestrune.b.log", days(7) + 1s},
        {"kestrune.c.log", days(7)},
    };
    for (const auto& [name, age] : files) {
        std::ofstream(logs / name) << "old\n";
        fs::last_write_time(logs / name, file_time(now_ - age));
    }
    {
        LogGuard guard = init_with(options());
        EXPECT_TRUE(guard.has_file());
    }
    const std::string text = log_text();
    EXPECT_TRUE(text.ends_with(
        "  INFO kestrune_lib::logging: Kestrune 9.8.7 started (2 old log file(s) removed)\n"))
        << text;
    EXPECT_FALSE(fs::exists(logs / "kestrune.a.log"));
    EXPECT_FALSE(fs::exists(logs / "kestrune.b.log"));
    EXPECT_TRUE(fs::exists(logs / "kestrune.c.log"));
}

TEST_F(InitTest, EightRecentFilesLeaveSevenAfterStartUp) {
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    for (int d = 1; d <= 8; ++d) {
        const std::string name = fmt::format("kestrune.old-{}.log", d);
        std::ofstream(logs / name) << "x\n";
        fs::last_write_time(logs / name, file_time(now_ - days(1) - hours(9 - d)));
    }
    LogGuard guard = init_with(options());
    EXPECT_EQ(paths::list_log_files(logs).size(), 7u);
    EXPECT_FALSE(fs::exists(logs / "kestrune.old-1.log"));
    EXPECT_FALSE(fs::exists(logs / "kestrune.old-2.log"));
    EXPECT_TRUE(fs::exists(logs / "kestrune.old-3.log"));
}

TEST_F(InitTest, RecordsPassTheFilterIntoTheFileInTheLineForm) {
    {
        LogGuard guard = init_with(options());
        KT_LOG_INFO("kt_rt", "not wanted");
        KT_LOG_INFO("kt_transport::turn", "allocated {}", 1);
        KT_LOG_DEBUG("kt_transport", "not wanted either");
    }
    const std::string text = log_text();
    EXPECT_EQ(count_lines(text), 2u) << text;
    EXPECT_NE(text.find("Z  INFO kt_transport::turn: allocated 1\n"), std::string::npos) << text;
}

// A logs folder that cannot hold files (a plain file sits at its path): the program runs
// without a log and logging costs nothing.
TEST_F(InitTest, UnusableFolderRunsWithoutAFile) {
    std::ofstream(dir_.path() / "logs") << "not a folder";
    testing::internal::CaptureStderr();
    LogGuard guard = init_with(options());
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(guard.has_file());
    EXPECT_FALSE(kt_core::log::enabled(kt_core::log::Level::Error, "panic"));
    KT_LOG_ERROR("kestrune_lib", "goes nowhere");
}

// The program leaves through exit() without dropping its guard: what it logged just before,
// still queued behind a slow disk, must reach the file all the same.
TEST_F(InitTest, LinesQueuedAtExitAreWritten) {
    constexpr int kLines = 5000; // several times what the stalled pipe takes
    fs::create_directories(dir_.path() / "logs");
    const std::string day = kt_core::log::format_utc_time(now_).substr(0, 10);
    const ChildLog child =
        run_with_stalled_log(dir_.path() / "logs" / ("kestrune." + day + ".log"), [&](int done) {
            // Never dropped, as in the program.
            new LogGuard(init_with(options()));
            for (int i = 0; i < kLines; ++i) {
                KT_LOG_WARN("kt_session", "line {}", i);
            }
            notify_parent(done);
            std::exit(0);
        });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(count_lines(child.text), kLines + 1u);
    EXPECT_TRUE(child.text.ends_with(fmt::format("kt_session: line {}\n", kLines - 1)));
}

} // namespace
} // namespace kestrune_lib::logging
