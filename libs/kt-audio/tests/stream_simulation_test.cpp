// A whole stream from the host's encoders through a lossy, jittery network into the receiver,
// the playout buffer and the mix callback, pulled by an output device whose clock runs 100 ppm
// slower than the host's. Simulated time only: ten minutes of audio run in seconds, the same
// way every time.

// g++ 12 at -O1 (the thread-sanitizer build) reports the Block inside a capture output variant as
// maybe-uninitialized when the vector of outputs grows, a known false positive of its variant
// storage; every alternative is fully initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "kt_audio/audio_receiver.hpp"
#include "kt_audio/capture_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <numbers>
#include <queue>
#include <random>
#include <vector>

namespace {

using kt_audio::AudioReceiver;
using kt_audio::Instant;
using Bytes = std::vector<std::uint8_t>;

enum class Mode { Opus, Pcm24, Lossless };

struct Outage {
    double start;
    double end;
};

struct Scenario {
    const char* name;
    Mode mode;
    double seconds;
    std::vector<Outage> outages;
    bool long_enough_for_drift; // the rate control needs minutes to show its mean
};

constexpr std::uint32_t kRate = 48000;
constexpr double kHostRate = kRate * (1.0 + 100e-6);
constexpr std::size_t kCaptureFrames = 480;
constexpr std::size_t kPeriodFrames = 128;
constexpr std::uint64_t kLoopBlocks = 2000; // 20 s
constexpr double kLoss = 0.05;
constexpr double kMinDelay = 0.005;
// An exponential tail whose 99th percentile lies 40 ms above the fastest arrival.
constexpr double kDelayMean = 0.040 / 4.605170185988091;
constexpr double kSettleSeconds = 10.0;
// The first packets arrive before any jitter is known, so the first target is too small for
// this network; the playout buffer settles within its own first four seconds.
constexpr double kStartupSeconds = 4.0;
// After an outage the buffer refills and may jump ahead; give it this long.
constexpr double kRecoverySeconds = 3.0;

struct Datagram {
    double arrival;
    std::uint64_t order;
    Bytes bytes;
    std::uint64_t position; // of a bare Opus packet
    bool operator>(const Datagram& o) const {
        return arrival != o.arrival ? arrival > o.arrival : order > o.order;
    }
};

struct Results {
    std::uint32_t underruns_startup = 0;
    std::uint32_t underruns_outside = 0;
    std::uint32_t underruns_inside = 0;
    std::uint32_t overruns_outside = 0; // resyncs: the level ran past its ceiling
    std::size_t quiet_periods_outside = 0;
    std::size_t periods_outside = 0;
    std::size_t non_finite = 0;
    std::vector<double> level_error_ms; // smoothed level − expected level, outside outages
    double mean_rate_ppm = 0;
    kt_audio::AudioStats last;
    std::uint64_t resyncs = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t lost = 0;
};

class Simulation {
public:
    explicit Simulation(const Scenario& s) : scenario_(s), random_(20261216) {
        auto main = kt_audio::OpusEncoder::create(510000);
        EXPECT_TRUE(main);
        host_.emplace(std::move(*main), s.mode == Mode::Pcm24);
        host_->set_source_rate(kRate);
        if (s.mode == Mode::Lossless) {
            host_->enable_output(kt_audio::BlockOutput::Lossless, 1);
        }
        if (s.mode == Mode::Opus) {
            host_->set_want_t(true);
        } else {
            host_->set_want_s(true);
        }
        host_->sync_datagram_stream();
        auto made =
            AudioReceiver::create(kRate, kRate, 1, std::make_shared<kt_audio::LevelMeterBlock>(),
                                  std::make_shared<std::atomic<bool>>(false), instant(0));
        rx_ = std::move(made.first);
        mix_ = std::move(made.second);
        // One second of two tones, repeated: integer frequencies make it seamless.
        tone_.resize(2 * kRate);
        for (std::size_t i = 0; i < kRate; ++i) {
            const double t = static_cast<double>(i) / kRate;
            tone_[2 * i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * t) +
                                              0.1 * std::sin(2 * std::numbers::pi * 1000 * t));
            tone_[2 * i + 1] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 330 * t));
        }
    }

    Results run() {
        Results r;
        std::uint64_t periods = 0;
        std::uint64_t captured = 0;
        std::uint32_t seen_stream = 0;
        std::uint32_t seen_underruns = 0;
        std::uint32_t seen_resyncs = 0;
        double ppm_sum = 0;
        std::size_t ppm_count = 0;
        const auto total = static_cast<std::uint64_t>(scenario_.seconds * kRate / kPeriodFrames);
        std::vector<float> block(2 * kCaptureFrames);
        std::vector<kt_audio::CaptureOutput> outputs;
        const kt_audio::CaptureSink sink = [&](kt_audio::CaptureOutput out) {
            outputs.push_back(std::move(out));
        };
        while (periods < total) {
            const double now = static_cast<double>(periods * kPeriodFrames) / kRate;
            // The host captures on its own, slightly faster clock.
            while (static_cast<double>(captured + kCaptureFrames) / kHostRate <= now) {
                for (std::size_t i = 0; i < 2 * kCaptureFrames; ++i) {
                    block[i] = tone_[(2 * captured + i) % tone_.size()];
                }
                send_time_ = static_cast<double>(captured + kCaptureFrames) / kHostRate;
                capture(captured / kCaptureFrames, block, sink, outputs);
                for (kt_audio::CaptureOutput& out : outputs) {
                    send(out, r);
                }
                captured += kCaptureFrames;
            }
            while (!network_.empty() && network_.top().arrival <= now) {
                deliver(network_.top());
                network_.pop();
            }
            const auto out = kt_audio::fill_output(*mix_, kPeriodFrames);
            ++periods;
            const bool excused = in_outage(now);
            double energy = 0;
            for (float x : out) {
                if (!std::isfinite(x)) {
                    ++r.non_finite;
                }
                energy += static_cast<double>(x) * x;
            }
            const double rms = std::sqrt(energy / static_cast<double>(out.size()));
            if (!excused && now > kSettleSeconds) {
                ++r.periods_outside;
                // The tones play at about -15 dBFS; a period far below is a dropout.
                if (rms < 0.05) {
                    ++r.quiet_periods_outside;
                }
            }
            const auto stats = rx_->stats();
            const kt_audio::PlayoutStats& playout = stats.playout;
            if (playout.stream_id != seen_stream) {
                seen_stream = playout.stream_id;
                seen_underruns = 0;
                seen_resyncs = 0;
            }
            if (playout.underruns > seen_underruns) {
                const std::uint32_t n = playout.underruns - seen_underruns;
                if (now < kStartupSeconds) {
                    r.underruns_startup += n;
                } else {
                    (excused ? r.underruns_inside : r.underruns_outside) += n;
                }
                seen_underruns = playout.underruns;
            }
            if (playout.resyncs > seen_resyncs) {
                r.overruns_outside += excused ? 0 : playout.resyncs - seen_resyncs;
                seen_resyncs = playout.resyncs;
            }
            if (periods % 375 == 0 && now > kSettleSeconds && !excused) { // every second
                r.level_error_ms.push_back(playout.level_ms - playout.expected_ms);
                if (now > 60) {
                    ppm_sum += playout.rate_ppm;
                    ++ppm_count;
                }
            }
        }
        r.mean_rate_ppm = ppm_count > 0 ? ppm_sum / static_cast<double>(ppm_count) : 0;
        r.last = rx_->stats();
        r.resyncs = rx_->opus_decoder().resyncs;
        return r;
    }

