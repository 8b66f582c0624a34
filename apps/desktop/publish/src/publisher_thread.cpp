/*
 * Runs the publishing loop on its own thread, fed by a channel and woken by deadlines.
 */
#include "kt_desktop/publish/publisher_thread.hpp"

#include "kt_core/log.hpp"

namespace kt_desktop::publish {

void publisher_thread(kt_core::Receiver<PublisherMessage> inbox, ShellEmitter& shell) {
    PublisherLoop loop(shell);
    for (;;) {
        // Asked again on each round, since handling a message can set or clear the deadline.
        const std::optional<Instant> wake = loop.wake_at();
        auto message = wake ? inbox.recv_deadline(*wake) : inbox.recv();
        // Read after the wait, so the handlers see the time of waking.
        const Instant now = Clock::now();
        if (message) {
            loop.handle(std::move(*message), now);
            continue;
        }
        if (message.error() == kt_core::RecvError::Timeout) {
            loop.handle_timeout(now);
            continue;
        }
        return; // every sender is gone
    }
}

UiPublish start_ui_publish(std::shared_ptr<ShellEmitter> shell) {
    auto [tx, rx] = kt_core::Channel<PublisherMessage>::unbounded();
    // The captured shared_ptr keeps the emitter alive while the loop uses it by reference.
    auto thread = kt_core::spawn("ui-publish", [rx = std::move(rx), shell]() mutable {
        publisher_thread(std::move(rx), *shell);
    });
    if (!thread) {
        KT_LOG_ERROR("kestrune_lib::publish", "ui-publish: {}", thread.error().display());
        return {std::move(tx), {}};
    }
    return {std::move(tx), std::move(*thread)};
}

} // namespace kt_desktop::publish
