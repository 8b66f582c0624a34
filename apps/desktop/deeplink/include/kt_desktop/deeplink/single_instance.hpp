#pragma once
// One running program per user: the first start listens on a Unix socket of its own, mode 0600,
// in the user's runtime folder; a later start hands its command line over that socket and ends.
// A socket file left by a crashed instance is taken over; one owned by another user, or a peer
// of another user, is never trusted. The listener's thread only reads and checks; what the
// arguments do is the caller's handler.

#include "kt_core/thread.hpp"
#include "kt_core/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt_desktop::deeplink {

// Bounds on a handed-over command line: a peer on the socket is outside input.
inline constexpr std::size_t kMaxArguments = 64;
inline constexpr std::size_t kMaxArgumentBytes = 4096;
inline constexpr std::size_t kMaxMessageBytes = 65536;

// The arguments as NUL-terminated strings, one after the other.
std::string encode_arguments(std::span<const std::string> arguments);
// Refuses an empty, oversized or unterminated message and arguments that are not UTF-8.
std::expected<std::vector<std::string>, std::string> decode_arguments(std::string_view bytes);

// "$XDG_RUNTIME_DIR/<identifier>.sock"; without that variable, a folder of our own under the
// temporary folder ("kestrune-<uid>", mode 0700).
std::expected<std::filesystem::path, std::string> instance_socket_path(std::string_view identifier);

// This process is the first: it holds the bound, listening socket.
struct FirstInstance {
    kt_core::UniqueFd socket;
};
// The running instance took the arguments; this process ends with status 0.
struct HandedOver {};
using Claim = std::variant<FirstInstance, HandedOver>;

// Hands `arguments` to the instance listening at `path`, or becomes the first instance. The
// error text says why neither could be done (another user's socket, a path that is no socket).
std::expected<Claim, std::string> claim_instance(const std::filesystem::path& path,
                                                 std::span<const std::string> arguments);

// Serves second starts on the first instance's socket until destroyed; `on_arguments` runs on
// the listener's thread with each accepted, checked command line. The socket file is removed
// when the listener goes.
class InstanceListener {
public:
    InstanceListener(std::filesystem::path path, FirstInstance first,
                     std::function<void(std::vector<std::string>)> on_arguments);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

private:
    std::filesystem::path path_;
    kt_core::UniqueFd wake_;
    kt_core::JoinHandle thread_;
};

} // namespace kt_desktop::deeplink
