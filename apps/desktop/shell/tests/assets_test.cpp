/*
 * Checks how request paths become responses, using small Brotli-packed tables built in memory.
 * Fixture compresses the given files, lays out entries and finds a hash seed without collisions;
 * table() then hands these to the resolver under test. make_site supplies the usual five files,
 * while single tests use a table without a page or with a damaged stream. The remaining tests call
 * the policy, percent-decoding and content-type helpers directly.
 */
#include "kt_desktop/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kt_desktop::shell {
namespace {

// A small table built the way the build step builds the real one.
class Fixture {
public:
    explicit Fixture(std::vector<std::pair<std::string, std::string>> files) {
        for (auto& [key, raw] : files) {
            std::string packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
            // Brotli reads size as the buffer's capacity and writes back the number of bytes
            // produced, which the resize below uses to trim the padding.
            std::size_t size = packed.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                  reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(packed.data()));
            packed.resize(size);
            keys_.push_back(key);
            packed_.push_back(std::move(packed));
            raw_sizes_.push_back(raw.size());
        }
        // A second loop, because entries point into packed_: had they been made while it was still
        // growing, a reallocation could have moved short strings, which keep their bytes inside
        // the object.
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            entries_.push_back(AssetEntry{keys_[i],
                                          reinterpret_cast<const unsigned char*>(packed_[i].data()),
                                          packed_[i].size(), raw_sizes_[i]});
        }
        // Tries seeds from 0 upwards until each key has one of the 16 slots to itself. This ends
        // only for distinct keys, and no more than 16 of them.
        for (;; ++seed_) {
            slots_.assign(16, -1);
            bool ok = true;
            for (std::size_t i = 0; i < keys_.size() && ok; ++i) {
                auto& s = slots_[asset_key_hash(keys_[i], seed_) & 15];
                // A slot that is already taken (not -1) ends this attempt; the index written over
                // it does no harm, since the next seed starts with cleared slots.
                ok = s < 0;
                s = static_cast<std::int32_t>(i);
            }
            if (ok) {
                break;
            }
        }
    }
    AssetTable table() const { return AssetTable{entries_, slots_, seed_, hashes_, {}}; }

    // Cuts the stream of one entry short.
    void truncate(std::size_t i) { entries_[i].size /= 2; }

private:
    std::vector<std::string> keys_;
    std::vector<std::string> packed_;
    std::vector<std::size_t> raw_sizes_;
    std::vector<AssetEntry> entries_;
    std::vector<std::int32_t> slots_;
    std::uint64_t seed_ = 0;
    // Kept with their single quotes, since the tests expect them word for word in the policy.
    std::vector<std::string_view> hashes_{"'sha256-AAA='", "'sha256-BBB='"};
};

constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'";

const std::string kPage = "<!doctype html><title>page</title>";
const std::string kCss = "body{color:red}";
const std::string kJs = "export const a=1;";
const std::string kDocs = "<p>docs</p>";

// Returned as a temporary, so the Fixture is built in place in the caller's variable. A copy would
// carry entries that still point at the first object's buffers.
Fixture make_site() {
    return Fixture({{"/index.html", kPage},
                    {"/assets/index-Ab_c-123.css", kCss},
                    {"/assets/main-Xy9-zzzz.js", kJs},
                    {"/docs/index.html", kDocs},
                    {"/about.html", "<p>about</p>"}});
}