private:
    static Instant instant(double seconds) {
        return Instant{} + std::chrono::hours(1) +
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::duration<double>(seconds));
    }

    // The Opus host's packets repeat every kLoopBlocks capture blocks, moved on along the
    // timeline: encoding ten minutes at the host's settings would take most of the test's time,
    // and the receiver cannot tell the difference.
    void capture(std::uint64_t n, std::span<const float> block, const kt_audio::CaptureSink& sink,
                 std::vector<kt_audio::CaptureOutput>& outputs) {
        outputs.clear();
        if (scenario_.mode != Mode::Opus || n < kLoopBlocks) {
            host_->encode_capture_block(block, sink);
            if (scenario_.mode == Mode::Opus) {
                loop_.push_back(outputs);
            }
            return;
        }
        const std::uint64_t shift = n / kLoopBlocks * kLoopBlocks * kCaptureFrames;
        for (const kt_audio::CaptureOutput& recorded : loop_[n % kLoopBlocks]) {
            if (const auto* packet = std::get_if<kt_audio::OpusPacket>(&recorded)) {
                outputs.push_back(kt_audio::OpusPacket{packet->bytes, packet->position + shift});
            } else if (const auto* t = std::get_if<kt_audio::DatagramT>(&recorded)) {
                auto frame = kt_proto::decode_datagram_t(t->bytes);
                EXPECT_TRUE(frame);
                frame->pos += shift;
                frame->prev_pos += shift;
                outputs.push_back(
                    kt_audio::DatagramT{kt_proto::encode_datagram_t(*frame), t->position + shift});
            }
        }
    }

    bool in_outage(double t) const {
        return std::any_of(
            scenario_.outages.begin(), scenario_.outages.end(),
            [&](const Outage& o) { return t >= o.start - 0.1 && t < o.end + kRecoverySeconds; });
    }

    void send(kt_audio::CaptureOutput& out, Results& r) {
        Bytes bytes;
        std::uint64_t position = 0;
        if (auto* packet = std::get_if<kt_audio::OpusPacket>(&out)) {
            if (scenario_.mode != Mode::Opus) {
                return;
            }
            bytes = std::move(packet->bytes);
            position = packet->position;
        } else if (auto* t = std::get_if<kt_audio::DatagramT>(&out)) {
            bytes = std::move(t->bytes);
        } else if (auto* s = std::get_if<kt_audio::DatagramS>(&out)) {
            bytes = std::move(s->bytes);
        } else {
            bytes = kt_proto::encode_datagram_r(std::get<kt_audio::Block>(out).block);
        }
        ++r.datagrams;
        const bool down =
            std::any_of(scenario_.outages.begin(), scenario_.outages.end(), [&](const Outage& o) {
                return send_time_ >= o.start && send_time_ < o.end;
            });
        if (down || loss_(random_)) {
            ++r.lost;
            return;
        }
        network_.push(
            {send_time_ + kMinDelay + delay_(random_), order_++, std::move(bytes), position});
    }

    // As the guest session engine dispatches one payload of the audio line.
    void deliver(const Datagram& d) {
        const Instant now = instant(d.arrival);
        auto payload = kt_proto::classify_audio_payload(d.bytes);
        if (auto* block = std::get_if<kt_proto::AudioBlock>(&payload)) {
            rx_->push_lossless(*block, now);
        } else if (auto* s = std::get_if<kt_proto::SourceFrame>(&payload)) {
            rx_->push_datagram_s(s->frame);
        } else if (auto* t = std::get_if<kt_proto::MainFrame>(&payload)) {
            rx_->push_datagram_t(t->frame);
        } else {
            rx_->push_opus(d.position, std::get<kt_proto::BareOpus>(payload).packet, now);
        }
    }

    Scenario scenario_;
    std::mt19937_64 random_;
    std::bernoulli_distribution loss_{kLoss};
    std::exponential_distribution<double> delay_{1.0 / kDelayMean};
    std::optional<kt_audio::CaptureEncoder> host_;
    std::vector<std::vector<kt_audio::CaptureOutput>> loop_;
    std::unique_ptr<AudioReceiver> rx_;
    std::unique_ptr<kt_audio::MixState> mix_;
    std::vector<float> tone_;
    std::priority_queue<Datagram, std::vector<Datagram>, std::greater<>> network_;
    std::uint64_t order_ = 0;
    double send_time_ = 0;
};

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

