// Every file of the shared view-patch vectors, whoever wrote it: the diff of "base" and "next"
// is "patch", and applying "patch" to "base" gives "next"; "patch": null means no patch exists.

#include "kt_desktop/publish/patch.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"
#include "support/cross_check.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path vectors_dir() {
    const char* root = std::getenv("KT_SOURCE_DIR");
    return fs::path(root != nullptr ? root : "../../..") / "tests" / "vectors" / "view-patch";
}

TEST(ViewPatchVectors, EveryFileHolds) {
    int files = 0;
    std::vector<std::string> written; // every patch and view as we write it
    for (const auto& entry : fs::directory_iterator(vectors_dir())) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        ++files;
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        auto doc = kt_json::parse(text);
        ASSERT_TRUE(doc) << name << ": " << doc.error().message;
        const kt_json::Value* base = doc->find("base");
        const kt_json::Value* next = doc->find("next");
        const kt_json::Value* patch = doc->find("patch");
        ASSERT_TRUE(base && next && patch) << name << ": needs base, next and patch";
        const auto diff = kt_desktop::publish::view_diff(*base, *next);
        // "patch": null marks a change no patch can express: the sender must send the whole view.
        if (patch->is_null()) {
            EXPECT_FALSE(diff) << name << ": expected no patch, got " << kt_json::to_compact(*diff);
            continue;
        }
        ASSERT_TRUE(diff) << name << ": no patch for this change";
        EXPECT_EQ(kt_json::to_compact(*diff), kt_json::to_compact(*patch)) << name;
        written.push_back(kt_json::to_compact(*diff));
        written.push_back(kt_json::to_compact(*next));
        EXPECT_EQ(kt_desktop::publish::apply_patch(*base, *patch), *next) << name;
    }
    EXPECT_GT(files, 0);
    bool skipped = false;
    for (const auto& fault : kt_json::testing::cross_check(written, skipped)) {
        ADD_FAILURE() << fault;
    }
}

} // namespace
