#pragma once
// The delay a guest feels when clicking on the host's screen: from a press leaving on the
// real-time lane to the first shown frame in which the host had already applied it. Presses,
// the frames whose input marks cover them and their presentations meet here; the result is a
// rolling set of samples in milliseconds. Pure; the session thread owns it.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kt_session::guest {

class ClickLatency {
public:
    static constexpr std::size_t kMaxClicks = 32;
    static constexpr std::size_t kMaxAcks = 64;
    static constexpr std::size_t kMaxSamples = 50;
    // Older presses and marks are no longer a click the user waits on.
    static constexpr std::uint64_t kMaxAgeUs = 2'000'000;

    struct Figures {
        float p50 = 0;
        float p95 = 0;
        std::uint64_t count = 0;
    };

    void record_click(std::optional<std::uint32_t> display, std::uint64_t t_us, std::uint32_t iseq);
    void record_ack(std::optional<std::uint32_t> display, std::uint64_t frame, std::uint32_t iseq,
                    std::uint64_t now_us);
    // The new samples of one presented frame, in click order.
    std::vector<float> on_presented(std::optional<std::uint32_t> display, std::uint64_t frame,
                                    std::uint64_t present_us);
    std::optional<Figures> update() const;
    void prune(std::uint64_t now_us);
    // A new connection: what the old one had in flight is never acknowledged.
    void forget_pending() {
        clicks_.clear();
        acks_.clear();
    }

    std::size_t pending_clicks() const { return clicks_.size(); }
    std::size_t pending_acks() const { return acks_.size(); }

private:
    struct Click {
        std::optional<std::uint32_t> display;
        std::uint64_t t_us = 0;
        std::uint32_t iseq = 0;
    };
    struct Ack {
        std::optional<std::uint32_t> display;
        std::uint64_t frame = 0;
        std::uint64_t t_us = 0;
        std::uint32_t iseq = 0;
    };

    std::deque<Click> clicks_;
    std::deque<Ack> acks_;
    std::deque<float> samples_;
};

// a ≤ b for input sequence numbers that wrap at 32 bits.
bool iseq_not_after(std::uint32_t a, std::uint32_t b);

} // namespace kt_session::guest
