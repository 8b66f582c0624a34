/*
 * Answers page requests out of a hashed table of Brotli-compressed files. resolve_asset turns a
 * request path into a few candidate keys, the table finds each by hash and unpacks it, and the
 * answer gets a content type and, for HTML, a security policy widened by the page's script hashes.
 * The table is only read here, and a body is unpacked anew for each request.
 */
#include "kt_desktop/shell/assets.hpp"

#include "kt_core/log.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <map>

namespace kt_desktop::shell {

std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
    // FNV-1a with the seed folded into the offset basis, then a final mix so that the low bits,
    // which pick the slot, depend on every byte.
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

// One probe and no chain: a slot holds one entry index, or a negative number when empty, so the
// seed must already give each key a slot of its own.
const AssetEntry* AssetTable::find(std::string_view key) const {
    if (slots.empty()) {
        return nullptr;
    }
    // The mask stands in for a modulo and needs a power-of-two slot count: with 8 slots it is 7,
    // and a hash ending in binary 101 picks slot 5.
    const auto slot = asset_key_hash(key, seed) & (slots.size() - 1);
    const auto index = slots[slot];
    // A key that is not in the table can still land on a used slot, hence the comparison.
    if (index < 0 || entries[static_cast<std::size_t>(index)].key != key) {
        return nullptr;
    }
    return &entries[static_cast<std::size_t>(index)];
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    std::string out(entry->raw_size, '\0');
    // Goes in as the room in out and comes back as the bytes written. Data that does not unpack to
    // exactly raw_size bytes is reported like a missing key.
    std::size_t decoded = out.size();
    const auto rc = BrotliDecoderDecompress(entry->size, entry->data, &decoded,
                                            reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->raw_size) {
        return std::nullopt;
    }
    return out;
}

// The shared hashes come first, then those of the page, whose name must match exactly, with the
// leading slash that resolve_asset gives its keys.
std::vector<std::string_view> AssetTable::hashes_for(std::string_view page) const {
    std::vector<std::string_view> out(script_hashes.begin(), script_hashes.end());
    for (const auto& p : page_hashes) {
        if (p.page == page) {
            out.insert(out.end(), p.hashes.begin(), p.hashes.end());
        }
    }
    return out;
}

std::string percent_decode(std::string_view path) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // An escape needs two hex digits; a cut or bad one is copied as it stands. %41 gives 4 *
        // 16 + 1 = 65, the letter A. The result is not decoded again, so %2541 becomes %41.
        if (path[i] == '%' && i + 2 < path.size()) {
            const int hi = hex(path[i + 1]);
            const int lo = hex(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    return out;
}

std::string content_security_policy(std::string_view policy,
                                    const std::vector<std::string_view>& hashes) {
    // Directive order is not significant to the browser; a map keeps the output stable.
    std::map<std::string, std::vector<std::string>, std::less<>> directives;
    std::vector<std::string> order;
    std::size_t pos = 0;
    while (pos < policy.size()) {
        auto end = policy.find(';', pos);
        if (end == std::string_view::npos) {
            end = policy.size();
        }
        std::vector<std::string> words;
        std::size_t w = pos;
        while (w < end) {
            while (w < end && policy[w] == ' ') {
                ++w;
            }
            auto we = w;
            while (we < end && policy[we] != ' ') {
                ++we;
            }
            if (we > w) {
                words.emplace_back(policy.substr(w, we - w));
            }
            w = we;
        }
        if (!words.empty()) {
            auto name = words.front();
            words.erase(words.begin());
            // Each name enters order once, at its first place; a repeated directive adds its
            // sources to the earlier one.
            if (!directives.contains(name)) {
                order.push_back(name);
            }
            auto& sources = directives[name];
            sources.insert(sources.end(), words.begin(), words.end());
        }
        pos = end + 1;
    }
    // Once script-src exists the browser no longer applies default-src to scripts, so 'self' has
    // to be named beside the hashes. The policy "default-src 'self'" with one hash H becomes
    // "default-src 'self'; script-src 'self' H;".
    if (!hashes.empty()) {
        if (!directives.contains("script-src")) {
            order.emplace_back("script-src");
        }
        auto& sources = directives["script-src"];
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
            sources.insert(sources.begin(), "'self'");
        }
        sources.insert(sources.end(), hashes.begin(), hashes.end());
    }
    std::string out;
    for (const auto& name : order) {
        if (!out.empty()) {
            out += ' ';
        }
        out += name;
        for (const auto& s : directives[name]) {
            out += ' ';
            out += s;
        }
        out += ';';
    }
    return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
    // Leading bytes win over the extension, so a font or PNG keeps its type whatever its key is
    // called.
    if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) {
        return "application/font-woff";
    }
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) {
        return "image/png";
    }
    const auto dot = key.rfind('.');
    const auto ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    if (ext == "js" || ext == "mjs") {
        return "text/javascript";
    }
    if (ext == "css") {
        return "text/css";
    }
    if (ext == "html") {
        return "text/html";
    }
    if (ext == "svg") {
        return "image/svg+xml";
    }
    if (ext == "json") {
        return "application/json";
    }
    return "application/octet-stream";
}

AssetResponse resolve_asset(const AssetTable& table, std::string_view path,
                            std::string_view policy) {
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    std::string decoded = percent_decode(path);
    while (decoded.starts_with('/')) {
        decoded.erase(0, 1);
    }
    if (decoded.empty()) {
        decoded = "index.html";
    }
    const std::string key = "/" + decoded;
    // Tried in order: /settings/ loses its last slash and is looked up as /settings,
    // /settings.html, /settings/index.html and then /index.html. An unknown path therefore gets
    // the start page, not an error.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        auto body = table.get(candidates[i]);
        if (!body) {
            if (i + 1 == std::size(candidates)) {
                KT_LOG_DEBUG("kt_desktop::shell", "Asset `{}` not found; fallback to index.html",
                             key);
            } else {
                KT_LOG_DEBUG("kt_desktop::shell", "Asset `{}` not found", candidates[i]);
            }
            continue;
        }
        AssetResponse r;
        // Type and policy follow the candidate that was found, not the path asked for. The type is
        // read from the body, so this comes before the move below.
        r.content_type = content_type_for(candidates[i], *body);
        if (candidates[i].ends_with(".html")) {
            r.csp = content_security_policy(policy, table.hashes_for(candidates[i]));
        }
        r.body = std::move(*body);
        return r;
    }
    return AssetResponse{500, "text/plain", "the interface's page index.html is missing", {}};
}

} // namespace kt_desktop::shell
