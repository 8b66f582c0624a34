/*
 * Drives RollingFile directly, without the queue or the writer thread, on temporary folders and
 * made-up times. The day of a line comes from the time passed to write_line, so a test crosses
 * midnight without waiting. Pruning, by contrast, goes by the files' write times on disk, which
 * the tests therefore set by hand. Lines are held in memory until a flush, so each test flushes
 * before it reads a file back.
 */
#include "src/rolling_file.hpp"
#include "support.hpp"

#include <vector>

namespace kestrune_lib::logging {
namespace {

using namespace std::chrono;
using namespace test;

// Sorted because directory_iterator gives entries in no set order, and the callers compare whole
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RollingFile, MovesToTheNextUtcDayAtTheFirstLineOfThatDay) {
    TempDir dir;
    // Opened in the last second of 1 March; the lines that follow are stamped one microsecond
    // before midnight and exactly at midnight, the two sides of the day change.
    auto file = RollingFile::open(RollingOptions{.folder = dir.path()},
                                  at(2026y / 3 / 1, 23h + 59min + 59s));
    ASSERT_TRUE(file.has_value()) << file.error();
    (*file)->write_line(at(2026y / 3 / 1, 23h + 59min + 59s + 999999us), "last of day 1\n");
    (*file)->write_line(at(2026y / 3 / 2), "first of day 2\n");
    // A line stamped before the day change but queued after it stays in the new day's file.
    (*file)->write_line(at(2026y / 3 / 1, 23h + 59min + 59s + 999999us), "late\n");
    (*file)->flush();

    EXPECT_EQ(read_file(dir.path() / "kestrune.2026-03-01.log"), "last of day 1\n");
    // The late line shows that the day moves forward only: an earlier stamp does not reopen the
    // previous day's file.
    EXPECT_EQ(read_file(dir.path() / "kestrune.2026-03-02.log"), "first of day 2\nlate\n");
}

TEST(RollingFile, AppendsToTheDaysExistingFile) {
    TempDir dir;
    std::ofstream(dir.path() / "kestrune.2026-03-01.log") << "earlier run\n";
    auto file = RollingFile::open(RollingOptions{.folder = dir.path()}, at(2026y / 3 / 1, 9h));
    ASSERT_TRUE(file.has_value());
    (*file)->write_line(at(2026y / 3 / 1, 9h), "this run\n");
    (*file)->flush();
    EXPECT_EQ(read_file(dir.path() / "kestrune.2026-03-01.log"), "earlier run\nthis run\n");
}

// Ten days of one line each, the file's time set as the real clock would have left it: the
// folder never holds more than seven files and the newest seven survive.
TEST(RollingFile, KeepsSevenFilesAcrossDays) {
    TempDir dir;
    const sys_days first = 2026y / 3 / 1;
    auto file = RollingFile::open(RollingOptions{.folder = dir.path()}, at(first, 12h));
    ASSERT_TRUE(file.has_value());
    for (int d = 0; d < 10; ++d) {
        const auto when = at(first + days(d), 12h);
        (*file)->write_line(when, "x\n");
        (*file)->flush();
        // Without this, all the files would carry nearly the same real write time, and pruning
        // could not tell the oldest by the simulated days. It comes after the flush, as a later
        // write would reset the time.
        fs::last_write_time(dir.path() / fmt::format("kestrune.2026-03-{:02}.log", d + 1),
                            file_time(when));
        EXPECT_LE(names_in(dir.path()).size(), 7u) << "day " << d + 1;
    }
    // Pruning first takes effect on 8 March: seven files exist, the oldest goes, and the new one
    // makes seven again. On 10 March the 4th to the 9th remain beside the new file.
    const std::vector<std::string> expected = {"kestrune.2026-03-04.log", "kestrune.2026-03-05.log",
                                               "kestrune.2026-03-06.log", "kestrune.2026-03-07.log",
                                               "kestrune.2026-03-08.log", "kestrune.2026-03-09.log",
                                               "kestrune.2026-03-10.log"};
    EXPECT_EQ(names_in(dir.path()), expected);
}

// Opening prunes by last write time, not by name, and leaves other files alone.
TEST(RollingFile, OpeningDeletesTheOldestOfOurFilesUntilSixRemain) {
    TempDir dir;
    const auto now = at(2026y / 3 / 20, 8h);
    const char* ours[] = {"kestrune.b.log", "kestrune.2026-03-01.log", "kestrune.c.log",
                          "kestrune.d.log", "kestrune.e.log",          "kestrune.f.log",
                          "kestrune.g.log", "kestrune.h.log"};
    // Ages run from 8 hours for the first name down to 1 hour for the last, so "kestrune.b.log"
    // and "kestrune.2026-03-01.log" are the two oldest and are the ones removed.
    int age_hours = 8;
    for (const char* name : ours) {
        std::ofstream(dir.path() / name) << "x";
        fs::last_write_time(dir.path() / name, file_time(now - hours(age_hours--)));
    }
    // Far older than the rest, yet kept: one has the wrong prefix, the other the wrong suffix, and
    // neither counts towards the limit.
    for (const char* foreign : {"other.log", "kestrune.txt"}) {
        std::ofstream(dir.path() / foreign) << "x";
        fs::last_write_time(dir.path() / foreign, file_time(now - days(400)));
    }
    auto file = RollingFile::open(RollingOptions{.folder = dir.path()}, now);
    ASSERT_TRUE(file.has_value());

    const std::vector<std::string> expected = {
        "kestrune.2026-03-20.log", "kestrune.c.log", "kestrune.d.log",
        "kestrune.e.log",          "kestrune.f.log", "kestrune.g.log",
        "kestrune.h.log",          "kestrune.txt",   "other.log"};
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(RollingFile, FailuresAreReportedOnStandardError) {
    TempDir dir;
    testing::internal::CaptureStderr();
    auto missing =
        RollingFile::open(RollingOptions{.folder = dir.path() / "absent"}, at(2026y / 3 / 1));
    EXPECT_FALSE(missing.has_value());
    // The whole output is compared, so the failed listing is printed once, while the failure to
    // open is returned to the caller and not printed. The missing folder is not created.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error reading the log directory/files: No such file or directory (os error 2)\n");

    // The next day's name is taken by a folder: the writer keeps the file it has.
    fs::create_directory(dir.path() / "kestrune.2026-03-02.log");
    auto file = RollingFile::open(RollingOptions{.folder = dir.path()}, at(2026y / 3 / 1));
    ASSERT_TRUE(file.has_value());
    testing::internal::CaptureStderr();
    (*file)->write_line(at(2026y / 3 / 2), "a\n");
    (*file)->write_line(at(2026y / 3 / 2, 1h), "b\n");
    (*file)->flush();
    // Two lines of the new day give a single report: the failed change of file is not tried again
    // for the second line, which would otherwise repeat the message for as long as the day lasts.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Couldn't create writer for logs: Is a directory (os error 21)\n");
    // Both lines land in the file of 1 March, so a failed day change loses nothing.
    EXPECT_EQ(read_file(dir.path() / "kestrune.2026-03-01.log"), "a\nb\n");
}

} // namespace
} // namespace kestrune_lib::logging
