#pragma once
// The web interface's files, compressed one by one into the program at build time, and the rules
// by which the web view's requests are answered from them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::shell {

struct AssetEntry {
    std::string_view key; // "/index.html", "/assets/index-XXXXXXXX.js"
    const unsigned char* data;
    std::size_t size;     // compressed bytes (one brotli stream)
    std::size_t raw_size; // bytes of the built file
};

struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// A perfect-hash map fixed at build time: `slots` has a power-of-two size and holds, for the
// slot that a key hashes to with `seed`, the index of its entry or -1. One probe per lookup.
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::int32_t> slots;
    std::uint64_t seed = 0;
    std::span<const std::string_view> script_hashes; // "'sha256-…'", ascending
    std::span<const PageHashes> page_hashes;

    const AssetEntry* find(std::string_view key) const;
    // The decompressed bytes, or nothing when the key is absent or its stream is damaged.
    std::optional<std::string> get(std::string_view key) const;
    // The script hashes followed by the page's own.
    std::vector<std::string_view> hashes_for(std::string_view page) const;
};

// The hash the build's table generator uses; the same function on both sides.
std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed);

// The table compiled into the program.
const AssetTable& embedded_assets();

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string csp; // empty: no Content-Security-Policy header
};

// Answers the request for `path` (the URL's path, without query or fragment): one trailing "/"
// removed, percent-decoded, then the key, key + ".html", key + "/index.html" and "index.html" in
// turn. With not even the page, status 500 with a plain-text reason. `policy` is the configured
// content-security policy, completed for HTML pages with the script hashes.
AssetResponse resolve_asset(const AssetTable& table, std::string_view path,
                            std::string_view policy);

// Percent-decoding of a URL path; an invalid escape is kept as it stands.
std::string percent_decode(std::string_view path);

// The configured policy with a "script-src" holding 'self' and `hashes` (and 'self' added when
// the directive exists without it); each directive ends with ";".
std::string content_security_policy(std::string_view policy,
                                    const std::vector<std::string_view>& hashes);

// From the first bytes when they carry a known signature, else from the extension.
std::string content_type_for(std::string_view key, std::string_view bytes);

} // namespace kt_desktop::shell
