#include "kt_daw/dnd.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kt_daw::dnd {
namespace {

using namespace std::chrono_literals;
using Verdict = AutoDropSource::Verdict;

TEST(AutoDrop, DropsAtTheSecondAcceptanceAndGivesUpAfterTheLimit) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Case {
        const char* name;
        std::vector<bool> answers;
        std::chrono::milliseconds at;
        bool escape;
        Verdict want;
    };
    const Case cases[] = {
        {"nothing answered yet", {}, 0ms, false, Verdict::Continue},
        {"one acceptance", {true}, 500ms, false, Verdict::Continue},
        {"refusals do not count", {false, true, false}, 500ms, false, Verdict::Continue},
        {"second acceptance", {true, false, true}, 500ms, false, Verdict::Drop},
        {"exactly at the limit", {true}, 2000ms, false, Verdict::Continue},
        {"just past the limit", {true}, 2001ms, false, Verdict::Cancel},
        {"accepted twice, late", {true, true}, 5000ms, false, Verdict::Drop},
        {"escape beats acceptance", {true, true}, 0ms, true, Verdict::Cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoDropSource s(t0, kAutoDropLimit);
        for (bool a : c.answers) {
            s.feedback(a);
        }
        EXPECT_EQ(s.check(c.escape, t0 + c.at), c.want);
        EXPECT_EQ(s.timed_out(), c.want == Verdict::Cancel && !c.escape);
    }
}

TEST(AutoDrop, UriListOfFilesInOneFolder) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kt-dnd-uri-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"100% kick.wav", "é?#.mid"}) {
        std::ofstream(dir / name) << "x";
    }
    const std::string folder = "file://" + dir.string();
    auto list = drag_uri_list({dir / "100% kick.wav", dir / "sub" / ".." / "é?#.mid"});
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, folder + "/100%25%20kick.wav\r\n" + folder + "/%C3%A9%3F%23.mid\r\n");

    // A root has no folder to share; neither has a path that names a folder.
    EXPECT_EQ(drag_uri_list({"/"}).error(), "files must share a folder");
    EXPECT_EQ(drag_uri_list({dir / ""}).error(), "files must share a folder");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kt_daw::dnd
