#pragma once
// The host session engine as the shell sees it: start a session on its "kt-host-session"
// thread, steer it through the handle (one method per command), read its events, stop it with a
// time limit. Handle methods may be called from any thread.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_session/host/config.hpp"
#include "kt_session/host/events.hpp"
#include "kt_session/host/services.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kt_session::host {

struct HostCommand;

// Written by the worker at the end of each 30 s statistics window; read without a lock.
struct LoopReport {
    std::atomic<std::uint64_t> p99_us{0};
    std::atomic<std::uint64_t> max_us{0};
    std::atomic<std::uint64_t> messages{0};
};

// The small record the shell and the engine share besides the channels.
struct HostSharedState {
    std::mutex input_stats_mutex;
    std::unordered_map<std::uint32_t, host_event::InputStats> input_stats;
    LoopReport loop;
    std::array<std::atomic<std::uint64_t>, 6> input_counters{};
    // Written by the input thread, read by the encode threads' fan-out.
    InputMarkStore input_marks;
};

class HostHandle {
public:
    static constexpr Duration kReplyLimit = std::chrono::seconds(10);
    static constexpr Duration kStopLimit = std::chrono::seconds(3);

    HostHandle(kt_core::Sender<HostCommand> commands, kt_core::Receiver<HostEvent> events,
               std::shared_ptr<HostSharedState> shared, kt_core::JoinHandle thread);
    HostHandle(HostHandle&&) noexcept;
    HostHandle& operator=(HostHandle&&) = delete;
    HostHandle(const HostHandle&) = delete;
    HostHandle& operator=(const HostHandle&) = delete;
    // As stop(), then the command sender, the event receiver and the shared state go.
    ~HostHandle();

    // The new guest's id and the SDP offer to pass to it; "session stopped", "timeout" or the
    // worker's error text otherwise. `account` is the user id the signalling server
    // authenticated for the guest (empty when none): what the guest sent stays its own across a
    // restart of its program.
    std::expected<std::pair<std::uint32_t, std::string>, std::string>
    add_guest(std::string account = {});
    // A new SDP offer for a guest whose link broke; "unknown guest" for an id not in the session.
    std::expected<std::string, std::string> rejoin_guest(std::uint32_t guest);

    void accept_answer(std::uint32_t guest, std::string sdp);
    void remove_guest(std::uint32_t guest);
    void grant_control(std::uint32_t guest);
    void deny_control(std::uint32_t guest);
    void revoke_control();
    void set_control_policy(std::uint8_t policy);
    void set_host_override(std::uint8_t mode);
    void set_permissions(std::uint32_t guest, std::uint32_t rights);
    void set_quality(std::uint8_t quality);
    void select_display(std::uint32_t display);
    void set_guest_cursors(bool on);
    void set_daw_only(bool on);
    void set_guest_sound(bool on);
    // A copy of `bytes` on `lane` to the target guest, or to every guest without one.
    void send_lane(std::vector<std::uint8_t> bytes, std::optional<std::uint32_t> target,
                   kt_transport::Lane lane);
    // Ends the session and waits for its thread up to 3 s; later calls do nothing.
    void stop();

    // The shell's event pump blocks on it; it disconnects after the engine's last event.
    const kt_core::Receiver<HostEvent>& events() const { return events_; }
    const std::shared_ptr<HostSharedState>& shared() const { return shared_; }

private:
    void send(HostCommand command);

    kt_core::Sender<HostCommand> commands_;
    kt_core::Receiver<HostEvent> events_;
    std::shared_ptr<HostSharedState> shared_;
    std::optional<kt_core::JoinHandle> thread_;
};

std::expected<HostHandle, std::string> start_host_session(HostConfig config, HostServices services);

// Joins within `limit`, polling every 5 ms; otherwise logs "{} thread still running after {}:
// not awaited" and lets the thread run on, detached. True when it was joined.
bool join_with_timeout(kt_core::JoinHandle thread, Duration limit, std::string_view name);

} // namespace kt_session::host
