// Bandwidth estimation end to end on a virtual clock: sending media sessions whose encoder
// follows the estimate, a bottleneck link with a rate cap, a drop-tail queue, propagation delay
// and random loss, receiving sessions that answer with transport-wide feedback over an uncapped
// return path. Everything is deterministic: one random generator, seeded.

#include "kt_webrtc/rtp/session.hpp"
#include "rtp/packet.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <random>

using namespace kt_webrtc;
using namespace kt_webrtc::rtp;
using namespace std::chrono_literals;

namespace {

const Instant kSimStart = Instant{} + 1000s;
constexpr uint8_t kMidId = 1;
constexpr uint8_t kTwccId = 3;
constexpr uint8_t kVideoPt = 127;
constexpr uint8_t kRtxPt = 121;

double secs(Duration d) {
    return std::chrono::duration<double>(d).count();
}

LineConfig video_line(Direction direction) {
    LineConfig l;
    l.mid = "1";
    l.kind = MediaKind::Video;
    l.direction = direction;
    l.payloads = {{kVideoPt, Codec::H264, kRtxPt, 1}};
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
// queue holds more than `queue_limit` of sending time, and arrive `delay` after they leave. With
// `burst_bytes` it is a token bucket: that much passes at once after a quiet spell, and only the
// rest waits.
struct Link {
    double rate_bps = 4e6;
    double loss = 0;
    Duration delay = 20ms;
    Duration queue_limit = 400ms;
    size_t burst_bytes = 0;
    Instant busy_until = kSimStart;
    std::deque<std::tuple<Instant, size_t, std::vector<uint8_t>>> in_flight;

    Duration burst_time() const {
        return std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(double(burst_bytes) * 8 / rate_bps));
    }
    Duration queueing(Instant now) const {
        return std::max<Duration>(busy_until - burst_time() - now, 0ns);
    }

    // False when the packet is lost or dropped.
    bool send(size_t flow, std::vector<uint8_t> bytes, Instant now, std::mt19937_64& rng) {
        if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) {
            return false;
        }
        if (queueing(now) > queue_limit) {
            return false;
        }
        auto serialise = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(double(bytes.size()) * 8 / rate_bps));
        busy_until = std::max(busy_until, now) + serialise;
        Instant leaves = std::max(now, busy_until - burst_time());
        in_flight.emplace_back(leaves + delay, flow, std::move(bytes));
        return true;
    }
};

// What became of each video packet the sender offered the link: whether its first transmission
// was lost, how many retransmitted copies followed it and whether one of them got through.
struct Repairs {
    struct Fate {
        Instant sent;
        bool lost = false;
        size_t copies = 0;
        bool recovered = false;
    };
    std::map<uint16_t, Fate> packets;

    void on_offered(std::span<const uint8_t> bytes, bool passed, Instant now) {
        auto view = parse_rtp(bytes, ExtensionIds{kMidId, kTwccId});
        if (!view) {
            return;
        }
        if (view->header.pt == kVideoPt) {
            packets[view->header.seq] = Fate{now, !passed, 0, false};
        } else if (view->header.pt == kRtxPt && view->payload.size() >= 2) { // padding has none
            auto original = static_cast<uint16_t>(view->payload[0] << 8 | view->payload[1]);
            if (auto it = packets.find(original); it != packets.end()) {
                ++it->second.copies;
                it->second.recovered = it->second.recovered || passed;
            }
        }
    }

    struct Tally {
        size_t lost = 0, copies = 0, unrecovered = 0;
    };
    // Over the packets first sent in [from, to).
    Tally tally(Instant from, Instant to) const {
        Tally t;
        for (const auto& [seq, f] : packets) {
            if (f.sent < from || f.sent >= to || !f.lost) {
                continue;
            }
            ++t.lost;
            t.copies += f.copies;
            t.unrecovered += !f.recovered;
        }
        return t;
    }
};

