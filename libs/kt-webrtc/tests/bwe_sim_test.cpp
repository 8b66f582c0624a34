// Bandwidth estimation end to end on a virtual clock: sending media sessions whose encoder
// follows the estimate, a bottleneck link with a rate cap, a drop-tail queue, propagation delay
// and random loss, receiving sessions that answer with transport-wide feedback over an uncapped
// return path. Everything is deterministic: one random generator, seeded.

#include "kt_webrtc/rtp/session.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <random>

using namespace kt_webrtc;
using namespace kt_webrtc::rtp;
using namespace std::chrono_literals;

namespace {

const Instant kSimStart = Instant{} + 1000s;
constexpr uint8_t kMidId = 1;
constexpr uint8_t kTwccId = 3;

double secs(Duration d) {
    return std::chrono::duration<double>(d).count();
}

LineConfig video_line(Direction direction) {
    LineConfig l;
    l.mid = "1";
    l.kind = MediaKind::Video;
    l.direction = direction;
    l.payloads = {{127, Codec::H264, 121, 1}};
    l.reorder_packets = 120;
    l.send_history = 4000;
    l.transport_cc = true;
    return l;
}

MediaSession make_session(bool sender, uint64_t seed) {
    SessionConfig c;
    c.mid_extension_id = kMidId;
    c.transport_cc_extension_id = kTwccId;
    c.bandwidth_estimation = sender;
    c.initial_bitrate = 12e6;
    c.random_seed = seed;
    c.wallclock_at_start = std::chrono::system_clock::time_point{} + 1'700'000'000s;
    MediaSession s(c, std::make_unique<PlainProtection>(), kSimStart);
    s.add_line(video_line(sender ? Direction::SendOnly : Direction::RecvOnly));
    return s;
}

// The bottleneck: packets are serialised at `rate_bps` behind what is queued, dropped when the
// queue holds more than `queue_limit` of sending time, and arrive `delay` after they leave.
struct Link {
    double rate_bps = 4e6;
    double loss = 0;
    Duration delay = 20ms;
    Duration queue_limit = 400ms;
    Instant busy_until = kSimStart;
    std::deque<std::tuple<Instant, size_t, std::vector<uint8_t>>> in_flight;

    Duration queueing(Instant now) const { return std::max<Duration>(busy_until - now, 0ns); }

    void send(size_t flow, std::vector<uint8_t> bytes, Instant now, std::mt19937_64& rng) {
        if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) {
            return;
        }
        if (queueing(now) > queue_limit) {
            return;
        }
        auto serialise = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(double(bytes.size()) * 8 / rate_bps));
        busy_until = std::max(busy_until, now) + serialise;
        in_flight.emplace_back(busy_until + delay, flow, std::move(bytes));
    }
};

struct Flow {
    MediaSession sender;
    MediaSession receiver;
    Instant starts;
    double estimate = 0;
    Instant next_frame;
    std::deque<std::pair<Instant, std::vector<uint8_t>>> feedback; // return path
};

struct Sample {
    Instant at;
    std::vector<double> estimates;
    Duration queueing;
};

class Sim {
public:
    explicit Sim(size_t flows, std::vector<Duration> starts = {}) {
        for (size_t i = 0; i < flows; ++i) {
            Instant start = kSimStart + (i < starts.size() ? starts[i] : 0s);
            flows_.push_back(Flow{
                make_session(true, 100 + i), make_session(false, 200 + i), start, 0, start, {}});
        }
    }

    Link link;

    void dump() const {
        if (!std::getenv("KT_BWE_TRACE")) {
            return;
        }
        for (const auto& s : samples_) {
            if ((s.at - kSimStart) % 500ms == 0ms) {
                std::printf("%6.1f s", secs(s.at - kSimStart));
                for (double e : s.estimates) {
                    std::printf(" %8.2f", e / 1e6);
                }
                std::printf("  queue %6.1f ms\n", secs(s.queueing) * 1000);
            }
        }
    }

    // Runs until `until` after the start, sampling every 100 ms.
    void run_until(Duration until) {
        for (; now_ < kSimStart + until; now_ += 1ms) {
            step();
            if ((now_ - kSimStart) % 100ms == 0ms) {
                Sample s{now_, {}, link.queueing(now_)};
                for (const auto& f : flows_) {
                    s.estimates.push_back(f.estimate);
                }
                samples_.push_back(std::move(s));
            }
        }
    }

    // Mean estimate of one flow, and the worst and mean queueing delay, over [from, to).
    double mean_estimate(size_t flow, Duration from, Duration to) const {
        double sum = 0;
        int n = 0;
        for (const auto& s : samples_) {
            if (s.at >= kSimStart + from && s.at < kSimStart + to) {
                sum += s.estimates[flow];
                ++n;
            }
        }
        return n ? sum / n : 0;
    }
    double estimate_at(size_t flow, Duration at) const {
        for (const auto& s : samples_) {
            if (s.at >= kSimStart + at) {
                return s.estimates[flow];
            }
        }
        return 0;
    }
    // When the estimate of `flow` first reaches `bps`, looking from `from` on.
    std::optional<Duration> first_reaching(size_t flow, double bps, Duration from) const {
        for (const auto& s : samples_) {
            if (s.at >= kSimStart + from && s.estimates[flow] >= bps) {
                return s.at - kSimStart;
            }
        }
        return std::nullopt;
    }
    double mean_queueing_ms(Duration from, Duration to) const {
        double sum = 0;
        int n = 0;
        for (const auto& s : samples_) {
            if (s.at >= kSimStart + from && s.at < kSimStart + to) {
                sum += secs(s.queueing) * 1000;
                ++n;
            }
        }
        return n ? sum / n : 0;
    }

private:
    std::vector<Flow> flows_;
    std::vector<Sample> samples_;
    Instant now_ = kSimStart;
    std::mt19937_64 rng_{7};

