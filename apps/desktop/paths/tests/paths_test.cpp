#include "kestrune_lib/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace kestrune_lib::paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~EnvVar() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LogsDir, FollowsTheXdgStateFolder) {
    const fs::path temp = fs::temp_directory_path() / "Kestrune" / "logs";
    struct Case {
        std::optional<std::string> state;
        std::optional<std::string> home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/s", "/h", "/s/Kestrune/logs"},
        {std::nullopt, "/h", "/h/.local/state/Kestrune/logs"},
        {"", "/h", "/h/.local/state/Kestrune/logs"},
        {"relative/state", "/h", "/h/.local/state/Kestrune/logs"},
        {std::nullopt, std::nullopt, temp},
        {std::nullopt, "", temp},
    };
    for (const Case& c : cases) {
        EnvVar state("XDG_STATE_HOME", c.state);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(logs_dir(), c.expected)
            << c.state.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

class LogFilesTest : public testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kt-paths-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path touch(const std::string& name, fs::file_time_type written) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "x";
        fs::last_write_time(path, written);
        return path;
    }

    fs::path dir_;
};

TEST_F(LogFilesTest, KeepsOnlyLogFilesNewestFirst) {
    const auto t = fs::file_time_type::clock::now();
    const fs::path older = touch("kestrune.2026-01-01.log", t - 48h);
    const fs::path newer = touch("kestrune.2026-01-03.log", t);
    const fs::path tie_low = touch("kestrune.a.log", t - 24h);
    const fs::path tie_high = touch("kestrune.b.log", t - 24h);
    touch("kestrune.2026-01-02.log.gz", t);
    touch("other.2026-01-02.log", t);
    touch("Kestrune.2026-01-02.log", t);
    fs::create_directory(dir_ / "kestrune.dir.log");
    fs::create_directory(dir_ / "sub");
    touch("sub/kestrune.2026-01-04.log", t);

    const std::vector<fs::path> expected = {newer, tie_high, tie_low, older};
    EXPECT_EQ(list_log_files(dir_), expected);
}

TEST_F(LogFilesTest, MissingFolderIsEmpty) {
    EXPECT_TRUE(list_log_files(dir_ / "absent").empty());
    EXPECT_TRUE(list_log_files(touch("kestrune.x.log", fs::file_time_type::clock::now())).empty());
}

} // namespace
} // namespace kestrune_lib::paths