// Spells in which a process does not run, one after the other every `every`, their lengths
// taken in turn from `lengths` (each shorter than `every`).
struct Stalls {
    Duration every{};
    std::vector<Duration> lengths;

    bool at(Instant now) const {
        if (every == Duration::zero() || lengths.empty()) {
            return false;
        }
        auto since = now - kSimStart;
        auto k = static_cast<size_t>(since / every);
        return since % every < lengths[k % lengths.size()];
    }
};

struct Flow {
    MediaSession sender;
    MediaSession receiver;
    Instant starts;
    double estimate = 0;
    // Estimates that fell by more than a twentieth.
    size_t decreases = 0;
    Instant next_frame;
    std::deque<std::pair<Instant, std::vector<uint8_t>>> feedback; // return path
    Repairs repairs;
    std::deque<std::vector<uint8_t>> held; // stamped by the sender, not yet on the link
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
            flows_.push_back(Flow{make_session(true, 100 + i),
                                  make_session(false, 200 + i),
                                  start,
                                  0,
                                  0,
                                  start,
                                  {},
                                  {},
                                  {}});
        }
    }

    Link link;
    // The sending process stops whole: no frames, no pacing.
    Stalls sender_stalls;
    // The sending process stops after stamping what it paces and before it is sent: those
    // packets leave together when it runs again.
    Stalls send_stalls;
    // The receiving process stops: what arrives meanwhile waits in the socket and is stamped
    // when it is read.
    Stalls receiver_stalls;

    void set_desired(double bps) {
        for (auto& f : flows_) {
            f.sender.set_desired_bitrate(bps);
        }
    }
    size_t decreases(size_t flow) const { return flows_[flow].decreases; }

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
    // The lost video packets of `flow` first sent in [from, to), and their copies.
    Repairs::Tally repairs(size_t flow, Duration from, Duration to) const {
        return flows_[flow].repairs.tally(kSimStart + from, kSimStart + to);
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
        ASSERT_TRUE(f.sender.write("1", kVideoPt, now_, media_time, au, now_).has_value());
        f.next_frame +=
            std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / 30));
    }

    void step() {
        for (size_t i = 0; i < flows_.size(); ++i) {
            Flow& f = flows_[i];
            if (now_ < f.starts) {
                continue;
            }
            if (sender_stalls.at(now_)) {
                continue;
            }
            if (now_ >= f.next_frame) {
                write_frame(f);
            }
            f.sender.handle_timeout(now_);
            while (auto o = f.sender.poll_output()) {
                if (auto* p = std::get_if<Packet>(&*o)) {
                    f.held.push_back(std::move(p->bytes));
                } else if (auto* e = std::get_if<Event>(&*o)) {
                    if (auto* b = std::get_if<event::BandwidthEstimate>(e)) {
                        if (f.estimate > 0 && b->bps < 0.95 * f.estimate) {
                            ++f.decreases;
                        }
                        f.estimate = b->bps;
                    }
                }
            }
            for (; !f.held.empty() && !send_stalls.at(now_); f.held.pop_front()) {
                std::vector<uint8_t> copy = f.held.front();
                bool passed = link.send(i, std::move(f.held.front()), now_, rng_);
                if (!is_rtcp(copy)) {
                    f.repairs.on_offered(copy, passed, now_);
                }
            }
        }
        const bool reading = !receiver_stalls.at(now_);
        while (reading && !link.in_flight.empty() && std::get<0>(link.in_flight.front()) <= now_) {
            auto& [at, flow, bytes] = link.in_flight.front();
            // Stamped when read: at arrival, unless the receiver was away.
            bool late = receiver_stalls.at(now_ - 1ms);
            flows_[flow].receiver.handle_packet(bytes, late ? now_ : at);
            link.in_flight.pop_front();
        }
        for (auto& f : flows_) {
            if (now_ < f.starts || !reading) {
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

// tc's tbf: a 16 KB bucket before a 100 ms queue. Copies of lost packets that pile up behind
// the queue keep it full, and the losses they cause hold the estimate at half the link.
TEST(BweSim, ATokenBucketIsFilledNotHalved) {
    Sim sim(1);
    sim.link.rate_bps = 4e6;
    sim.link.delay = 1ms;
    sim.link.queue_limit = 100ms;
    sim.link.burst_bytes = 16 * 1024;
    sim.run_until(20s);
    sim.dump();
    double settled = sim.mean_estimate(0, 10s, 20s);
    EXPECT_GE(settled, 0.70 * 4e6);
    EXPECT_LE(settled, 1.00 * 4e6);
    EXPECT_LT(sim.mean_queueing_ms(10s, 20s), 50);
}

// A lost packet is resent once; a second copy goes only when a NACK comes back a round trip
// after the first copy left, that is when the copy was lost too. The round trip is the one the
// copies meet, queueing included: a stale one from before the queue filled sends a copy for
// every repeated NACK; where the path is short and the loss random, a copy lost in turn is
// still replaced before the receiver gives up.
TEST(BweSim, ALossIsResentOnceUnlessTheCopyIsLostToo) {
    struct Case {
        const char* name;
        double loss;
        Duration delay, queue_limit;
        size_t burst_bytes;
        Duration from; // packets first sent from then on are counted
        // Where the path holds no standing queue, every loss is repaired in time.
        bool every_loss_recovered;
    };
    const Case cases[] = {
        {"tbf: 16 KB bucket, 100 ms queue", 0, 1ms, 100ms, 16 * 1024, 0s, false},
        {"drop-tail 400 ms queue, starting three times too fast", 0, 20ms, 400ms, 0, 0s, false},
        {"2 % random loss, once settled", 0.02, 20ms, 400ms, 0, 3s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(1);
        sim.link.rate_bps = 4e6;
        sim.link.loss = c.loss;
        sim.link.delay = c.delay;
        sim.link.queue_limit = c.queue_limit;
        sim.link.burst_bytes = c.burst_bytes;
        sim.run_until(20s);
        // The last second's losses may still be waiting for their NACKs.
        auto t = sim.repairs(0, c.from, 19s);
        ASSERT_GT(t.lost, 0u);
        // With a tenth of the copies lost in turn, 1.1 copies per loss; 1.5 is a third of them.
        EXPECT_LT(double(t.copies), 1.5 * double(t.lost)) << t.lost << " lost";
        EXPECT_GE(t.copies, t.lost) << "a loss never resent";
        if (c.every_loss_recovered) {
            EXPECT_EQ(t.unrecovered, 0u) << "of " << t.lost << " lost";
        }
    }
}

// On a path far wider than what is sent nothing queues, so the estimate holds at the bitrate
// asked for. Processes that stall (a busy machine, a sanitizer build) make packets leave or be
// read in bursts; none of that is the path's queue and none of it may bring the estimate down.
TEST(BweSim, AProcessThatStallsIsNotAQueue) {
    const Stalls stalls{300ms, {40ms, 120ms, 15ms, 80ms, 200ms}};
    struct Case {
        const char* name;
        Stalls Sim::*who;
    };
    const Case cases[] = {
        {"nothing stalls", nullptr},
        {"the receiver reads late", &Sim::receiver_stalls},
        {"the sender's packets leave late", &Sim::send_stalls},
        {"the sender stops whole", &Sim::sender_stalls},
    };
    constexpr double kWanted = 6e6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(1);
        sim.link.rate_bps = 100e6;
        sim.set_desired(kWanted);
        if (c.who) {
            sim.*c.who = stalls;
        }
        sim.run_until(20s);
        sim.dump();
        EXPECT_EQ(sim.decreases(0), 0u);
        EXPECT_GE(sim.mean_estimate(0, 1s, 20s), 0.99 * kWanted);
    }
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