TEST(StreamSimulation, LossJitterAndDrift) {
    // Ten minutes of the Opus stream, the default; shorter runs of the block formats, whose
    // repair paths show within a minute.
    const Scenario scenarios[] = {
        {"opus", Mode::Opus, 600, {{200, 200.5}, {420, 422}}, true},
        {"pcm24", Mode::Pcm24, 60, {{30, 31}}, false},
        {"lossless", Mode::Lossless, 30, {{15, 15.3}}, false},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        const Results r = Simulation(s).run();
        const auto& st = r.last;
        const double median = percentile(r.level_error_ms, 0.5);
        const double highest = percentile(r.level_error_ms, 1.0);
        std::printf("%s: %llu datagrams, %llu lost; level minus expected (ms) p1 %.1f p50 %.1f "
                    "p99 %.1f max %.1f; rate %.0f ppm; underruns at start-up %u, in outages %u, "
                    "outside %u; overruns outside %u; quiet periods %zu of %zu; late %u, Opus "
                    "snapshot repairs %llu, blocks repaired %llu (by copy %llu), alternative "
                    "frames %llu, jitter %.1f ms, latency %.1f ms, restarts %u\n",
                    s.name, static_cast<unsigned long long>(r.datagrams),
                    static_cast<unsigned long long>(r.lost), percentile(r.level_error_ms, 0.01),
                    median, percentile(r.level_error_ms, 0.99), highest, r.mean_rate_ppm,
                    r.underruns_startup, r.underruns_inside, r.underruns_outside,
                    r.overruns_outside, r.quiet_periods_outside, r.periods_outside, st.late_packets,
                    static_cast<unsigned long long>(r.resyncs),
                    static_cast<unsigned long long>(st.repaired),
                    static_cast<unsigned long long>(st.repaired_by_copy),
                    static_cast<unsigned long long>(st.alt_frames_total), st.jitter_ms,
                    st.latency_ms, st.restarts);
        EXPECT_EQ(r.non_finite, 0u);
        EXPECT_EQ(st.restarts, 0u) << "an outage is no timeline jump";
        // The level stays in its band: it never runs dry and never past the ceiling that
        // forces a jump, and it sits near the level the buffer steers for.
        EXPECT_EQ(r.underruns_outside, 0u);
        EXPECT_GT(r.underruns_inside, 0u) << "the outages must be felt, or the check is blind";
        EXPECT_EQ(r.overruns_outside, 0u);
        EXPECT_LT(std::fabs(median), 25.0);
        EXPECT_LT(highest, 120.0);
        // Losses the repairs could not cover are rare: 5 % of every datagram is lost.
        EXPECT_LT(static_cast<double>(r.quiet_periods_outside),
                  0.001 * static_cast<double>(r.periods_outside));
        switch (s.mode) {
        case Mode::Opus:
            EXPECT_GT(r.resyncs, 0u) << "late packets repaired from the snapshot";
            EXPECT_GT(st.playout.backup_frames + st.alt_frames_total, 0u);
            break;
        case Mode::Pcm24:
            EXPECT_GT(st.repaired, 0u) << "blocks rebuilt from parity";
            break;
        case Mode::Lossless:
            EXPECT_GT(st.repaired_by_copy, 0u);
            EXPECT_GT(st.repaired, st.repaired_by_copy) << "and from parity";
            break;
        }
        if (s.long_enough_for_drift) {
            // The host runs 100 ppm fast: the buffer must consume faster on average.
            EXPECT_GT(r.mean_rate_ppm, 30.0);
            EXPECT_LT(r.mean_rate_ppm, 300.0);
        }
    }
}

} // namespace
