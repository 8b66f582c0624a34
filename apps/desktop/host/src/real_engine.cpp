#include "kt_desktop/host/real_engine.hpp"

#include "kt_daw/window_hub.hpp"
#include "kt_input/hooks.hpp"
#include "kt_session/host/session.hpp"

namespace kt_desktop::host {
namespace {

namespace he = kt_session::host::host_event;
using kt_session::host::RtInputBatch;

// Input is served by the engine's own injection thread on top of these, and guests' files by
// the inbox.
class DesktopNeighbours final : public kt_session::host::HostNeighbours {
public:
    DesktopNeighbours() {
        auto [tx, rx] = kt_core::Channel<RtInputBatch>::unbounded();
        input_tx_ = std::move(tx);
        input_rx_ = std::move(rx);
        auto [otx, orx] = kt_core::Channel<kt_session::ArbiterEvents>::unbounded();
        outcome_tx_ = std::move(otx);
        outcome_rx_ = std::move(orx);
    }
    // The host user's own mouse and keyboard take control back from a guest; without XInput2
    // the hook thread has said so once, and the session runs without that.
    std::expected<void, std::string> start() override {
        auto hooks = kt_input::start_hook_thread();
        if (hooks) {
            hooks_.emplace(std::move(*hooks));
        } else if (!hooks.error().starts_with("low-level hooks unavailable")) {
            return std::unexpected(std::move(hooks.error()));
        }
        return {};
    }
    he::MidiPorts midi_ports() override { return {}; }
    bool send_guest_midi(std::uint32_t, std::uint64_t, std::span<const std::uint8_t>,
                         std::uint64_t) override {
        return false;
    }
    void repair_stuck_notes(std::uint32_t, const std::array<kt_proto::u128, 16>&, std::uint64_t,
                            std::uint16_t) override {}
    void observe_clock(std::uint32_t, std::uint64_t, std::uint64_t) override {}
    void release_midi(std::uint32_t) override {}
    void forget_midi(std::uint32_t) override {}
    void set_midi_timing(std::uint32_t, std::uint8_t) override {}
    std::optional<kt_session::host::MidiTimingFigures> midi_timing(std::uint32_t) override {
        return std::nullopt;
    }
    kt_core::Sender<RtInputBatch> input_sender() override { return input_tx_; }
    std::function<void()> input_wake() override {
        return [] {};
    }
    kt_session::ArbiterEvents apply_guest_input(std::uint32_t, const kt_proto::ControlMessage&,
                                                bool) override {
        return {};
    }
    kt_core::Receiver<kt_session::ArbiterEvents> control_outcomes() override { return outcome_rx_; }
    void release_held_input() override {}
    std::optional<kt_core::Instant> last_host_input() override {
        const auto idle = kt_input::host_idle_ms();
        if (!idle) {
            return std::nullopt;
        }
        return kt_core::Clock::now() - std::chrono::milliseconds(*idle);
    }
    bool daw_link_up() override { return false; }
    void daw_action(std::uint32_t, const kt_proto::cm::DawAction&) override {}
    std::optional<std::string> focus_window(std::uint64_t handle) override {
        if (auto raised = kt_daw::bring_daw_to_front(handle); !raised) {
            return std::move(raised.error());
        }
        return std::nullopt;
    }
    void file_message(std::uint32_t, const kt_proto::ControlMessage&, bool,
                      kt_session::host::GuestOutbox&) override {}
    void file_chunk(std::uint32_t, std::span<const std::uint8_t>,
                    kt_session::host::GuestOutbox&) override {}
    void close_guest_files(std::uint32_t) override {}
    void sound_message(std::uint32_t, const kt_proto::ControlMessage&,
                       kt_session::host::GuestOutbox&) override {}
    void update_guest_sound(kt_session::host::GuestOutbox&) override {}
    void stop() override { hooks_.reset(); }

private:
    std::optional<kt_input::HookThread> hooks_;
    kt_core::Sender<RtInputBatch> input_tx_;
    kt_core::Receiver<RtInputBatch> input_rx_;
    kt_core::Sender<kt_session::ArbiterEvents> outcome_tx_;
    kt_core::Receiver<kt_session::ArbiterEvents> outcome_rx_;
};

class RealHostEngine final : public HostEngine {
public:
    explicit RealHostEngine(kt_session::host::HostHandle handle) : handle_(std::move(handle)) {}

    std::expected<AddedGuest, std::string> add_guest() override {
        auto added = handle_.add_guest();
        if (!added) {
            return std::unexpected(std::move(added.error()));
        }
        return AddedGuest{added->first, std::move(added->second)};
    }
    std::expected<std::string, std::string> rejoin_guest(std::uint32_t pid) override {
        return handle_.rejoin_guest(pid);
    }
    void accept_answer(std::uint32_t pid, std::string sdp) override {
        handle_.accept_answer(pid, std::move(sdp));
    }
    void remove_guest(std::uint32_t pid) override { handle_.remove_guest(pid); }
    kt_core::Receiver<kt_session::host::HostEvent> events() override { return handle_.events(); }
    void order(EngineOrder order) override {
        namespace eo = engine_order;
        std::visit(
            [this](const auto& o) {
                using O = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<O, eo::Grant>) {
                    handle_.grant_control(o.pid);
                } else if constexpr (std::is_same_v<O, eo::Deny>) {
                    handle_.deny_control(o.pid);
                } else if constexpr (std::is_same_v<O, eo::Revoke>) {
                    handle_.revoke_control();
                } else if constexpr (std::is_same_v<O, eo::Permissions>) {
                    handle_.set_permissions(o.pid, o.bits);
                } else if constexpr (std::is_same_v<O, eo::Quality>) {
                    handle_.set_quality(o.level);
                } else if constexpr (std::is_same_v<O, eo::Display>) {
                    handle_.select_display(o.index);
                } else if constexpr (std::is_same_v<O, eo::ControlPolicy>) {
                    handle_.set_control_policy(o.policy);
                } else if constexpr (std::is_same_v<O, eo::GuestCursors>) {
                    handle_.set_guest_cursors(o.on);
                } else if constexpr (std::is_same_v<O, eo::DawOnly>) {
                    handle_.set_daw_only(o.on);
                } else {
                    handle_.set_guest_sound(o.on);
                }
            },
            order);
    }
    // The handle's own stop is bounded (3 s, then the engine thread runs on detached).
    void stop(kt_core::Duration) override { handle_.stop(); }

private:
    kt_session::host::HostHandle handle_;
};

} // namespace

std::unique_ptr<kt_session::host::HostNeighbours> desktop_neighbours() {
    return std::make_unique<DesktopNeighbours>();
}

StartHostEngine real_host_engine(std::function<kt_session::host::HostServices()> make_services) {
    return [make_services = std::move(make_services)](kt_session::host::HostConfig config)
               -> std::expected<std::unique_ptr<HostEngine>, std::string> {
        auto services = make_services();
        if (!services.neighbours) {
            // Guests' files land in the settings' inbox folder, in its layout.
            services.neighbours = kt_session::host::with_host_files(
                kt_session::host::with_host_input(desktop_neighbours(), config), config);
        }
        auto handle = kt_session::host::start_host_session(std::move(config), std::move(services));
        if (!handle) {
            return std::unexpected(std::move(handle.error()));
        }
        return std::make_unique<RealHostEngine>(std::move(*handle));
    };
}

} // namespace kt_desktop::host
