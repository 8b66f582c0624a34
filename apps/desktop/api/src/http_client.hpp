#pragma once
// One shared HTTP client on libcurl: connection reuse across requests, a total time-out per
// request, a default User-Agent, peer verification against the system's trust store, and only
// the http and https schemes. It never prints a request: no verbose mode, no logging.

#include "kt_desktop/api/api.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::api {

struct HttpRequest {
    Method method = Method::get;
    std::string url;
    std::optional<std::string> bearer; // the Authorization value's token
    std::optional<std::string> json_body;
};

// The failure of a request before its reply head arrived, described without the URL.
struct TransportFailure {
    std::string description;
};

class HttpClient {
public:
    static std::expected<std::unique_ptr<HttpClient>, std::string>
    create(std::string user_agent, std::chrono::milliseconds timeout);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::expected<Reply, TransportFailure> perform(const HttpRequest& request) const;

    struct Shared;

private:
    HttpClient() = default;
    std::unique_ptr<Shared> shared_;
    std::string user_agent_;
    std::chrono::milliseconds timeout_{};
};

// Bodies beyond this are not read: no reply of the account server comes near it.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;

} // namespace kt_desktop::api
