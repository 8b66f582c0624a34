// The table compiled into the program against the files the build step packed.
#include "kt_desktop/shell/assets.hpp"
#include "kt_test_support/child.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace kt_desktop::shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. An empty or unopenable file gives an empty
// string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The hash source of a file as openssl computes it.
std::string openssl_hash(const fs::path& file) {
    kt_test_support::ChildOptions options;
    // The path is passed as $1 (the second "sh" fills $0), so spaces or quotes in it are not read
    // as shell syntax. With -A the base64 text stays on one line.
    options.argv = {"sh", "-c", "openssl dgst -sha256 -binary \"$1\" | openssl base64 -A", "sh",
                    file.string()};
    auto hashed = kt_test_support::run_command(std::move(options), std::chrono::seconds(60));
    // If the command could not be run the result is 'sha256-' with no digest, which makes the
    // comparison fail instead of passing unnoticed.
    return "'sha256-" + (hashed ? hashed->output : std::string()) + "'";
}

TEST(EmbeddedAssets, EveryEntryDecompressesToTheBuiltFile) {
    const fs::path dist = KT_INTERFACE_DIST;
    const AssetTable& table = embedded_assets();
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) {
            continue;
        }
        ++files;
        // Keys are the path below dist with a leading "/" and forward slashes, for example
        // "/assets/main.js".
        const std::string key = "/" + fs::relative(e.path(), dist).generic_string();
        const auto body = table.get(key);
        ASSERT_TRUE(body) << key;
        EXPECT_EQ(*body, read_file(e.path())) << key;
        // find can be dereferenced because the assertion above has already stopped the test for a
        // key that is absent.
        EXPECT_EQ(table.find(key)->raw_size, body->size()) << key;
    }
    // Each file was found above, so equal counts show that the table has no entries beyond the
    // built files.
    EXPECT_EQ(table.entries.size(), files);
    EXPECT_TRUE(table.get("/index.html"));
    EXPECT_FALSE(table.get("/no-such-file.js"));
}

TEST(EmbeddedAssets, OneHashPerScriptCheckedWithOpenssl) {
    const fs::path dist = KT_INTERFACE_DIST;
    std::set<std::string> expected;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (e.is_regular_file() && e.path().extension() == ".js") {
            expected.insert(openssl_hash(e.path()));
        }
    }
    const AssetTable& table = embedded_assets();
    // Sets ignore order and repeats, so scripts with equal content count once on both sides; the
    // order is checked on the table itself below.
    const std::set<std::string> got(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(std::is_sorted(table.script_hashes.begin(), table.script_hashes.end()));

    // The page's policy names each of them.
    const AssetResponse page = resolve_asset(table, "/", "default-src 'self'");
    for (const auto& h : expected) {
        EXPECT_NE(page.csp.find(h), std::string::npos) << h;
    }
}

} // namespace
} // namespace kt_desktop::shell
