/*
 * Plain message structs carry the shell's requests to the host worker as one closed variant, which
 * handle_command visits by type. AddGuest and Rejoin bring the sender on which their result or
 * error text returns; the others carry no way to answer. The structs own their strings and bytes,
 * so the caller keeps no buffer alive while a command waits. A new command needs its struct, its
 * place in the variant and its dispatch branch together.
 */
#pragma once
// The commands a HostHandle sends to the worker; the variant index is the command's tag.

#include "kt_session/host/session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kt_session::host {

namespace host_command {
using AddGuestReply = std::expected<std::pair<std::uint32_t, std::string>, std::string>;
using RejoinReply = std::expected<std::string, std::string>;
// clang-format off
struct AddGuest { kt_core::Sender<AddGuestReply> reply; std::string account; };
struct Rejoin { kt_core::Sender<RejoinReply> reply; std::uint32_t guest = 0; };
struct AcceptAnswer { std::string sdp; std::uint32_t guest = 0; };
struct RemoveGuest { std::uint32_t guest = 0; };
struct GrantControl { std::uint32_t guest = 0; };
struct DenyControl { std::uint32_t guest = 0; };
struct RevokeControl {};
struct SetControlPolicy { std::uint8_t policy = 0; };
struct SetHostOverride { std::uint8_t mode = 2; };
struct SetPermissions { std::uint32_t guest = 0; std::uint32_t rights = 0; };
struct SetQuality { std::uint8_t quality = 0; };
struct SelectDisplay { std::uint32_t display = 0; };
struct SetGuestCursors { bool on = false; };
struct SetDawOnly { bool on = false; };
struct SetGuestSound { bool on = false; };
// Without a target the bytes go to every guest, on the ctrl lane unless another is named.
struct SendLane { std::vector<std::uint8_t> bytes; std::optional<std::uint32_t> target;
    kt_transport::Lane lane = kt_transport::Lane::Ctrl; };
struct Stop {};
// clang-format on
} // namespace host_command

using HostCommandVariant =
    std::variant<host_command::AddGuest, host_command::Rejoin, host_command::AcceptAnswer,
                 host_command::RemoveGuest, host_command::GrantControl, host_command::DenyControl,
                 host_command::RevokeControl, host_command::SetControlPolicy,
                 host_command::SetHostOverride, host_command::SetPermissions,
                 host_command::SetQuality, host_command::SelectDisplay,
                 host_command::SetGuestCursors, host_command::SetDawOnly,
                 host_command::SetGuestSound, host_command::SendLane, host_command::Stop>;

// The count catches an added or removed command but not a reordering, which shifts the tags as
// well.
static_assert(std::variant_size_v<HostCommandVariant> == 17);

struct HostCommand {
    HostCommandVariant value;
};

} // namespace kt_session::host
