#include "transport/handle.hpp"

#include "kt_core/log.hpp"

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport";

} // namespace

TransportHandle::TransportHandle(std::unique_ptr<Inner> inner,
                                 kt_core::Receiver<TransportEvent> events)
    : inner_(std::move(inner)), events_(std::move(events)) {}

TransportHandle::TransportHandle(TransportHandle&&) noexcept = default;

TransportHandle& TransportHandle::operator=(TransportHandle&& other) noexcept {
    if (this != &other) {
        close();
        inner_ = std::move(other.inner_);
        events_ = std::move(other.events_);
    }
    return *this;
}

TransportHandle::~TransportHandle() {
    close();
}

std::expected<void, MessageTooLarge> TransportHandle::send(Lane lane,
                                                           std::vector<uint8_t> bytes) const {
    if (!inner_) {
        return {};
    }
    // The peer's stack would refuse it whole, later and out of the caller's sight: the caller
    // hears it now, while it can still cut the message or tell its user.
    const size_t limit = inner_->largest_message->load(std::memory_order_relaxed);
    if (bytes.size() > limit) {
        const MessageTooLarge refused{lane, bytes.size(), limit};
        KT_LOG_WARN(kTarget, "{}: not sent", refused.display());
        return std::unexpected(refused);
    }
    (*inner_->queued_bytes)[lane].fetch_add(bytes.size(), std::memory_order_relaxed);
    (void)inner_->commands.send(command::Send{lane, std::move(bytes)});
    return {};
}

std::string MessageTooLarge::display() const {
    return fmt::format("lane {}: message of {} bytes exceeds the peer's largest message, {} bytes",
                       label(lane), bytes, limit);
}

void TransportHandle::send_audio(SharedBytes bytes, uint64_t media_time, Instant captured) const {
    if (inner_) {
        (void)inner_->commands.send(command::Audio{media_time, std::move(bytes), captured});
    }
}

void TransportHandle::send_video(SharedBytes bytes, uint64_t media_time, Instant captured,
                                 VideoCodec codec) const {
    if (inner_) {
        (void)inner_->commands.send(command::Video{media_time, std::move(bytes), captured, codec});
    }
}

void TransportHandle::accept_answer(std::string sdp) const {
    if (inner_) {
        (void)inner_->commands.send(command::AcceptAnswer{std::move(sdp)});
    }
}

void TransportHandle::set_bitrate(uint64_t bps) const {
    if (inner_) {
        (void)inner_->commands.send(command::SetBitrate{bps});
    }
}

void TransportHandle::set_loss_wait(Duration rtt) const {
    if (inner_) {
        (void)inner_->commands.send(command::SetLossWait{rtt});
    }
}

void TransportHandle::set_drop_all(bool on) const {
    if (inner_) {
        (void)inner_->commands.send(command::SetDropAll{on});
    }
}

uint64_t TransportHandle::lane_traffic(Lane lane) const {
    if (!inner_) {
        return 0;
    }
    return inner_->queued_bytes->load(lane) + inner_->buffered_bytes->load(lane);
}

void TransportHandle::close() {
    if (!inner_) {
        return;
    }
    (void)inner_->commands.send(command::Close{});
    if (!inner_->thread) {
        return;
    }
    auto thread = std::move(*inner_->thread);
    inner_->thread.reset();
    if (thread.joinable()) {
        // A thread that ended by a fault has logged it already; the owner only needs it gone.
        (void)thread.join();
    }
}

} // namespace kt_transport
