#pragma once
// The account and session server's client: one `Api` for the life of the process, shared by the
// account commands, the bootstrap command, the network check and the session tasks. It owns the
// HTTP client, the base address, the token slot and the account slot, each behind its own short
// lock that is never held across a request. It logs nothing: tokens and passwords pass through.

#include "kt_desktop/api/credential_store.hpp"
#include "kt_desktop/api/records.hpp"
#include "kt_desktop/command/command_error.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::api {

using command::CommandError;

enum class Method { get, post };

// A reply whose head arrived. `body_error` tells why the body could not be read completely
// (cut off, too large, time-out); the status still counts.
struct Reply {
    long status = 0;
    std::string body;
    std::optional<std::string> body_error;
};

using Clock = std::chrono::steady_clock;

struct Tokens {
    std::string access_token;
    std::string refresh_token;
    Clock::time_point expiry;
};

struct ApiOptions {
    // The program's version for the User-Agent "Kestrune/{}"; empty means this build's version.
    std::string version;
    std::chrono::milliseconds timeout{15000};
    // Where the refresh token lives between runs; null means the system's store.
    std::shared_ptr<CredentialStore> store;
    // The monotonic clock of the token expiry; tests hand in their own.
    std::function<Clock::time_point()> now;
};

class HttpClient;

class Api {
public:
    // `Api::new`. Fails only when the HTTP client cannot be built ("http client: ...").
    static std::expected<std::unique_ptr<Api>, std::string> create(std::string_view base_url,
                                                                   ApiOptions options = {});
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // A base address of another origin ends the session held in memory: its tokens were issued
    // by the other server and are never sent to this one.
    void set_base_url(std::string_view base_url);
    // The current base address, as set (the legal pages hang off it).
    std::string base_url() const;
    std::string url(std::string_view path) const;
    std::string signal_url(std::string_view path) const;

    // A request without authorisation: transport failures become "network".
    std::expected<Reply, CommandError> request(Method method, std::string_view path,
                                               std::optional<std::string> json_body = {},
                                               std::optional<std::string> bearer = {}) const;
    // With the bearer token, refreshed when due; one more attempt after a 401.
    std::expected<Reply, CommandError> authed_request(Method method, std::string_view path,
                                                      std::optional<std::string> json_body = {});

    // Session tokens.
    std::expected<std::string, CommandError> access_token();
    std::expected<void, CommandError> refresh(const std::string& refresh_token);
    void save_refresh_token(const AuthResponse& auth);
    void clear_refresh_token();
    // The signed-in account, none when there is nothing to restore, or "network".
    std::expected<std::optional<Me>, CommandError> restore_session();

    std::expected<IceServers, CommandError> ice_servers();
    std::expected<CreateSessionResponse, CommandError> create_session();
    // Whether the server answers with a status from 200 to 299; the body is not read.
    std::expected<bool, CommandError> health() const;

    std::optional<Tokens> tokens() const;
    std::optional<Me> account() const;
    void set_account(Me me);

private:
    struct RefreshFailure {
        CommandError error;
        bool refused = false; // the server answered the refresh with a 4xx status
    };

    Api() = default;
    std::expected<void, RefreshFailure> refresh_session(const std::string& refresh_token);
    Clock::time_point now() const { return now_(); }

    std::unique_ptr<HttpClient> http_;
    std::shared_ptr<CredentialStore> store_;
    std::function<Clock::time_point()> now_;

    mutable std::mutex base_mutex_;
    std::string base_url_;
    mutable std::mutex tokens_mutex_;
    std::optional<Tokens> tokens_;
    mutable std::mutex account_mutex_;
    std::optional<Me> account_;
};

// The origin of a base address, the part a token belongs to: the scheme and the host in lower
// case, with the port as given ("HTTPS://Api.X:8443/p" gives "https://api.x:8443").
std::string server_origin(std::string_view base_url);
// Whether requests may go to `base_url`: https anywhere, plain http only to this machine
// (localhost, 127.0.0.0/8, [::1]), where nobody on the path can read a token.
bool transport_allowed(std::string_view base_url);

// Reply readers.
template <typename T>
std::expected<T, CommandError> read_json(const Reply& reply);
std::expected<void, CommandError> expect_success(const Reply& reply);
// The "http" or server error of a reply outside 200 to 299.
CommandError error_of(const Reply& reply);
CommandError net_error(std::string_view description);
CommandError unauthorized_error();

// "500 Internal Server Error"; "599 <unknown status code>" without a registered phrase.
std::string status_text(long status);
// The base address without trailing '/' characters.
std::string trim_trailing_slashes(std::string_view address);
// The instant the access token of an `AuthResponse` stops being used: `expires_in` less 30
// seconds after `now`, never before it, saturating far in the future.
Clock::time_point token_expiry(Clock::time_point now, std::uint64_t expires_in);
// A compact JSON object of string members in the order given.
std::string
json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);

template <typename T>
std::expected<T, CommandError> read_json(const Reply& reply) {
    if (reply.status < 200 || reply.status > 299) {
        return std::unexpected(error_of(reply));
    }
    auto bad = [](std::string_view why) {
        return CommandError{"bad_response",
                            "Réponse invalide du serveur (" + std::string(why) + ")"};
    };
    if (reply.body_error) {
        return std::unexpected(bad(*reply.body_error));
    }
    auto record = decode_record<T>(reply.body);
    if (!record) {
        return std::unexpected(bad(record.error()));
    }
    return std::move(*record);
}

} // namespace kt_desktop::api
