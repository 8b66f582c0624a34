// The shell's side of a host session: the handle's commands, the two request/response calls
// with their 10 s limit, and the stop with its 3 s join limit.

#include "command.hpp"
#include "kt_core/log.hpp"
#include "kt_core/text.hpp"
#include "kt_session/host/session.hpp"

#include <thread>

namespace kt_session::host {

void host_worker_loop(HostConfig config, HostServices services,
                      kt_core::Receiver<HostCommand> commands, kt_core::Sender<HostEvent> events,
                      std::shared_ptr<HostSharedState> shared);

namespace hc = host_command;

GuestRights GuestRights::from_u32(std::uint32_t packed) {
    return {(packed & 0xFFU) != 0, ((packed >> 8) & 0xFFU) != 0, ((packed >> 16) & 0xFFU) != 0,
            ((packed >> 24) & 0xFFU) != 0};
}

bool join_with_timeout(kt_core::JoinHandle thread, Duration limit, std::string_view name) {
    const Instant deadline = kt_core::Clock::now() + limit;
    for (;;) {
        if (thread.finished()) {
            (void)thread.join(); // a fault of the thread was reported when it happened
            return true;
        }
        if (kt_core::Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    KT_LOG_WARN("kt_session::host", "{} thread still running after {}: not awaited", name,
                kt_core::duration_text(limit));
    thread.detach();
    return false;
}

HostHandle::HostHandle(kt_core::Sender<HostCommand> commands, kt_core::Receiver<HostEvent> events,
                       std::shared_ptr<HostSharedState> shared, kt_core::JoinHandle thread)
    : commands_(std::move(commands)), events_(std::move(events)), shared_(std::move(shared)),
      thread_(std::move(thread)) {}

HostHandle::HostHandle(HostHandle&& other) noexcept
    : commands_(std::move(other.commands_)), events_(std::move(other.events_)),
      shared_(std::move(other.shared_)), thread_(std::move(other.thread_)) {
    other.thread_.reset();
}

HostHandle::~HostHandle() {
    stop();
    commands_.reset();
    events_.reset();
    shared_.reset();
}

void HostHandle::send(HostCommand command) {
    (void)commands_.send(std::move(command));
}

namespace {

template <typename Reply>
std::expected<typename Reply::value_type, std::string>
await_reply(const kt_core::Receiver<Reply>& rx) {
    auto reply = rx.recv_timeout(HostHandle::kReplyLimit);
    if (!reply) {
        return std::unexpected(std::string("timeout"));
    }
    return std::move(*reply);
}

} // namespace

std::expected<std::pair<std::uint32_t, std::string>, std::string>
HostHandle::add_guest(std::string account) {
    auto [tx, rx] = kt_core::Channel<hc::AddGuestReply>::bounded(1);
    if (!commands_.send(HostCommand{hc::AddGuest{std::move(tx), std::move(account)}})) {
        return std::unexpected(std::string("session stopped"));
    }
    auto reply = await_reply(rx);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return std::move(*reply);
}

std::expected<std::string, std::string> HostHandle::rejoin_guest(std::uint32_t guest) {
    auto [tx, rx] = kt_core::Channel<hc::RejoinReply>::bounded(1);
    if (!commands_.send(HostCommand{hc::Rejoin{std::move(tx), guest}})) {
        return std::unexpected(std::string("session stopped"));
    }
    auto reply = await_reply(rx);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return std::move(*reply);
}

// clang-format off
void HostHandle::accept_answer(std::uint32_t guest, std::string sdp) { send({hc::AcceptAnswer{std::move(sdp), guest}}); }
void HostHandle::remove_guest(std::uint32_t guest) { send({hc::RemoveGuest{guest}}); }
void HostHandle::grant_control(std::uint32_t guest) { send({hc::GrantControl{guest}}); }
void HostHandle::deny_control(std::uint32_t guest) { send({hc::DenyControl{guest}}); }
void HostHandle::revoke_control() { send({hc::RevokeControl{}}); }
void HostHandle::set_control_policy(std::uint8_t policy) { send({hc::SetControlPolicy{policy}}); }
void HostHandle::set_host_override(std::uint8_t mode) { send({hc::SetHostOverride{mode}}); }
void HostHandle::set_permissions(std::uint32_t guest, std::uint32_t rights) { send({hc::SetPermissions{guest, rights}}); }
void HostHandle::set_quality(std::uint8_t quality) { send({hc::SetQuality{quality}}); }
void HostHandle::select_display(std::uint32_t display) { send({hc::SelectDisplay{display}}); }
void HostHandle::set_guest_cursors(bool on) { send({hc::SetGuestCursors{on}}); }
void HostHandle::set_daw_only(bool on) { send({hc::SetDawOnly{on}}); }
void HostHandle::set_guest_sound(bool on) { send({hc::SetGuestSound{on}}); }
// clang-format on

void HostHandle::send_lane(std::vector<std::uint8_t> bytes, std::optional<std::uint32_t> target,
                           kt_transport::Lane lane) {
    send({hc::SendLane{std::move(bytes), target, lane}});
}

void HostHandle::stop() {
    send({hc::Stop{}});
    if (!thread_) {
        return;
    }
    auto thread = std::move(*thread_);
    thread_.reset();
    (void)join_with_timeout(std::move(thread), kStopLimit, "host session");
}

std::expected<HostHandle, std::string> start_host_session(HostConfig config,
                                                          HostServices services) {
    auto [command_tx, command_rx] = kt_core::Channel<HostCommand>::unbounded();
    auto [event_tx, event_rx] = kt_core::Channel<HostEvent>::unbounded();
    auto shared = std::make_shared<HostSharedState>();
    auto thread = kt_core::spawn(
        "kt-host-session",
        [config = std::move(config), services = std::move(services),
         commands = std::move(command_rx), events = std::move(event_tx), shared]() mutable {
            host_worker_loop(std::move(config), std::move(services), std::move(commands),
                             std::move(events), std::move(shared));
        });
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    return HostHandle(std::move(command_tx), std::move(event_rx), std::move(shared),
                      std::move(*thread));
}

} // namespace kt_session::host
