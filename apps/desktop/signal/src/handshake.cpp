/*
 * Builds the client's WebSocket upgrade request and judges the server's answer, working on text
 * alone. One key ties the steps together: it is generated, sent in the request, and passed again
 * to the check, which compares the server's accept value with the one derived from that key. In
 * between, the received bytes are measured until the blank line has come, since the check expects
 * a whole head. Failures come back as readable text, with a refusal by HTTP status worded apart
 * from a breach of the protocol.
 */
#include "handshake.hpp"

#include "kt_core/text.hpp"
#include "kt_desktop/signal/connection.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <optional>

namespace kt_desktop::signal {

namespace {

std::unexpected<std::string> protocol_error(std::string_view what) {
    return std::unexpected(fmt::format("WebSocket protocol error: {}", what));
}

// True when the comma-separated list holds `token`, compared without regard to case.
bool has_token(std::string_view list, std::string_view token) {
    // Only the list items are lowered, so `token` must be given in lower case. For "keep-alive,
    // Upgrade" and "upgrade", the first turn drops "keep-alive," and the second trims and lowers "
    // Upgrade" into a match.
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (kt_core::ascii_lower(kt_core::trim_white_space(list.substr(0, comma))) == token) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

std::string new_websocket_key() {
    std::array<unsigned char, 16> raw{};
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    // Base64 turns each started group of 3 bytes into 4 characters: 4 * ((16 + 2) / 3) = 24.
    // EVP_EncodeBlock writes a NUL after them, which lands on the string's own terminator.
    std::string out(4 * ((raw.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(),
                    static_cast<int>(raw.size()));
    return out;
}

std::string handshake_request(std::string_view authority, std::string_view target,
                              std::string_view key) {
    return fmt::format("GET {} HTTP/1.1\r\n"
                       "Host: {}\r\n"
                       "Upgrade: websocket\r\n"
                       "Connection: Upgrade\r\n"
                       "Sec-WebSocket-Key: {}\r\n"
                       "Sec-WebSocket-Version: 13\r\n"
                       "\r\n",
                       target, authority, key);
}

std::size_t answer_head_size(std::string_view received) {
    const auto end = received.find("\r\n\r\n");
    // A blank line found at 100 gives 104, so bytes from that offset on no longer belong to the
    // head.
    return end == std::string_view::npos ? 0 : end + 4;
}

std::expected<void, std::string> check_handshake_answer(std::string_view head,
                                                        std::string_view key) {
    auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 101 Switching Protocols"
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
        return protocol_error("malformed status line");
    }
    unsigned status = 0;
    // The code must fill characters 9 to 11 entirely, so "10x" is malformed; a thirteenth
    // character, if there is one, must be a space, which rules out "1011".
    const auto code = status_line.substr(9, 3);
    const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (ec != std::errc{} || end != code.data() + code.size() ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
        return protocol_error("malformed status line");
    }
    if (status != 101) {
        const auto reason = status_line.size() > 13 ? status_line.substr(13) : std::string_view{};
        return std::unexpected(fmt::format("HTTP error: {} {}", status, reason));
    }
    std::optional<std::string_view> upgrade;
    std::optional<std::string_view> connection;
    std::optional<std::string_view> accept;
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty() && !head.starts_with("\r\n")) {
        line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return protocol_error("malformed header line");
        }
        const std::string name = kt_core::ascii_lower(line.substr(0, colon));
        const std::string_view value = kt_core::trim_white_space(line.substr(colon + 1));
        if (name == "upgrade") {
            upgrade = value;
        } else if (name == "connection") {
            connection = value;
        } else if (name == "sec-websocket-accept") {
            accept = value;
        } else if (name == "sec-websocket-protocol") {
            // handshake_request offers neither sub-protocols nor extensions, so a server that
            // names one has chosen something it was not offered.
            return protocol_error("the server chose a sub-protocol");
        } else if (name == "sec-websocket-extensions") {
            return protocol_error("the server chose an extension");
        }
    }
    if (!upgrade || kt_core::ascii_lower(*upgrade) != "websocket") {
        return protocol_error("no Upgrade: websocket");
    }
    if (!connection || !has_token(*connection, "upgrade")) {
        return protocol_error("no Connection: Upgrade");
    }
    // Base64 is case-sensitive, so this value is compared as it stands, unlike the two above.
    if (!accept || *accept != websocket_accept(key)) {
        return protocol_error("wrong Sec-WebSocket-Accept");
    }
    return {};
}

} // namespace kt_desktop::signal
