#include "loopback_fallback.hpp"

#include "kt_core/log.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <string>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::capture";
constexpr auto kLookupInterval = std::chrono::seconds(2);
constexpr auto kCheckInterval = std::chrono::seconds(1);
constexpr auto kRetryAfterEnd = std::chrono::seconds(1);
constexpr auto kRetryAfterFailure = std::chrono::seconds(5);
constexpr std::uint32_t kDefaultRate = 48000;
constexpr std::uint32_t kSilentChecksToMove = 3;
// The meter's peak above which the DAW counts as playing.
constexpr float kPlayingPeak = 0.0001f;

std::string optional_pid(std::optional<std::uint32_t> pid) {
    return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

} // namespace

LoopbackFallback::LoopbackFallback(Instant start)
    : last_lookup_(start - std::chrono::seconds(10)), last_check_(start - std::chrono::seconds(10)),
      retry_at_(start) {}

bool LoopbackFallback::stop_capture() {
    const bool running = capture_ != nullptr;
    capture_.reset();
    return running;
}

void LoopbackFallback::reset_progress() {
    index_ = 0;
    tried_ = 0;
    silent_checks_ = 0;
    warned_ = false;
}

std::optional<std::uint32_t> LoopbackFallback::step(Instant now, const FallbackServices& services,
                                                    std::optional<Instant>& silence_since) {
    if (now - last_lookup_ > kLookupInterval) {
        look_up(now, services, silence_since);
    }
    if (!target_) {
        stop_capture();
        return std::nullopt;
    }
    if (capture_ && capture_->ended()) {
        stop_capture();
        retry_at_ = now + kRetryAfterEnd;
    }
    if (capture_ && now - last_check_ > kCheckInterval) {
        check_sessions(now, services);
    }
    if (!capture_ && now >= retry_at_) {
        return start(now, services);
    }
    return std::nullopt;
}

void LoopbackFallback::look_up(Instant now, const FallbackServices& services,
                               std::optional<Instant>& silence_since) {
    last_lookup_ = now;
    std::optional<DawTarget> found = services.locator ? services.locator() : std::nullopt;
    const bool changed = found.has_value() != target_.has_value() ||
                         (found && target_ && found->root != target_->root);
    if (changed) {
        KT_LOG_INFO(kTarget, "DAW process: {}",
                    optional_pid(found ? std::optional(found->root) : std::nullopt));
        stop_capture();
        retry_at_ = now;
        silence_since.reset();
        candidates_.clear();
        reset_progress();
    }
    target_ = std::move(found);
}

void LoopbackFallback::retarget(Instant now, std::vector<std::uint32_t> order) {
    KT_LOG_INFO(kTarget, "DAW audio session now owned by pid {}: retargeting the capture",
                order.empty() ? target_->root : order.front());
    stop_capture();
    retry_at_ = now;
    candidates_ = std::move(order);
    reset_progress();
}

void LoopbackFallback::move_on(Instant now, float meter_peak) {
    bool wrapped = false;
    if (++tried_ >= candidates_.size()) {
        tried_ = 0;
        wrapped = true;
    }
    const std::size_t next = (index_ + 1) % candidates_.size();
    if (!warned_ && wrapped) {
        KT_LOG_WARN(kTarget,
                    "the DAW plays (session meter {:.1f} dBFS) but the loopback of every process "
                    "of its tree captured only silence: guests hear nothing; the Kestrune Vido "
                    "plugin on the master captures any driver",
                    20.0 * std::log10(std::max(static_cast<double>(meter_peak), 1e-9)));
        warned_ = true;
    }
    KT_LOG_INFO(kTarget, "DAW plays but pid {} captures silence: trying pid {}",
                optional_pid(capture_ ? std::optional(capture_->pid()) : std::nullopt),
                candidates_[next]);
    stop_capture();
    retry_at_ = now;
    silent_checks_ = 0;
    index_ = next;
}

void LoopbackFallback::check_sessions(Instant now, const FallbackServices& services) {
    last_check_ = now;
    const SessionMeterReading reading = services.platform.read_daw_session_meter(target_->pids);
    session_found_ = reading.session_found;
    if (reading.rate && capture_ && *reading.rate != capture_->rate()) {
        KT_LOG_INFO(kTarget, "DAW output now at {} Hz: reopening the capture", *reading.rate);
        stop_capture();
        retry_at_ = now;
    }
    std::vector<std::uint32_t> order = order_capture_candidates(target_->pids, reading.sessions);
    const bool moved = (!candidates_.empty() && order.empty()) ||
                       (!candidates_.empty() && !order.empty() && candidates_[0] != order[0]);
    if (moved) {
        if (capture_ && heard_peak_ > 0) {
            const auto at = std::find(order.begin(), order.end(), capture_->pid());
            index_ = at == order.end() ? 0 : static_cast<std::size_t>(at - order.begin());
            candidates_ = std::move(order);
            tried_ = 0;
            silent_checks_ = 0;
            warned_ = false;
        } else {
            retarget(now, std::move(order));
        }
        heard_peak_ = 0;
        return;
    }
    candidates_ = std::move(order);
    if (capture_) {
        if (heard_peak_ > 0) {
            tried_ = 0;
            silent_checks_ = 0;
            warned_ = false;
        } else if (reading.peak > kPlayingPeak && ++silent_checks_ >= kSilentChecksToMove &&
                   !candidates_.empty()) {
            move_on(now, reading.peak);
        }
    }
    heard_peak_ = 0;
}

std::optional<std::uint32_t> LoopbackFallback::start(Instant now,
                                                     const FallbackServices& services) {
    last_check_ = now;
    const SessionMeterReading reading = services.platform.read_daw_session_meter(target_->pids);
    session_found_ = reading.session_found;
    candidates_ = order_capture_candidates(target_->pids, reading.sessions);
    const std::uint32_t pid =
        candidates_.empty() ? target_->root : candidates_[index_ % candidates_.size()];
    const std::uint32_t rate = reading.rate.value_or(kDefaultRate);
    auto started = services.platform.start_process_loopback(pid, rate, services.wake);
    if (!started) {
        KT_LOG_WARN(kTarget, "DAW capture unavailable: {}", started.error());
        retry_at_ = now + kRetryAfterFailure;
        return std::nullopt;
    }
    capture_ = std::move(*started);
    KT_LOG_INFO(kTarget, "audio source: DAW process loopback (pid {}, root {}, {} processes) {} Hz",
                pid, target_->root, target_->pids.size(), capture_->rate());
    heard_peak_ = 0;
    return capture_->rate();
}

} // namespace kt_audio
