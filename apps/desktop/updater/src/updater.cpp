/*
 * Finds out whether an update server offers a newer release and applies the rules for addresses,
 * versions and signed comments. An endpoint template is filled in by endpoint_url, http_get
 * fetches a reply, and read_check_reply turns the status and body into a Release, no update, or an
 * error. Addresses are limited to https, or http on loopback, and a download must come from the
 * endpoint's own host and port. Pending holds one release behind a mutex until it is taken.
 */
#include "kt_desktop/updater/updater.hpp"

#include "kt_json/reader.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <utility>

namespace kt_desktop::updater {

namespace {

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::expected<CurlUrl, std::string> parse_url(const std::string& text) {
    CurlUrl url(curl_url(), curl_url_cleanup);
    if (!url) {
        return std::unexpected(std::string("out of memory"));
    }
    // Only the schemes an update travels over; "file:" and the rest are no update server.
    CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
    if (code != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(code)));
    }
    return url;
}

// Returns a copy of one URL part, or an empty string if it is absent. With CURLU_DEFAULT_PORT a
// missing port reads as the scheme's default, so an https address with ":443" and one without
// compare as equal.
std::string url_part(const CurlUrl& url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK ||
        value == nullptr) {
        return {};
    }
    std::string out(value);
    // libcurl allocates the string, so it has to be released with curl_free once it has been
    // copied.
    curl_free(value);
    return out;
}

// Changes only A to Z, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// A download address names the server's own host and no parent folder, written or encoded.
std::expected<void, std::string> check_download_url(const std::string& url,
                                                    std::string_view endpoint) {
    // Lowercasing lets one search find both "%2e" and "%2E". The search runs on the raw text
    // because libcurl's URL parser resolves dot segments, after which they could no longer be
    // seen.
    const std::string lower = ascii_lower(url);
    std::string_view path = lower;
    // Dots in a query or fragment do not move the path, so "/a?x=/../b" is not refused for them.
    if (std::size_t query = path.find_first_of("?#"); query != std::string_view::npos) {
        path = path.substr(0, query);
    }
    if (path.find("/../") != std::string_view::npos || path.ends_with("/..") ||
        path.find("%2e") != std::string_view::npos || path.find('\\') != std::string_view::npos) {
        return std::unexpected(std::string("download address with a parent folder"));
    }
    auto download = parse_url(url);
    auto server = parse_url(std::string(endpoint));
    if (!download || !server) {
        return std::unexpected(std::string("invalid download address"));
    }
    const std::string scheme = url_part(*download, CURLUPART_SCHEME);
    if (scheme != "https" && scheme != "http") {
        return std::unexpected(std::string("download address is not HTTP"));
    }
    if (!transport_allowed(url)) {
        return std::unexpected(std::string("download address is not https"));
    }
    // Host names compare without regard to case. The port must match too, so another service on
    // the same machine is not accepted as a download source.
    if (ascii_lower(url_part(*download, CURLUPART_HOST)) !=
            ascii_lower(url_part(*server, CURLUPART_HOST)) ||
        url_part(*download, CURLUPART_PORT) != url_part(*server, CURLUPART_PORT)) {
        return std::unexpected(std::string("download address on another host"));
    }
    return {};
}

// A missing member and one that is not a string both give nullopt, so callers treat them alike.
std::optional<std::string> string_member(const kt_json::Value& object, std::string_view key) {
    const kt_json::Value* value = object.find(key);
    if (value == nullptr || value->as_string() == nullptr) {
        return std::nullopt;
    }
    return *value->as_string();
}

// The release record's signature: the signature file's text, or that text in Base64.
std::string signature_text(std::string text) {
    // A signature file has several lines, so text without a line break is taken to be the encoded
    // form. If decoding fails, the text is returned unchanged and left for parse_signature to
    // refuse.
    if (text.find('\n') == std::string::npos) {
        if (auto decoded = base64_decode(text)) {
            return *decoded;
        }
    }
    return text;
}

// libcurl calls this for each piece of the body. The user pointer is the pair set up in http_get:
// the target string and the byte limit. A body of exactly the limit is accepted.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<std::pair<std::string*, std::uint64_t>*>(user);
    const std::size_t n = size * count;
    if (sink->first->size() + n > sink->second) {
        return 0; // ends the transfer with a write error
    }
    sink->first->append(data, n);
    return n;
}

