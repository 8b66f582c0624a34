#pragma once
// The opening handshake of RFC 6455 as a client speaks it, without I/O: the request with only
// the headers the protocol requires, and the check of the server's answer.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kt_desktop::signal {

// A server's answer head is a status line and a few headers; more than this is not one.
inline constexpr std::size_t kMaxAnswerHeadBytes = 16 * 1024;

// A fresh random Sec-WebSocket-Key: 16 bytes in base64.
std::string new_websocket_key();

std::string handshake_request(std::string_view authority, std::string_view target,
                              std::string_view key);

// The length of the answer's head up to and including its blank line, or 0 while incomplete.
std::size_t answer_head_size(std::string_view received);

// Checks a whole answer head (up to its blank line) against the key sent. The error is the
// description that follows "Signalisation injoignable : ".
std::expected<void, std::string> check_handshake_answer(std::string_view head,
                                                        std::string_view key);

} // namespace kt_desktop::signal
