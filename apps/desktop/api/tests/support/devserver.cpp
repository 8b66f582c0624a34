/*
 * Runs the Node development server as a child process for a test and steers it through its
 * "/test/..." routes. The constructor starts the server, learns its address from its output and
 * then leaves that output to a thread, which appends to a buffer shared under a mutex with the
 * readers. Control requests go through a separate Api client aimed at the same address, and a
 * failed one throws. Stopping must end the process first, because only the end of its output lets
 * the thread finish. Helpers for temporary folders and free ports complete the set.
 */
#include "support/devserver.hpp"

#include "kt_json/reader.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kt_test {

std::string source_dir() {
    if (const char* dir = std::getenv("KT_SOURCE_DIR")) {
        return dir;
    }
    return std::filesystem::current_path().string() + "/../../../..";
}

DevServer::DevServer(std::vector<std::string> extra_args) {
    kt_test_support::ChildOptions options;
    // Port 0 lets the system choose a free port, so tests can run side by side; the real address
    // is known only from the server's output.
    options.argv = {"node", source_dir() + "/tools/devserver/server.js", "--port", "0",
                    "--test-hooks"};
    options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
    // The server stops when its input pipe closes, even if the test process dies first; stdin
    // is piped for that alone.
    auto started = kt_test_support::ChildProcess::spawn(std::move(options));
    // After a failed start base_url_ is empty and hooks_ is null, so a test has to check started()
    // before it calls a hook.
    if (!started) {
        return;
    }
    server_.emplace(std::move(*started));

    // The server names its address as soon as it listens. The bound only ends a hang: under
    // busy loops on every core, node took more than ten seconds to load and listen.
    const std::string marker = "devserver listening on ";
    std::vector<std::string> seen;
    const auto listening = server_->read_until(
        [&](const std::string& line) { return line.find(marker) != std::string::npos; },
        std::chrono::seconds(120), &seen);
    // No lock is needed yet, as the thread that shares output_ starts further down. Keeping these
    // lines lets a test show why a start failed.
    for (const std::string& line : seen) {
        output_ += line + "\n";
    }
    if (listening) {
        base_url_ = listening->substr(listening->find(marker) + marker.size());
    }
    // Only this thread reads the server's output from now on; stop() touches the process, not
    // its output, until the thread is joined.
    drain_ = std::thread([this] {
        // Lines end only with the output: the bound is never what ends the loop.
        while (auto line = server_->read_line(std::chrono::hours(24))) {
            // The lock is taken only to append, not while waiting for a line, so output() does not
            // block on a quiet server.
            std::lock_guard lock(mutex_);
            output_ += *line + "\n";
        }
    });
    kt_desktop::api::ApiOptions api_options;
    api_options.store = std::make_shared<kt_desktop::api::MemoryCredentialStore>();
    hooks_ = std::move(*kt_desktop::api::Api::create(base_url_, api_options));
}

DevServer::~DevServer() {
    stop();
}

// May be called more than once: with server_ already empty it returns at once, as when the
// destructor follows an explicit stop. The thread reads through server_, so server_ is reset only
// after the join.
void DevServer::stop() {
    if (!server_) {
        return;
    }
    server_->signal(SIGTERM);
    if (!server_->wait(std::chrono::seconds(10))) {
        server_->signal(SIGKILL);
        server_->wait(std::chrono::seconds(5));
    }
    if (drain_.joinable()) {
        drain_.join();
    }
    server_.reset();
}

std::string DevServer::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

// Searches all output since the start, so a text logged before the call is found immediately.
bool DevServer::wait_output(std::string_view text) const {
    // A bound against a hang, as wide as the start's: a loaded machine delays the line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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
    // An empty body is sent as no body at all.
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
void DevServer::drop_signal(std::string_view role) {
    // The role is inserted without escaping, so it must be a plain word: "host" gives
    // {"role":"host"}.
    hook(kt_desktop::api::Method::post, "/test/signal/drop",
         role.empty() ? std::string("{}") : "{\"role\":\"" + std::string(role) + "\"}");
}
void DevServer::refuse_signal(bool refuse) {
    hook(kt_desktop::api::Method::post, "/test/signal/refuse",
         refuse ? R"({"refuse":true})" : R"({"refuse":false})");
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
    // Entries without a textual method and path are skipped; the others become strings such as
    // "GET /v1/me".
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
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer, and the
    // pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters in a destructor.
    std::filesystem::remove_all(path_, ec);
}

// Binding TCP to port 0 makes the system pick a port, and getsockname reads it back. UDP is then
// tried on the same number while the TCP socket still holds it. If UDP is taken, another port is
// tried, up to 20 times; 0 means that none was found.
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