// The value of "key:value" among the comment's whitespace-separated tokens.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view key) {
    constexpr std::string_view kBlanks = " \t";
    std::optional<std::string_view> found;
    while (!comment.empty()) {
        const std::size_t start = comment.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) {
            break;
        }
        comment.remove_prefix(start);
        const std::string_view token = comment.substr(0, comment.find_first_of(kBlanks));
        comment.remove_prefix(token.size());
        // Testing the character after the key keeps "versions:2" from matching "version". The size
        // comparison comes first so that this index exists.
        if (token.size() > key.size() && token.starts_with(key) && token[key.size()] == ':') {
            if (found) {
                return std::nullopt; // said twice: which one was meant is not ours to guess
            }
            found = token.substr(key.size() + 1);
        }
    }
    return found;
}

} // namespace

// Allows https to any host and http only to the local machine. Text that cannot be parsed as a URL
// is not allowed.
bool transport_allowed(std::string_view text) {
    auto url = parse_url(std::string(text));
    if (!url) {
        return false;
    }
    const std::string scheme = ascii_lower(url_part(*url, CURLUPART_SCHEME));
    if (scheme == "https") {
        return true;
    }
    if (scheme != "http" || !url_part(*url, CURLUPART_USER).empty()) {
        return false;
    }
    std::string host = ascii_lower(url_part(*url, CURLUPART_HOST));
    // libcurl keeps the brackets around an IPv6 host, hence "[::1]".
    if (host == "localhost" || host == "[::1]") {
        return true;
    }
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Checks what the signer said about the package against what the server offered and what is
// installed. This catches a genuine package that is old, built for another platform or offered
// under a false version. The comment must already have passed verify.
std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view offered_version,
                                                       const UpdaterConfig& config) {
    const auto version = comment_field(comment, "version");
    const auto target = comment_field(comment, "target");
    const auto arch = comment_field(comment, "arch");
    if (!version || !target || !arch) {
        return std::unexpected(std::string("signature does not say which version it signs"));
    }
    if (*target != config.target || *arch != config.arch) {
        return std::unexpected(fmt::format("package signed for {}-{}", *target, *arch));
    }
    // Compares the text and not the parsed numbers, so "1.2.3+a" and "1.2.3" count as different
    // although parse_version reads them the same.
    if (*version != offered_version) {
        return std::unexpected(
            fmt::format("package signed as {}, offered as {}", *version, offered_version));
    }
    const auto signed_version = parse_version(*version);
    const auto current = parse_version(config.current_version);
    // read_check_reply makes the same comparison on the server's unsigned reply; here it is made
    // on the signed version.
    if (!signed_version || !current || *signed_version <= *current) {
        return std::unexpected(fmt::format("signed version {} is not newer than {}", *version,
                                           config.current_version));
    }
    return {};
}

std::string endpoint_template(std::string_view server_url) {
    while (server_url.ends_with('/')) {
        server_url.remove_suffix(1);
    }
    // fmt turns each doubled brace into one, so four braces here leave the two that endpoint_url
    // looks for, as in "/v1/updates/{{target}}".
    return fmt::format("{}/v1/updates/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                       server_url);
}

std::expected<std::string, std::string> endpoint_url(std::string_view templ,
                                                     const UpdaterConfig& config) {
    std::string url(templ);
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"{{target}}", config.target},
        {"{{arch}}", config.arch},
        {"{{current_version}}", config.current_version},
    };
    for (const auto& [placeholder, value] : fields) {
        for (std::size_t at = url.find(placeholder); at != std::string::npos;
             at = url.find(placeholder, at + value.size())) {
            url.replace(at, placeholder.size(), value);
        }
    }
    // The checks run on the finished address, after the substitution, so they cover what the
    // inserted values did to it.
    auto parsed = parse_url(url);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    const std::string scheme = url_part(*parsed, CURLUPART_SCHEME);
    if (scheme != "https" && scheme != "http") {
        return std::unexpected(fmt::format("unsupported scheme {}", scheme));
    }
    if (!transport_allowed(url)) {
        return std::unexpected(std::string("http is allowed for loopback addresses only"));
    }
    return url;
}

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text) {
    if (std::size_t suffix = text.find_first_of("-+"); suffix != std::string_view::npos) {
        text = text.substr(0, suffix);
    }
    std::array<std::uint64_t, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        // The first two numbers must be followed by a dot and the third must not. This one test
        // refuses both missing and surplus components.
        if ((i < 2) != (dot != std::string_view::npos)) {
            return std::nullopt;
        }
        const std::string_view digits = text.substr(0, dot);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
        // The end check refuses trailing characters as in "3x", and the error code covers numbers
        // too large for 64 bits.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return parts;
}

