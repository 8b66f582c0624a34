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

// The log may hold what only this user should read: the folder is 0700, the file 0600, even
// where an older version left them readable by others.
TEST_F(InitTest, FolderAndFileArePrivate) {
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                              fs::perms::others_exec);
    {
        LogGuard guard = init_with(options());
        ASSERT_TRUE(guard.has_file());
    }
    const auto mode = [](const fs::path& p) {
        return fs::status(p).permissions() & fs::perms::mask;
    };
    EXPECT_EQ(mode(logs), fs::perms::owner_all);
    const auto files = paths::list_log_files(logs);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(mode(files[0]), fs::perms::owner_read | fs::perms::owner_write);
}

// Links at the folder's or at the day file's name are refused, not followed: the target is
// neither written nor made private.
TEST_F(InitTest, LinksAreNotFollowed) {
    const fs::path target = dir_.path() / "target";
    std::ofstream(target) << "theirs\n";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::path logs = dir_.path() / "logs";
    fs::create_directories(logs);
    const std::string day = kt_core::log::format_utc_time(now_).substr(0, 10);
    fs::create_symlink(target, logs / ("kestrune." + day + ".log"));
    testing::internal::CaptureStderr();
    {
        LogGuard guard = init_with(options());
        EXPECT_FALSE(guard.has_file());
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(target), "theirs\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fs::remove_all(logs);
    fs::create_directory(dir_.path() / "elsewhere");
    fs::create_directory_symlink(dir_.path() / "elsewhere", logs);
    testing::internal::CaptureStderr();
    {
        LogGuard guard = init_with(options());
        EXPECT_FALSE(guard.has_file());
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is a link or not a folder"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

// A record quoting megabytes a peer sent reaches the file cut to one bounded line, and the cut
// never splits a character.
TEST_F(InitTest, LongRecordsAreCut) {
    const std::string huge(3 * kMaxLineBytes, 'x');
    {
        LogGuard guard = init_with(options());
        KT_LOG_WARN("kt_session", "short {}", 1);
        KT_LOG_WARN("kt_session", "{}", huge);
        // One of the two lines has the cut fall inside a two-byte character, whatever the
        // length of the line's prefix.
        std::string accents;
        for (std::size_t i = 0; i < kMaxLineBytes; ++i) {
            accents += "\u00e9";
        }
        KT_LOG_WARN("kt_session", "{}", accents);
        KT_LOG_WARN("kt_session", "a{}", accents);
    }
    const std::string text = log_text();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << text.substr(0, 400);
    EXPECT_TRUE(lines[1].ends_with("short 1\n"));
    for (std::size_t i : {2u, 3u, 4u}) {
        EXPECT_LE(lines[i].size(), kMaxLineBytes + 32);
        EXPECT_TRUE(lines[i].ends_with(" bytes cut]\n")) << lines[i].substr(lines[i].size() - 40);
        const std::size_t mark = lines[i].rfind(" [");
        EXPECT_NE(static_cast<unsigned char>(lines[i][mark - 1]), 0xC3u) << i;
    }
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
