#include "support/devserver.hpp"

#include "kt_json/reader.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kt_test {

std::string source_dir() {
    if (const char* dir = std::getenv("KT_SOURCE_DIR")) {
        return dir;
    }
    return std::filesystem::current_path().string() + "/../../../..";
}

pid_t spawn(std::vector<std::string> args, int stdin_fd, int stdout_fd) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    }
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DevServer::DevServer(std::vector<std::string> extra_args) {
    int fds[2];
    int in[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    std::vector<std::string> args{"node", source_dir() + "/tools/devserver/server.js", "--port",
                                  "0", "--test-hooks"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The server stops when its input pipe closes, even if the test process dies first.
    pid_ = spawn(std::move(args), in[0], fds[1]);
    close(fds[1]);
    close(in[0]);
    in_fd_ = in[1];
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    out_fd_ = fds[0];

    // The first line names the address; wait for it at most ten seconds.
    const std::string marker = "devserver listening on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string first;
    while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[512];
        const ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        first.append(buf, static_cast<std::size_t>(n));
    }
    output_ = first;
    if (auto at = first.find(marker); at != std::string::npos) {
        const auto end = first.find('\n', at);
        if (end != std::string::npos) {
            base_url_ = first.substr(at + marker.size(), end - at - marker.size());
        }
    }
    drain_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            std::lock_guard lock(mutex_);
            output_.append(buf, static_cast<std::size_t>(n));
        }
    });
    kt_desktop::api::ApiOptions options;
    options.store = std::make_shared<kt_desktop::api::MemoryCredentialStore>();
    hooks_ = std::move(*kt_desktop::api::Api::create(base_url_, options));
}

DevServer::~DevServer() {
    stop();
}

void DevServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait_exit(pid_);
        pid_ = -1;
    }
    if (drain_.joinable()) {
        drain_.join();
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

std::string DevServer::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

bool DevServer::wait_output(std::string_view text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

kt_desktop::api::Reply DevServer::hook(kt_desktop::api::Method method, std::string_view path,
                                       std::string body) {
    auto reply = hooks_->request(method, path,
                                 body.empty() ? std::nullopt : std::optional<std::string>(body));
    if (!reply || reply->status >= 300) {
        throw std::runtime_error("devserver hook failed: " + std::string(path));
    }
    return *reply;
}

void DevServer::fault(const std::string& json) {
    hook(kt_desktop::api::Method::post, "/test/fault", json);
}
void DevServer::clear() {
    hook(kt_desktop::api::Method::post, "/test/clear");
}
void DevServer::expire_access_tokens() {
    hook(kt_desktop::api::Method::post, "/test/expire-access");
}

kt_json::Value DevServer::request_log() {
    const auto reply = hook(kt_desktop::api::Method::get, "/test/requests");
    auto value = kt_json::parse(reply.body);
    return value ? *value : kt_json::Value();
}

std::vector<std::string> DevServer::requests() {
    auto value = std::optional<kt_json::Value>(request_log());
    std::vector<std::string> out;
    if (!value || !value->as_array()) {
        return out;
    }
    for (const auto& r : *value->as_array()) {
        const auto* method = r.find("method");
        const auto* path = r.find("path");
        if (method && path && method->as_string() && path->as_string()) {
            out.push_back(*method->as_string() + " " + *path->as_string());
        }
    }
    return out;
}

std::string DevServer::reset_token() {
    const auto reply = hook(kt_desktop::api::Method::get, "/test/reset-token");
    auto value = kt_json::parse(reply.body);
    if (!value) {
        return {};
    }
    const auto* token = value->find("token");
    return token && token->as_string() ? *token->as_string() : std::string();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kt-api-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int free_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        const bool udp_free = bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const int port = ntohs(addr.sin_port);
        close(udp);
        close(tcp);
        if (udp_free) {
            return port;
        }
    }
    return 0;
}

} // namespace kt_test
