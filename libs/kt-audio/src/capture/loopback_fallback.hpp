#pragma once
// The choice and supervision of the process capture that stands in for the plug-in: finds the
// DAW, keeps at most one capture running, follows the DAW's sound across its processes and its
// device's rate, and moves on when the captured process stays silent while the DAW plays.
// Owned and run by the capture thread only.

#include "kt_audio/loopback.hpp"
#include "kt_core/channel.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kt_audio {

using kt_core::Instant;

struct FallbackServices {
    LoopbackPlatform& platform;
    const DawLocator& locator;
    const WakeSender& wake;
};

class LoopbackFallback {
public:
    explicit LoopbackFallback(Instant start);

    // One cycle's step. silence_since is the capture thread's start of the capture's silence,
    // cleared when the DAW changes. Returns the rate of a capture started in this step.
    std::optional<std::uint32_t> step(Instant now, const FallbackServices& services,
                                      std::optional<Instant>& silence_since);
    // Returns whether a capture was running.
    bool stop_capture();

    LoopbackCapture* capture() const { return capture_.get(); }
    bool session_found() const { return session_found_; }
    bool warned() const { return warned_; }
    void hear(float peak) { heard_peak_ = std::max(heard_peak_, peak); }

    const std::vector<std::uint32_t>& candidates() const { return candidates_; }
    std::size_t index() const { return index_; }
    const std::optional<DawTarget>& target() const { return target_; }

private:
    void look_up(Instant now, const FallbackServices& services,
                 std::optional<Instant>& silence_since);
    void check_sessions(Instant now, const FallbackServices& services);
    std::optional<std::uint32_t> start(Instant now, const FallbackServices& services);
    void reset_progress();
    void retarget(Instant now, std::vector<std::uint32_t> order);
    void move_on(Instant now, float meter_peak);

    std::optional<DawTarget> target_;
    std::unique_ptr<LoopbackCapture> capture_;
    std::vector<std::uint32_t> candidates_;
    std::size_t index_ = 0;
    std::size_t tried_ = 0;
    std::uint32_t silent_checks_ = 0;
    bool warned_ = false;
    bool session_found_ = false;
    float heard_peak_ = 0;
    Instant last_lookup_;
    Instant last_check_;
    Instant retry_at_;
};

} // namespace kt_audio
