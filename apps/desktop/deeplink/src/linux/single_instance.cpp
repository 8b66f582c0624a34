#include "kt_desktop/deeplink/single_instance.hpp"

#include "kt_core/log.hpp"
#include "kt_desktop/unicode_text.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kt_desktop::deeplink {

namespace {

constexpr std::string_view kTarget = "kt_desktop::deeplink";
constexpr std::string_view kAccepted = "ok";
// How long either side waits for the other: a second start must not hang on a stuck first
// instance, and a silent peer must not hold the listener.
constexpr int kPeerTimeoutMs = 3000;

std::string errno_text(int error) {
    return std::strerror(error);
}

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return std::unexpected(fmt::format("{}: path too long for a socket", text));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void set_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == geteuid();
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes its side; nothing on a timeout, an error, or more
// than `limit` bytes.
std::optional<std::string> receive_all(int fd, std::size_t limit) {
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            return out;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            return std::nullopt;
        }
    }
}

// A socket file we may connect to or replace: ours, and a socket.
std::expected<bool, std::string> check_existing(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        return std::unexpected(fmt::format("{}: {}", path.native(), errno_text(errno)));
    }
    if (st.st_uid != geteuid()) {
        return std::unexpected(fmt::format("{}: belongs to another user", path.native()));
    }
    if (!S_ISSOCK(st.st_mode)) {
        return std::unexpected(fmt::format("{}: not a socket", path.native()));
    }
    return true;
}

enum class Handover { accepted, nobody_listening };

std::expected<Handover, std::string> hand_over(const std::filesystem::path& path,
                                               const sockaddr_un& address,
                                               std::span<const std::string> arguments) {
    kt_core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(fmt::format("socket: {}", errno_text(errno)));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) {
            return Handover::nobody_listening;
        }
        return std::unexpected(fmt::format("{}: {}", path.native(), errno_text(errno)));
    }
    if (!same_user(fd.get())) {
        return std::unexpected(
            fmt::format("{}: the program listening there runs as another user", path.native()));
    }
    set_timeout(fd.get(), kPeerTimeoutMs);
    if (!send_all(fd.get(), encode_arguments(arguments)) || ::shutdown(fd.get(), SHUT_WR) != 0) {
        return std::unexpected(fmt::format("{}: sending failed", path.native()));
    }
    const auto reply = receive_all(fd.get(), 64);
    if (!reply || *reply != kAccepted) {
        return std::unexpected(
            fmt::format("{}: the running program did not take the arguments", path.native()));
    }
    return Handover::accepted;
}

std::expected<std::optional<FirstInstance>, std::string>
bind_first(const std::filesystem::path& path, const sockaddr_un& address) {
    kt_core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(fmt::format("socket: {}", errno_text(errno)));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EADDRINUSE) {
            return std::optional<FirstInstance>{}; // another start was quicker
        }
        return std::unexpected(fmt::format("{}: {}", path.native(), errno_text(errno)));
    }
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) {
        const std::string reason = errno_text(errno);
        (void)::unlink(path.c_str());
        return std::unexpected(fmt::format("{}: {}", path.native(), reason));
    }
    return std::optional<FirstInstance>{FirstInstance{std::move(fd)}};
}

void serve_one(int listen_fd, const std::function<void(std::vector<std::string>)>& on_arguments) {
    kt_core::UniqueFd peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) {
        return;
    }
    if (!same_user(peer.get())) {
        KT_LOG_WARN(kTarget, "second start refused: the peer runs as another user");
        return;
    }
    set_timeout(peer.get(), kPeerTimeoutMs);
    const auto bytes = receive_all(peer.get(), kMaxMessageBytes);
    if (!bytes) {
        KT_LOG_WARN(kTarget, "second start refused: its message was cut short or too long");
        return;
    }
    auto arguments = decode_arguments(*bytes);
    if (!arguments) {
        KT_LOG_WARN(kTarget, "second start refused: {}", arguments.error());
        return;
    }
    on_arguments(std::move(*arguments));
    (void)send_all(peer.get(), kAccepted);
}

} // namespace

