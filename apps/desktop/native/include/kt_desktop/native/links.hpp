#pragma once
// The program's side of deep links and second starts: the pending slots of the application
// state, events to every window, the main window brought forward. Everything here runs on the
// event-loop thread; the single-instance listener posts there.

#include "kt_desktop/app/state.hpp"
#include "kt_desktop/deeplink/deep_link.hpp"
#include "kt_desktop/deeplink/single_instance.hpp"
#include "kt_desktop/shell/host.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_desktop::native {

class ProgramLinks final : public deeplink::DeepLinkShell {
public:
    // `state` answers the application state once set-up has registered it, nothing before.
    ProgramLinks(shell::Host& host, std::function<std::shared_ptr<app::AppState>()> state)
        : host_(host), state_(std::move(state)) {}

    void store_pending_join(std::string code) override;
    void store_pending_reset(std::string token) override;
    void emit_all(std::string_view event, std::string payload) override;
    void bring_main_forward() override;

private:
    shell::Host& host_;
    std::function<std::shared_ptr<app::AppState>()> state_;
};

// The outcome of looking for a running instance at start-up.
struct InstanceClaim {
    bool handed_over = false; // the running program took the arguments: end with status 0
    std::filesystem::path path;
    std::optional<deeplink::FirstInstance> first; // nothing when single instance is unavailable
};
InstanceClaim claim_single_instance(std::string_view identifier,
                                    std::span<const std::string> arguments);

// Serves second starts: each accepted command line is handled on the event-loop thread.
std::unique_ptr<deeplink::InstanceListener>
serve_second_starts(InstanceClaim& claim, shell::Host& host, ProgramLinks& links);

} // namespace kt_desktop::native
