#pragma once
// The JSON messages of the signalling WebSocket: one internally tagged object per text message,
// the tag under "type", every field required. Client messages are written in a fixed compact
// form; server messages are read strictly, and a refusal names the first problem met.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kt_desktop::signal {

// The server's number for a guest; the host passes it back unchanged.
using GuestId = std::uint64_t;

namespace client {
struct Host {
    std::string code;
    bool operator==(const Host&) const = default;
};
struct Join {
    std::string code;
    bool operator==(const Join&) const = default;
};
struct Rejoin {
    std::string code;
    bool operator==(const Rejoin&) const = default;
};
struct Offer {
    GuestId guest = 0;
    std::string sdp;
    bool operator==(const Offer&) const = default;
};
struct Reject {
    GuestId guest = 0;
    std::string reason;
    bool operator==(const Reject&) const = default;
};
struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
};
struct Leave {
    bool operator==(const Leave&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
} // namespace client

using ClientMsg = std::variant<client::Host, client::Join, client::Rejoin, client::Offer,
                               client::Reject, client::Answer, client::Leave, client::Ping>;

namespace server {
struct Hosting {
    std::string code;
    bool operator==(const Hosting&) const = default;
};
struct JoinRequest {
    GuestId guest = 0;
    std::string name;
    std::string user_id;
    bool operator==(const JoinRequest&) const = default;
};
struct RejoinRequest {
    GuestId guest = 0;
    std::string name;
    std::string user_id;
    bool operator==(const RejoinRequest&) const = default;
};
struct Waiting {
    std::string host_name;
    bool operator==(const Waiting&) const = default;
};
struct Offer {
    std::string sdp;
    bool operator==(const Offer&) const = default;
};
struct Answer {
    GuestId guest = 0;
    std::string sdp;
    bool operator==(const Answer&) const = default;
};
struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
};
struct GuestGone {
    GuestId guest = 0;
    bool operator==(const GuestGone&) const = default;
};
struct SessionEnded {
    bool operator==(const SessionEnded&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct ServerError {
    std::string code;
    std::string message;
    bool operator==(const ServerError&) const = default;
};
} // namespace server

using ServerMsg =
    std::variant<server::Hosting, server::JoinRequest, server::RejoinRequest, server::Waiting,
                 server::Offer, server::Answer, server::Rejected, server::GuestGone,
                 server::SessionEnded, server::Pong, server::ServerError>;

struct DecodeError {
    // The decoder's full text, quoting the offending value.
    std::string message;
    // The text for logs: a quoted string value is replaced by its kind and length, since a
    // received value can be a whole SDP with its ICE password, megabytes long.
    std::string display() const;
};

// The compact JSON text of a message; it cannot fail.
std::string encode(const ClientMsg& msg);

// One received text message. Also accepts the array form: the tag, then the fields by position.
std::expected<ServerMsg, DecodeError> decode(std::string_view text);

} // namespace kt_desktop::signal