// An empty optional means there is nothing to install; an error means the reply could not be used.
// The endpoint is needed to check that the download address stays on the same server.
std::expected<std::optional<Release>, std::string> read_check_reply(long status,
                                                                    std::string_view body,
                                                                    std::string_view endpoint,
                                                                    const UpdaterConfig& config) {
    if (status == 204) {
        return std::nullopt;
    }
    if (status < 200 || status > 299) {
        return std::unexpected(fmt::format("update server answered status {}", status));
    }
    auto parsed = kt_json::parse(body);
    if (!parsed || !parsed->is_object()) {
        return std::unexpected(std::string("update reply is not a JSON object"));
    }
    const kt_json::Value& record = *parsed;
    const auto version = string_member(record, "version");
    const auto offered = version ? parse_version(*version) : std::nullopt;
    const auto current = parse_version(config.current_version);
    if (!offered || !current) {
        return std::unexpected(std::string("update reply without a valid version"));
    }
    // The same version or an older one is never installed: no downgrade through the server.
    if (*offered <= *current) {
        return std::nullopt;
    }
    // Url, signature and size come from the record itself or, if it has "platforms", from the
    // entry for this platform, such as "linux-x86_64". Version and notes are read from the record
    // in both cases.
    const kt_json::Value* source = &record;
    if (const kt_json::Value* platforms = record.find("platforms")) {
        source = platforms->find(fmt::format("{}-{}", config.target, config.arch));
        if (source == nullptr) {
            return std::unexpected(std::string("update reply without this platform"));
        }
    }
    auto url = string_member(*source, "url");
    auto signature = string_member(*source, "signature");
    if (!url || !signature) {
        return std::unexpected(std::string("update reply without url and signature"));
    }
    // The size is optional, but if present it must be an unsigned number within the limit.
    if (const kt_json::Value* size = source->find("size")) {
        const std::uint64_t* bytes = size->as_uint();
        if (bytes == nullptr || *bytes > config.max_package_bytes) {
            return std::unexpected(std::string("update package too large"));
        }
    }
    if (auto checked = check_download_url(*url, endpoint); !checked) {
        return std::unexpected(checked.error());
    }
    Release release{*version, string_member(record, "notes"), *url,
                    signature_text(std::move(*signature))};
    return release;
}

// Fetches an address into memory. Any HTTP status counts as success here, so callers must look at
// reply.status; an error means the transfer itself failed.
std::expected<HttpReply, std::string> http_get(const std::string& url, std::uint64_t max_bytes,
                                               std::chrono::milliseconds deadline) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return std::unexpected(std::string("http client unavailable"));
    }
    HttpReply reply;
    // libcurl receives a pointer to this pair, and the pair points into reply, so both must live
    // until curl_easy_perform returns.
    std::pair<std::string*, std::uint64_t> sink{&reply.body, max_bytes};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, because the new address would not have passed check_download_url
    // or transport_allowed. The caller sees the 3xx status instead.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
    // Refuses a reply whose announced length is too large before its body is read. collect_body
    // enforces the limit when no length is announced. The value is capped because curl_off_t is
    // signed.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(max_bytes, INT64_MAX)));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(curl.get());
    // Both codes are reported as an oversized reply: collect_body causes the first by returning 0,
    // the size option above the second.
    if (code == CURLE_WRITE_ERROR || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(fmt::format("reply larger than {} bytes", max_bytes));
    }
    if (code != CURLE_OK) {
        return std::unexpected(std::string(curl_easy_strerror(code)));
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

// Replaces whatever was waiting; an empty optional clears it.
void Pending::set(std::optional<Release> release) {
    std::lock_guard lock(mutex_);
    release_ = std::move(release);
}

std::optional<Release> Pending::take() {
    std::lock_guard lock(mutex_);
    // The exchange leaves release_ empty, so a release is handed out only once. A plain move would
    // not do, since a moved-from optional still counts as holding a value.
    return std::exchange(release_, std::nullopt);
}

} // namespace kt_desktop::updater
