#pragma once
// Updates from the account server: a check that asks whether a newer version exists, and an
// installation that downloads the offered package, checks its minisign signature and signed
// trusted comment against the build's public key and the offer, unpacks it beside the program's
// own folder and swaps the two folders in one step. Nothing downloaded is unpacked, let alone run,
// before its signature is checked. Blocking (network and disk); any thread but the event loop's.

#include "kt_desktop/updater/minisign.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kt_desktop::updater {

// The release the server offers.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature; // the minisign signature file's text
};

struct UpdaterConfig {
    std::string public_key; // a minisign public key; empty: this build takes no updates
    std::string target = "linux";
    std::string arch = "x86_64";
    std::string current_version;
    std::filesystem::path install_dir; // the folder the program runs from
    std::string program = "kestrune";  // the program's file name inside it
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
    std::uint64_t max_unpacked_bytes = std::uint64_t{2} << 30;
    // The whole download, connection to last byte: a server that trickles or stalls would
    // otherwise hold the installation (and its command) for ever.
    std::chrono::milliseconds download_deadline = std::chrono::minutes(30);
};

// The manifest an installation leaves in the program's folder: the folder's top-level names, one
// per line. An update replaces the whole folder, so it refuses a folder holding anything that
// neither this manifest nor the new package names (a program placed in ~/bin, say).
inline constexpr std::string_view kManifestName = "kestrune.files";

// Plain http only to a loopback host (tests and local servers); every other address is https.
bool transport_allowed(std::string_view url);

// The signed trusted comment says what the package is: whitespace-separated "key:value" tokens
// among which "version:", "target:" and "arch:" (others, like minisign's "timestamp:", are
// ignored). It must name the offered version, this target and architecture, and a version newer
// than the running one, so that an old signed package cannot be offered under a new label.
std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view offered_version,
                                                       const UpdaterConfig& config);

// The server address without trailing "/" and
// "/v1/updates/{{target}}/{{arch}}/{{current_version}}".
std::string endpoint_template(std::string_view server_url);
// The template filled in and parsed; the error is the URL parser's text.
std::expected<std::string, std::string> endpoint_url(std::string_view templ,
                                                     const UpdaterConfig& config);

// Numeric "MAJOR.MINOR.PATCH" (a pre-release or build suffix after "-" or "+" is ignored).
std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view text);

// The server's reply to a check: nothing for 204 or for a version that is not newer; an error
// for any other status, bad JSON, a missing field, a download on another host or a path with
// "..".
std::expected<std::optional<Release>, std::string> read_check_reply(long status,
                                                                    std::string_view body,
                                                                    std::string_view endpoint,
                                                                    const UpdaterConfig& config);

// A check's reply is a small record; anything larger is not one.
inline constexpr std::uint64_t kMaxCheckReplyBytes = 64 * 1024;

struct HttpReply {
    long status = 0;
    std::string body;
};
// One GET; redirects are not followed (a 3xx comes back as it is), a body over `max_bytes` is an
// error, and so is a transfer that has not ended by `deadline`.
std::expected<HttpReply, std::string> http_get(const std::string& url, std::uint64_t max_bytes,
                                               std::chrono::milliseconds deadline);

// Checks the package against the key and its trusted comment against the offered version,
// unpacks it next to `config.install_dir` and swaps it in. On any failure the installed files
// are as they were and nothing is left beside them.
std::expected<void, std::string> install_package(std::span<const std::uint8_t> package,
                                                 std::string_view signature,
                                                 std::string_view offered_version,
                                                 const UpdaterConfig& config);

// The update the last check found; taken out by an installation.
class Pending {
public:
    void set(std::optional<Release> release);
    std::optional<Release> take();

private:
    std::mutex mutex_;
    std::optional<Release> release_;
};

} // namespace kt_desktop::updater
