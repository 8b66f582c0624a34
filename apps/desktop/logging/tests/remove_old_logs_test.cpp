/*
 * Checks which files remove_old_logs deletes from a folder, with write times set relative to a
 * fixed `now` so that the age limit can be tested to the microsecond.
 */
#include "kestrune_lib/logging.hpp"
#include "support.hpp"

namespace kestrune_lib::logging {
namespace {

using namespace std::chrono;
using namespace test;

TEST(RemoveOldLogs, DeletesOnlyLogFilesOlderThanTheLimit) {
    TempDir dir;
    const fs::file_time_type now = file_time(at(2026y / 3 / 20, 10h));
    struct Case {
        const char* name;
        fs::file_time_type::duration age; // negative: written after `now`
        bool deleted;
    };
    // Age comes from the write time, not from a date in the name: "kestrune.a.log" has none and
    // still goes. Exactly seven days is kept, and the last three names fail on prefix, ending and
    // letter case, however old they are.
    const Case cases[] = {
        {"kestrune.2026-03-12.log", days(8), true},
        {"kestrune.2026-03-13.log", days(7) + 1s, true},
        {"kestrune.a.log", days(7) + 1us, true}, // a remainder below one second counts
        {"kestrune.2026-03-13-b.log", days(7), false},
        {"kestrune.2026-03-19.log", days(1), false},
        {"kestrune.2019-05-01.log", days(2500), true},
        {"kestrune.future.log", -days(3), false},
        {"other.2019-05-01.log", days(2500), false},
        {"kestrune.2019-05-01.log.gz", days(2500), false},
        {"Kestrune.2019-05-01.log", days(2500), false},
    };
    for (const Case& c : cases) {
        std::ofstream(dir.path() / c.name) << "x";
        fs::last_write_time(dir.path() / c.name, now - c.age);
    }

    // The four are those aged 8 days, 7 days and 1 s, 7 days and 1 µs, and 2500 days.
    EXPECT_EQ(remove_old_logs(dir.path(), 7, now), 4u);
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(dir.path() / c.name), !c.deleted) << c.name;
    }
}

// An absent folder counts as nothing to remove, not as an error.
TEST(RemoveOldLogs, MissingFolderRemovesNothing) {
    TempDir dir;
    EXPECT_EQ(remove_old_logs(dir.path() / "absent", 7, fs::file_time_type::clock::now()), 0u);
}

} // namespace
} // namespace kestrune_lib::logging