std::string encode_arguments(std::span<const std::string> arguments) {
    std::string out;
    for (const auto& argument : arguments) {
        out.append(argument);
        out.push_back('\0');
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> decode_arguments(std::string_view bytes) {
    if (bytes.empty()) {
        return std::unexpected(std::string("no arguments"));
    }
    if (bytes.size() > kMaxMessageBytes) {
        return std::unexpected(std::string("message too long"));
    }
    if (bytes.back() != '\0') {
        return std::unexpected(std::string("message not terminated"));
    }
    std::vector<std::string> out;
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        const std::string_view argument = bytes.substr(0, end);
        if (out.size() == kMaxArguments) {
            return std::unexpected(fmt::format("more than {} arguments", kMaxArguments));
        }
        if (argument.size() > kMaxArgumentBytes) {
            return std::unexpected(fmt::format("argument longer than {} bytes", kMaxArgumentBytes));
        }
        if (!is_valid_utf8(argument)) {
            return std::unexpected(std::string("argument is not UTF-8"));
        }
        out.emplace_back(argument);
        bytes.remove_prefix(end + 1);
    }
    return out;
}

std::expected<std::filesystem::path, std::string>
instance_socket_path(std::string_view identifier) {
    const std::string name = fmt::format("{}.sock", identifier);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        return std::filesystem::path(runtime) / name;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir = std::filesystem::path(tmp && *tmp == '/' ? tmp : "/tmp") /
                                      fmt::format("kestrune-{}", geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("{}: {}", dir.native(), errno_text(errno)));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0) {
        return std::unexpected(fmt::format("{}: not a private folder of this user", dir.native()));
    }
    return dir / name;
}

std::expected<Claim, std::string> claim_instance(const std::filesystem::path& path,
                                                 std::span<const std::string> arguments) {
    auto address = address_of(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    // Each round either ends or saw a race with another start or a stale file it removed.
    for (int round = 0; round < 5; ++round) {
        auto exists = check_existing(path);
        if (!exists) {
            return std::unexpected(exists.error());
        }
        if (*exists) {
            auto handed = hand_over(path, *address, arguments);
            if (!handed) {
                return std::unexpected(handed.error());
            }
            if (*handed == Handover::accepted) {
                return HandedOver{};
            }
            // Left by an instance that ended without removing it.
            KT_LOG_INFO(kTarget, "taking over the stale socket {}", path.native());
            (void)::unlink(path.c_str());
        }
        auto bound = bind_first(path, *address);
        if (!bound) {
            return std::unexpected(bound.error());
        }
        if (*bound) {
            return std::move(**bound);
        }
    }
    return std::unexpected(fmt::format("{}: another start keeps racing for it", path.native()));
}

InstanceListener::InstanceListener(std::filesystem::path path, FirstInstance first,
                                   std::function<void(std::vector<std::string>)> on_arguments)
    : path_(std::move(path)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    auto thread =
        kt_core::spawn("single-instance", [listen = std::move(first.socket), wake = wake_.get(),
                                           on_arguments = std::move(on_arguments)] {
            pollfd fds[2] = {{listen.get(), POLLIN, 0}, {wake, POLLIN, 0}};
            while (true) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return;
                }
                if (fds[1].revents != 0) {
                    return;
                }
                if (fds[0].revents != 0) {
                    serve_one(listen.get(), on_arguments);
                }
            }
        });
    if (!thread) {
        KT_LOG_ERROR(kTarget, "single-instance listener: {}", thread.error().display());
        return;
    }
    thread_ = std::move(*thread);
}

InstanceListener::~InstanceListener() {
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) {
        (void)thread_.join();
    }
    if (check_existing(path_).value_or(false)) {
        (void)::unlink(path_.c_str());
    }
}

} // namespace kt_desktop::deeplink
