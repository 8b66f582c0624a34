#include "kt_session/guest/session.hpp"
#include "loop.hpp"

#include <algorithm>
#include <cmath>

namespace kt_session::guest {

void LevelAccumulator::add(const float* interleaved, std::size_t frame_count) {
    double left = 0;
    double right = 0;
    float peak_l = 0;
    float peak_r = 0;
    for (std::size_t i = 0; i < frame_count; ++i) {
        const float l = interleaved[2 * i];
        const float r = interleaved[2 * i + 1];
        left += double{l} * l;
        right += double{r} * r;
        peak_l = std::max(peak_l, std::fabs(l));
        peak_r = std::max(peak_r, std::fabs(r));
    }
    std::lock_guard guard(lock);
    sum_sq_left += left;
    sum_sq_right += right;
    peak_left = std::max(peak_left, peak_l);
    peak_right = std::max(peak_right, peak_r);
    frames += frame_count;
}

GuestHandle::GuestHandle(kt_core::Sender<GuestCommand> commands,
                         kt_transport::TransportConfig transport,
                         kt_core::Receiver<GuestEvent> events,
                         std::shared_ptr<LevelAccumulator> levels, kt_core::JoinHandle thread)
    : commands_(std::move(commands)), transport_(std::move(transport)), events_(std::move(events)),
      levels_(std::move(levels)),
      thread_(std::make_unique<kt_core::JoinHandle>(std::move(thread))) {}

GuestHandle::~GuestHandle() {
    if (!thread_) {
        return; // moved from
    }
    send(gc::Leave{});
    (void)thread_->join();
}

void GuestHandle::send(GuestCommand command) const {
    (void)commands_.send(std::move(command));
}

void GuestHandle::rejoin(kt_transport::TransportHandle link) const {
    send(gc::Rejoin{std::make_shared<kt_transport::TransportHandle>(std::move(link))});
}

std::array<float, 4> GuestHandle::levels() const {
    std::lock_guard guard(levels_->lock);
    const std::uint64_t frames = std::exchange(levels_->frames, 0);
    const double left = std::exchange(levels_->sum_sq_left, 0);
    const double right = std::exchange(levels_->sum_sq_right, 0);
    const float peak_l = std::exchange(levels_->peak_left, 0.0F);
    const float peak_r = std::exchange(levels_->peak_right, 0.0F);
    if (frames == 0) {
        return {0, 0, 0, 0};
    }
    const auto n = static_cast<double>(frames);
    return {peak_l, peak_r, static_cast<float>(std::sqrt(left / n)),
            static_cast<float>(std::sqrt(right / n))};
}

std::expected<GuestHandle, std::string> start_guest_session_on(GuestConfig config,
                                                               kt_transport::TransportHandle link,
                                                               GuestServices services) {
    auto [command_tx, command_rx] = kt_core::Channel<GuestCommand>::unbounded();
    auto [event_tx, event_rx] = kt_core::Channel<GuestEvent>::unbounded();
    kt_transport::TransportConfig kept = config.transport;
    auto levels = std::make_shared<LevelAccumulator>();
    auto thread = kt_core::spawn(
        "kt-guest-session",
        [inputs = SessionInputs{std::move(config), std::move(link), std::move(command_rx),
                                std::move(event_tx), levels, std::move(services)}]() mutable {
            guest_session_main(std::move(inputs));
        },
        kt_core::ThreadOptions{.stack_size = 2U << 20U});
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    return GuestHandle(std::move(command_tx), std::move(kept), std::move(event_rx),
                       std::move(levels), std::move(*thread));
}

std::expected<StartedGuest, std::string>
start_guest_session(GuestConfig config, std::string_view offer, GuestServices services) {
    auto answered = kt_transport::Transport::answer(config.transport, offer);
    if (!answered) {
        return std::unexpected(answered.error().display());
    }
    std::string answer = std::move(answered->sdp);
    auto handle =
        start_guest_session_on(std::move(config), std::move(answered->handle), std::move(services));
    if (!handle) {
        return std::unexpected(std::move(handle.error()));
    }
    return StartedGuest{std::move(*handle), std::move(answer)};
}

std::expected<RejoinAnswer, std::string> accept_rejoin_offer(kt_transport::TransportConfig config,
                                                             std::string_view offer) {
    auto answered = kt_transport::Transport::answer(std::move(config), offer);
    if (!answered) {
        return std::unexpected(answered.error().display());
    }
    return RejoinAnswer{std::move(answered->handle), std::move(answered->sdp)};
}

} // namespace kt_session::guest
