#pragma once
// The records of the account server's replies, read strictly: exact keys, no duplicates, no
// coercion between kinds, unknown keys skipped, nothing but blanks after the record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::api {

struct Me {
    std::string id;
    std::string email;
    std::string display_name;

    friend bool operator==(const Me&, const Me&) = default;
};

struct AuthResponse {
    std::string access_token;
    std::uint64_t expires_in = 0;
    std::string refresh_token;
    Me user;
};

struct TurnServer {
    std::string server;
    std::string username;
    std::string credential;
    std::uint64_t ttl = 0;
    std::vector<std::string> urls;
};

struct IceServers {
    std::vector<std::string> stun;
    std::optional<TurnServer> turn;
};

struct CreateSessionResponse {
    std::string code;
};

struct ApiError {
    std::string code;
    std::string message;
};

// Reads one record from a reply body; the error is the reader's description of the first fault.
template <typename T>
std::expected<T, std::string> decode_record(std::string_view text);

extern template std::expected<Me, std::string> decode_record<Me>(std::string_view);
extern template std::expected<AuthResponse, std::string>
    decode_record<AuthResponse>(std::string_view);
extern template std::expected<IceServers, std::string> decode_record<IceServers>(std::string_view);
extern template std::expected<CreateSessionResponse, std::string>
    decode_record<CreateSessionResponse>(std::string_view);
extern template std::expected<ApiError, std::string> decode_record<ApiError>(std::string_view);

// The account view that a signing-in or account-reading command resolves with:
// {"id","email","displayName"} in this order.
std::string account_view_json(const Me& me);

} // namespace kt_desktop::api