    // The encoder follows the estimate: one access unit every 1/30 s of the estimate's size.
    void write_frame(Flow& f) {
        double target = f.estimate > 0 ? f.estimate : 12e6;
        size_t size = static_cast<size_t>(target / 8 / 30);
        std::vector<uint8_t> au{0, 0, 0, 1, 0x41};
        au.resize(4 + std::max<size_t>(size, 100), 0x55);
        auto media_time = static_cast<uint64_t>(secs(now_ - kSimStart) * 90000);
        ASSERT_TRUE(f.sender.write("1", 127, now_, media_time, au, now_).has_value());
        f.next_frame +=
            std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 30));
    }

    void step() {
        for (size_t i = 0; i < flows_.size(); ++i) {
            Flow& f = flows_[i];
            if (now_ < f.starts) {
                continue;
            }
            if (now_ >= f.next_frame) {
                write_frame(f);
            }
            f.sender.handle_timeout(now_);
            while (auto o = f.sender.poll_output()) {
                if (auto* p = std::get_if<Packet>(&*o)) {
                    link.send(i, std::move(p->bytes), now_, rng_);
                } else if (auto* e = std::get_if<Event>(&*o)) {
                    if (auto* b = std::get_if<event::BandwidthEstimate>(e)) {
                        f.estimate = b->bps;
                    }
                }
            }
        }
        while (!link.in_flight.empty() && std::get<0>(link.in_flight.front()) <= now_) {
            auto& [at, flow, bytes] = link.in_flight.front();
            flows_[flow].receiver.handle_packet(bytes, at);
            link.in_flight.pop_front();
        }
        for (auto& f : flows_) {
            if (now_ < f.starts) {
                continue;
            }
            f.receiver.handle_timeout(now_);
            while (auto o = f.receiver.poll_output()) {
                if (auto* p = std::get_if<Packet>(&*o)) {
                    f.feedback.emplace_back(now_ + link.delay, std::move(p->bytes));
                }
            }
            while (!f.feedback.empty() && f.feedback.front().first <= now_) {
                f.sender.handle_packet(f.feedback.front().second, now_);
                f.feedback.pop_front();
            }
        }
    }
};

TEST(BweSim, StartAboveTheCapSettlesBelowItWithShortQueues) {
    Sim sim(1);
    sim.link.rate_bps = 4e6;
    sim.run_until(15s);
    sim.dump();
    // Starting at 12 Mbit/s on a 4 Mbit/s link, three times too fast.
    EXPECT_LT(sim.estimate_at(0, 2s), 4e6);
    double settled = sim.mean_estimate(0, 10s, 15s);
    EXPECT_GE(settled, 0.70 * 4e6);
    EXPECT_LE(settled, 1.00 * 4e6);
    EXPECT_LT(sim.mean_queueing_ms(10s, 15s), 50);
}

TEST(BweSim, FollowsTheCapWhenItIsRaised) {
    Sim sim(1);
    sim.link.rate_bps = 4e6;
    sim.run_until(8s);
    sim.link.rate_bps = 30e6;
    sim.run_until(18s);
    sim.dump();
    auto reached = sim.first_reaching(0, 0.8 * 30e6, 8s);
    ASSERT_TRUE(reached.has_value()) << "estimate at 18 s: " << sim.estimate_at(0, 17900ms);
    EXPECT_LE(*reached, 18s);
}

TEST(BweSim, RandomLossOfTwoPercentDoesNotCollapseTheEstimate) {
    Sim sim(1);
    sim.link.rate_bps = 4e6;
    sim.link.loss = 0.02;
    sim.run_until(20s);
    sim.dump();
    EXPECT_GE(sim.mean_estimate(0, 15s, 20s), 0.6 * 4e6);
}

TEST(BweSim, ACompetingFlowHalvesTheEstimateFairly) {
    Sim sim(2, {0s, 15s});
    sim.link.rate_bps = 8e6;
    sim.run_until(45s);
    sim.dump();
    double alone = sim.mean_estimate(0, 10s, 15s);
    double first = sim.mean_estimate(0, 35s, 45s);
    double second = sim.mean_estimate(1, 35s, 45s);
    EXPECT_GE(alone, 0.7 * 8e6);
    // Each near half the link, and together not above it.
    EXPECT_GE(first, 0.25 * 8e6);
    EXPECT_LE(first, 0.75 * 8e6);
    EXPECT_GE(second, 0.25 * 8e6);
    EXPECT_LE(second, 0.75 * 8e6);
    EXPECT_LE(first + second, 1.05 * 8e6);
    EXPECT_LT(sim.mean_queueing_ms(35s, 45s), 100);
}

} // namespace
