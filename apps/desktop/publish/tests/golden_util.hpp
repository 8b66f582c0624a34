/*
 * Compares a text with a stored file byte for byte, apart from the file's final newline.
 */
#pragma once
// Golden texts under tests/golden. KT_UPDATE_GOLDEN=1 rewrites them (then review the diff).

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace kt_desktop::publish::golden {

inline void expect_matches(const std::string& name, const std::string& text) {
    // A relative path, so the test must run from the folder that holds tests.
    const std::string path = std::string("tests/golden/") + name;
    if (std::getenv("KT_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << text << '\n';
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string want = ss.str();
    // Removes just the newline that the rewriting branch adds.
    if (!want.empty() && want.back() == '\n') {
        want.pop_back();
    }
    EXPECT_EQ(text, want) << "golden " << name;
}

} // namespace kt_desktop::publish::golden
