// RTP send path (H.265 packetizing + SRTP protect) and receive path (SRTP unprotect, reordering,
// depacketizing) of the media session, in packets per second on one core.

#include "kt_webrtc/rtp/session.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <srtp2/srtp.h>

using namespace kt_webrtc;
using namespace kt_webrtc::rtp;
using namespace std::chrono_literals;

namespace {

// Adapts libsrtp to the session's Protection interface. Each object holds one libsrtp session for
// one direction, so the sending and receiving MediaSession each get their own; both use the same
// key, which is what lets one unprotect what the other protected.
class Srtp final : public Protection {
public:
    explicit Srtp(bool outbound) {
        // The function-local static runs srtp_init once per process, ahead of the first
        // srtp_create, however many objects the benchmarks build.
        static bool initialised = srtp_init() == srtp_err_status_ok;
        (void)initialised;
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        // A wildcard SSRC applies this policy to whatever streams the session carries, so none has
        // to be listed here.
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        policy.key = key_;
        policy.window_size = 1024;
        policy.allow_repeat_tx = 1;
        srtp_create(&session_, &policy);
    }
    ~Srtp() override { srtp_dealloc(session_); }
    bool protect_rtp(std::vector<uint8_t>& p) override {
        return run(p, SRTP_MAX_TRAILER_LEN, srtp_protect);
    }
    bool protect_rtcp(std::vector<uint8_t>& p) override {
        return run(p, SRTP_MAX_TRAILER_LEN, srtp_protect_rtcp);
    }
    bool unprotect_rtp(std::vector<uint8_t>& p) override { return run(p, 0, srtp_unprotect); }
    bool unprotect_rtcp(std::vector<uint8_t>& p) override { return run(p, 0, srtp_unprotect_rtcp); }

private:
    template <typename F>
    bool run(std::vector<uint8_t>& p, size_t room, F f) {
        // libsrtp works in place and appends its trailer, so the buffer must grow before data() is
        // taken, as resizing can move it. A 1200-byte RTP packet comes back with len 1210 (80-bit
        // tag) and the spare room is cut off. On failure the vector is left empty.
        int len = static_cast<int>(p.size());
        p.resize(p.size() + room);
        bool ok = f(session_, p.data(), &len) == srtp_err_status_ok;
        p.resize(ok ? static_cast<size_t>(len) : 0);
        return ok;
    }
    srtp_t session_ = nullptr;
    // AES-128 counter mode takes 16 bytes of master key followed by 14 of salt, hence 30.
    uint8_t key_[30] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
};

LineConfig video_line(Direction d) {
    return {
        "video", MediaKind::Video, d, {{102, Codec::H265, 103, 1}}, {}, false, 120, 4000, 150ms, 1,
        2};
}

// A 60 kB access unit: 160 Mbit/s at 330 frames/s, or a large frame at lower rates.
std::vector<uint8_t> access_unit() {
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x26, 0x01};
    std::mt19937 rng(1);
    while (au.size() < 60000) {
        // Values run from 1 to 255, never 0, so no start code can appear in the payload and the
        // unit stays a single NAL.
        au.push_back(static_cast<uint8_t>(1 + rng() % 255));
    }
    return au;
}

const Instant kT0 = Instant{} + 1000s;

void BM_SendPath(benchmark::State& state) {
    MediaSession s(SessionConfig{}, std::make_unique<Srtp>(true), kT0);
    s.add_line(video_line(Direction::SendOnly));
    auto au = access_unit();
    uint64_t t = 0;
    size_t packets = 0;
    Instant now = kT0;
    for (auto _ : state) {
        (void)s.write("video", 102, now, t, au, now);
        // 3000 ticks of the 90 kHz video clock are 1/30 s; only the RTP time advances, while now
        // stays at kT0.
        t += 3000;
        while (auto out = s.poll_output()) {
            packets += std::holds_alternative<Packet>(*out);
        }
    }
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SendPath);

void BM_ReceivePath(benchmark::State& state) {
    // Protected packets made once; the receiver sees a new stream each round (fresh session).
    MediaSession sender(SessionConfig{}, std::make_unique<Srtp>(true), kT0);
    sender.add_line(video_line(Direction::SendOnly));
    auto au = access_unit();
    std::vector<std::vector<uint8_t>> wire;
    for (uint64_t i = 0; i < 50; ++i) {
        (void)sender.write("video", 102, kT0, i * 3000, au, kT0);
        while (auto out = sender.poll_output()) {
            if (auto* p = std::get_if<Packet>(&*out)) {
                wire.push_back(std::move(p->bytes));
            }
        }
    }
    size_t packets = 0, frames = 0;
    for (auto _ : state) {
        // The receiver must be new each round because SRTP replay protection would reject packets
        // it has already seen. Its setup is kept out of the timing.
        state.PauseTiming();
        MediaSession r(SessionConfig{}, std::make_unique<Srtp>(false), kT0);
        r.add_line(video_line(Direction::RecvOnly));
        // Empties output left from setup, so that the timed loop doesn't count it.
        while (r.poll_output()) {
        }
        state.ResumeTiming();
        for (const auto& p : wire) {
            r.handle_packet(p, kT0);
            while (auto out = r.poll_output()) {
                frames += std::holds_alternative<Event>(*out);
            }
        }
        packets += wire.size();
    }
    state.counters["packets/s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    // A total over all rounds, not a rate.
    state.counters["frames"] = double(frames);
}
BENCHMARK(BM_ReceivePath);

} // namespace
