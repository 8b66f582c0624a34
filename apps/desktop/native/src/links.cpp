/*
 * Connects deep links and second starts to the running program. At start-up claim_single_instance
 * either hands the arguments to a program already running or keeps the claim for this one;
 * serve_second_starts then turns that claim into a listener. Each command line it receives is
 * posted to the event loop and comes back through ProgramLinks, which stores codes in the
 * application state and reaches the windows through the host.
 */
#include "kt_desktop/native/links.hpp"

#include "kt_core/log.hpp"

namespace kt_desktop::native {

namespace {
constexpr std::string_view kTarget = "kestrune_lib";
}

void ProgramLinks::store_pending_join(std::string code) {
    // Before set-up has registered the state there is no slot to fill, and the code is dropped.
    if (auto state = state_()) {
        state->pending_join.set(std::move(code));
    }
}

void ProgramLinks::store_pending_reset(std::string token) {
    if (auto state = state_()) {
        state->pending_reset.set(std::move(token));
    }
}

void ProgramLinks::emit_all(std::string_view event, std::string payload) {
    // No window label is given, so the event goes to all windows.
    host_.emit(event, std::nullopt, std::move(payload));
}

void ProgramLinks::bring_main_forward() {
    host_.bring_forward("main");
}

// Three outcomes: handed_over set, the program should end; first set, this is the instance to
// serve; neither set, the program runs without single instance.
InstanceClaim claim_single_instance(std::string_view identifier,
                                    std::span<const std::string> arguments) {
    InstanceClaim out;
    auto path = deeplink::instance_socket_path(identifier);
    if (!path) {
        KT_LOG_WARN(kTarget, "single instance unavailable: {}", path.error());
        return out;
    }
    out.path = *path;
    auto claim = deeplink::claim_instance(*path, arguments);
    if (!claim) {
        // Running a second copy beats not starting; links then reach only this one.
        KT_LOG_WARN(kTarget, "single instance unavailable: {}", claim.error());
        return out;
    }
    if (std::holds_alternative<deeplink::HandedOver>(*claim)) {
        out.handed_over = true;
        return out;
    }
    out.first = std::get<deeplink::FirstInstance>(std::move(*claim));
    return out;
}

std::unique_ptr<deeplink::InstanceListener>
serve_second_starts(InstanceClaim& claim, shell::Host& host, ProgramLinks& links) {
    // Nothing to serve when the claim failed or was handed over, so callers must expect null.
    if (!claim.first) {
        return nullptr;
    }
    auto first = std::move(*claim.first);
    // A moved-from optional still counts as filled; clearing it makes a second call return null.
    claim.first.reset();
    return std::make_unique<deeplink::InstanceListener>(
        claim.path, std::move(first), [&host, &links](std::vector<std::string> arguments) {
            // The listener's callback only posts. It holds host and links by reference, so both
            // must outlive the listener and the jobs it has posted.
            host.post([&links, arguments = std::move(arguments)] {
                deeplink::receive_second_start(links, arguments);
            });
        });
}

} // namespace kt_desktop::native