// Expected order: the key itself, then with ".html", then with "/index.html", then the main page.
// "/docs/" loses its slash, "/docs" and "/docs.html" are not in the table, and "/docs/index.html"
// is served.
TEST(AssetResolver, RequestPathsResolveByTheFallbackOrder) {
    const Fixture site = make_site();
    const AssetTable table = site.table();
    struct Case {
        std::string_view path;
        std::string expected_body;
        std::string_view type;
    } cases[] = {
        {"/", kPage, "text/html"},
        {"", kPage, "text/html"},
        {"/index.html", kPage, "text/html"},
        {"/assets/index-Ab_c-123.css", kCss, "text/css"},
        {"/assets/index-Ab_c-123.css/", kCss, "text/css"},    // one trailing "/"
        {"/assets/index%2DAb_c%2D123.css", kCss, "text/css"}, // percent-encoded hyphen
        {"/assets/main-Xy9-zzzz.js", kJs, "text/javascript"},
        {"/about", "<p>about</p>", "text/html"}, // key + ".html"
        {"/docs", kDocs, "text/html"},           // key + "/index.html"
        {"/docs/", kDocs, "text/html"},
        {"/host", kPage, "text/html"},                        // no such file: the page
        {"/assets/missing-00000000.js", kPage, "text/html"},  // a script the table lacks
        {"/assets/index-Ab_c-123.css//", kPage, "text/html"}, // only one "/" is removed
    };
    for (const auto& c : cases) {
        const AssetResponse r = resolve_asset(table, c.path, kPolicy);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, c.expected_body) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        // The policy is expected on HTML responses and on no other type.
        EXPECT_EQ(r.csp.empty(), c.type != "text/html") << c.path;
    }
}

TEST(AssetResolver, PagesCarryThePolicyWithEveryScriptHash) {
    const Fixture site = make_site();
    const AssetResponse r = resolve_asset(site.table(), "/", kPolicy);
    // kPolicy has no script-src, so one is appended with 'self' and both hashes in table order.
    EXPECT_EQ(r.csp, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                     "connect-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=';");
}

TEST(AssetResolver, ScriptSrcThatExistsGainsSelfAndTheHashes) {
    // An existing script-src keeps its place and sources: 'self' goes in front and the hash
    // behind. With no hashes and no script-src, as in the second check, none is added.
    EXPECT_EQ(content_security_policy("script-src 'wasm-unsafe-eval'; default-src 'self'",
                                      {"'sha256-A='"}),
              "script-src 'self' 'wasm-unsafe-eval' 'sha256-A='; default-src 'self';");
    EXPECT_EQ(content_security_policy("default-src 'self'", {}), "default-src 'self';");
}

TEST(AssetResolver, MissingPageIsAServerError) {
    // Without "/index.html" even the last fallback finds nothing, so the answer is 500 with a
    // plain-text body.
    const Fixture site({{"/assets/a-12345678.css", kCss}});
    const AssetResponse r = resolve_asset(site.table(), "/nothing", kPolicy);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_FALSE(r.body.empty());
}

TEST(AssetResolver, DamagedStreamFallsBackLikeAMissingKey) {
    Fixture site = make_site();
    // Index 1 follows the order of files in make_site. The cut comes before table(), so the table
    // is made from the shortened size.
    site.truncate(1); // the style sheet
    const AssetTable table = site.table();
    EXPECT_FALSE(table.get("/assets/index-Ab_c-123.css"));
    EXPECT_EQ(resolve_asset(table, "/assets/index-Ab_c-123.css", kPolicy).body, kPage);
}

TEST(AssetResolver, PercentDecoding) {
    // Hex digits count in either case: "%2D" gives "-" and "%2f" gives "/".
    EXPECT_EQ(percent_decode("/a%2Db%2fc"), "/a-b/c");
    EXPECT_EQ(percent_decode("/a%zz%4"), "/a%zz%4"); // invalid escapes stay as they are
    EXPECT_EQ(percent_decode("/%C3%A9"), "/\xC3\xA9");
}

TEST(AssetResolver, ContentTypes) {
    EXPECT_EQ(content_type_for("/a.woff2", "wOF2\x00\x01"), "application/font-woff");
    EXPECT_EQ(content_type_for("/a.js", "wOF2"), "application/font-woff"); // bytes decide first
    EXPECT_EQ(content_type_for("/a.js", "x"), "text/javascript");
    EXPECT_EQ(content_type_for("/a.css", "x"), "text/css");
    EXPECT_EQ(content_type_for("/a.html", "x"), "text/html");
}

} // namespace
} // namespace kt_desktop::shell
