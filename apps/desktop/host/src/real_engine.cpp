#include "kt_desktop/host/real_engine.hpp"

#include "kt_daw/window_hub.hpp"
#include "kt_input/hooks.hpp"
#include "kt_link_shm/layout.hpp"
#include "kt_session/host/session.hpp"

namespace kt_desktop::host {
namespace {

class DesktopActivity final : public kt_session::host::HostActivity {
public:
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
    void stop() override { hooks_.reset(); }
    std::optional<kt_core::Instant> last_input() override {
        const auto idle = kt_input::host_idle_ms();
        if (!idle) {
            return std::nullopt;
        }
        return kt_core::Clock::now() - std::chrono::milliseconds(*idle);
    }

private:
    std::optional<kt_input::HookThread> hooks_;
};

class DesktopDaw final : public kt_session::host::DawService {
public:
    std::optional<std::string> focus_window(std::uint64_t handle) override {
        if (auto raised = kt_daw::bring_daw_to_front(handle); !raised) {
            return std::move(raised.error());
        }
        return std::nullopt;
    }
};

class RealHostEngine final : public HostEngine {
public:
    explicit RealHostEngine(kt_session::host::HostHandle handle) : handle_(std::move(handle)) {}

    std::expected<AddedGuest, std::string> add_guest(const std::string& account) override {
        auto added = handle_.add_guest(account);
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

std::unique_ptr<kt_session::host::HostActivity> desktop_host_activity() {
    return std::make_unique<DesktopActivity>();
}

std::unique_ptr<kt_session::host::DawService> desktop_daw_service() {
    return std::make_unique<DesktopDaw>();
}

kt_session::host::HostServices desktop_host_services(const kt_session::host::HostConfig& config) {
    namespace ksh = kt_session::host;
    ksh::HostServices services(
        ksh::host_input_service(config, desktop_host_activity()),
        // Guests' MIDI reaches the DAW through the virtual port and the plug-ins' section.
        ksh::system_midi_service(config, std::string(kt_link_shm::kMidiSectionName)),
        desktop_daw_service(),
        // Guests' files land in the settings' inbox folder, in its layout.
        ksh::inbox_file_service(config));
    services.transport = ksh::real_transport_factory();
    return services;
}

StartHostEngine real_host_engine() {
    return [](kt_session::host::HostConfig config)
               -> std::expected<std::unique_ptr<HostEngine>, std::string> {
        auto services = desktop_host_services(config);
        auto handle = kt_session::host::start_host_session(std::move(config), std::move(services));
        if (!handle) {
            return std::unexpected(std::move(handle.error()));
        }
        return std::make_unique<RealHostEngine>(std::move(*handle));
    };
}

} // namespace kt_desktop::host
