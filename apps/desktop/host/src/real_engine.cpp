#include "kt_desktop/host/real_engine.hpp"

#include "kt_session/host/session.hpp"

namespace kt_desktop::host {
namespace {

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
    // The handle's own stop is bounded (3 s, then the engine thread runs on detached).
    void stop(kt_core::Duration) override { handle_.stop(); }

private:
    kt_session::host::HostHandle handle_;
};

} // namespace

StartHostEngine real_host_engine(std::function<kt_session::host::HostServices()> make_services) {
    return [make_services = std::move(make_services)](kt_session::host::HostConfig config)
               -> std::expected<std::unique_ptr<HostEngine>, std::string> {
        auto handle = kt_session::host::start_host_session(std::move(config), make_services());
        if (!handle) {
            return std::unexpected(std::move(handle.error()));
        }
        return std::make_unique<RealHostEngine>(std::move(*handle));
    };
}

} // namespace kt_desktop::host
