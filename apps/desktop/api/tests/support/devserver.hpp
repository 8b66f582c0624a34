#pragma once
// Starts tools/devserver on a free loopback port for one test and stops it afterwards. Its
// standard output is drained on a thread (a full pipe would block the server) and kept, so a
// test can check what the fixture logged.

#include "kt_desktop/api/api.hpp"
#include "kt_json/value.hpp"
#include "kt_test_support/child.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kt_test {

class DevServer {
public:
    explicit DevServer(std::vector<std::string> extra_args = {});
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    bool started() const { return !base_url_.empty(); }
    bool running() const { return server_.has_value(); }
    const std::string& base_url() const { return base_url_; }
    std::string output() const;
    // Waits for a text in the output (at most two minutes, against a hang).
    bool wait_output(std::string_view text) const;
    void stop();

    // Test hooks (the server runs with --test-hooks).
    void fault(const std::string& json);
    void clear();
    void expire_access_tokens();
    // Cuts the signalling connections of a role ("host", "guest"; empty: all) as a lost
    // network would, and turns new ones away while `refuse` holds.
    void drop_signal(std::string_view role);
    void refuse_signal(bool refuse);
    // "METHOD /path" of every request since the last clear(), in order.
    std::vector<std::string> requests();
    // The same as records: method, path, authorized, user_agent, content_type.
    kt_json::Value request_log();
    std::string reset_token();

private:
    kt_desktop::api::Reply hook(kt_desktop::api::Method method, std::string_view path,
                                std::string body = {});

    std::optional<kt_test_support::ChildProcess> server_;
    std::string base_url_;
    std::thread drain_;
    mutable std::mutex mutex_;
    std::string output_;
    std::unique_ptr<kt_desktop::api::Api> hooks_;
};

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The source tree (KT_SOURCE_DIR from CTest, else the working folder's guess).
std::string source_dir();
// A port that was free a moment ago on 127.0.0.1 for both UDP and TCP.
int free_port();

} // namespace kt_test
