// Saves from several threads into one folder: each returns success and the file always holds
// one whole record, never a mix or a cut one.

#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt_desktop::settings;
namespace fs = std::filesystem;

TEST(SettingsSave, ConcurrentSavesAreSerialised) {
    std::string tmpl = (fs::temp_directory_path() / "kt-settings-save-XXXXXX").string();
    const fs::path folder = mkdtemp(tmpl.data());
    constexpr int kThreads = 6;
    constexpr int kSaves = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Settings s = Settings::defaults();
            // Records of different lengths, so a mixed or cut file would not read back.
            s.sample_last_dir = std::string(static_cast<std::size_t>(100 + t * 997), 'a' + t);
            for (int i = 0; i < kSaves; ++i) {
                s.display_index = static_cast<std::uint32_t>(i);
                if (!save(s, folder)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::ifstream in(folder / "settings.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto back = from_json_text(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->display_index, static_cast<std::uint32_t>(kSaves - 1));
    EXPECT_FALSE(fs::exists(folder / "settings.json.tmp"));
    fs::remove_all(folder);
}

} // namespace
