/*
 * Turns media samples into protected RTP packets and received packets back into whole frames, for
 * one peer, without touching a socket or a timer itself. The caller feeds in samples, datagrams
 * and the current time, drains the output queue, and comes back when the next deadline is due.
 * Outgoing payloads are numbered and kept for retransmission, then go through the pacer if
 * bandwidth estimation is on, or straight to protection if not. Incoming RTCP drives resends,
 * round-trip times and the estimate, while incoming RTP is routed to a line and reordered. The
 * state has no locks, so calls must not overlap.
 */
#include "kt_webrtc/rtp/session.hpp"

#include "bwe/estimator.hpp"
#include "bwe/feedback.hpp"
#include "bwe/pacer.hpp"
#include "rtp/bytes.hpp"
#include "rtp/demux.hpp"
#include "rtp/nack.hpp"
#include "rtp/packet.hpp"
#include "rtp/packetizer.hpp"
#include "rtp/red.hpp"
#include "rtp/reorder_buffer.hpp"
#include "rtp/rtcp.hpp"
#include "rtp/send_history.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace kt_webrtc::rtp {

std::string WriteError::display() const {
    switch (kind) {
    case Kind::UnknownMid:
        return "unknown media line";
    case Kind::NotSending:
        return "media line does not send";
    case Kind::UnknownPayloadType:
        return "payload type not on the media line";
    case Kind::Malformed:
        return "sample has no NAL units";
    case Kind::TooLarge:
        return "sample too large for one packet";
    }
    // The switch has no default, so only a value outside the listed kinds gets here.
    return "write error";
}

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// NAL units above this cannot leave in mode 0 even with IP fragmentation.
constexpr size_t kMaxSinglePacket = 65000;
// Bounds the table of peers whose receiver reference times are remembered, since SSRCs in received
// reports could otherwise make it grow without end.
constexpr size_t kMaxRrtrPeers = 16;
// Counts copies actually sent, not numbers asked for: entries that are skipped cost nothing.
constexpr size_t kMaxRetransmitPerNack = 512;
// The pacer lets nothing wait much beyond half a second; a copy it dropped from a full queue may
// be asked for again after this.
constexpr Duration kResendQueuedLimit = std::chrono::seconds(1);

// Directions are seen from this side. Any value other than the two listed here makes write refuse
// the sample and keeps padding and sender reports off the line.
bool sends(Direction d) {
    return d == Direction::SendOnly || d == Direction::SendRecv;
}
bool receives(Direction d) {
    return d == Direction::RecvOnly || d == Direction::SendRecv;
}

// RTP ticks per second. Video uses the usual 90 kHz clock and Opus runs at 48 kHz whatever the
// audio was sampled at, so send_reports can turn elapsed time into RTP time.
uint32_t clock_rate(MediaKind kind) {
    return kind == MediaKind::Video ? 90000 : 48000;
}

// SplitMix64: steps the state by a constant, then mixes it into the result. The sequence depends
// only on the seed, so the same seed and the same order of added lines give the same SSRCs and
// starting sequence numbers.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// One second becomes 65536 units. The cast keeps the low 32 bits, so the value wraps after 65536
// seconds, as the wire field does.
uint32_t to_compact(Duration d) { // 1/65536 s
    return static_cast<uint32_t>(duration_cast<microseconds>(d).count() * 65536 / 1000000);
}
// Inverse of to_compact, rounded down to whole microseconds: 6553 units give 99990 us. Widening to
// 64 bits first keeps the product from overflowing.
Duration from_compact(uint32_t v) {
    return microseconds(int64_t(v) * 1000000 / 65536);
}

// What is known about one received stream. It lives only as long as its SSRC: remote_for builds a
// new one when the SSRC changes, so sequence numbers, reordering and loss counts never mix two
// streams.
struct Remote {
    uint32_t ssrc = 0;
    Unwrapper<uint16_t, (uint64_t(1) << 32)> seq;
    Unwrapper<uint32_t> time;
    ReorderBuffer buffer;
    NackTracker nack;
    uint64_t base_seq = 0;
    uint64_t highest = 0;
    uint64_t received = 0;
    // Two sets of marks, because RTCP reports and peer statistics run on separate timers and each
    // measures loss since its own last run. Sharing one set would let either timer cut the other's
    // interval short.
    uint64_t expected_prior = 0, received_prior = 0;             // for report blocks
    uint64_t stats_expected_prior = 0, stats_received_prior = 0; // for peer statistics
    std::optional<uint32_t> last_sr;
    Instant last_sr_at;

    Remote(uint32_t s, bool video, size_t depth, Duration wait)
        : ssrc(s), buffer(video, depth, wait) {}
    // Both ends count: with base_seq 100 and highest 109, ten packets were expected. Valid once
    // handle_media has set base_seq from the first packet.
    uint64_t expected() const { return highest - base_seq + 1; }
};

// One media line with both its directions: the numbering and history of what it sends, and the
// stream it receives, if one has been seen. Lines are never removed, so an index into the vector
// stays valid, but a pointer or reference does not survive adding another line.
struct Line {
    LineConfig cfg;
    uint32_t ssrc = 0;
    uint32_t rtx_ssrc = 0;
    uint16_t seq = 0;
    uint16_t rtx_seq = 0;
    RedEncoder red;
    SendHistory history;
    uint64_t packets_sent = 0, bytes_sent = 0, octets_sent = 0;
    std::optional<uint32_t> last_rtp_time;
    Instant last_capture_at; // the capture instant of last_rtp_time
    std::optional<Duration> rtt;
    std::optional<float> egress_loss;
    std::optional<Remote> remote;
    std::optional<uint32_t> remote_rtx_ssrc;

    // history reads cfg and not the moved-from parameter, which works because cfg is declared, and
    // so initialised, first. value_or evaluates its argument either way, so each line draws four
    // random numbers even when its SSRCs are configured, and fixing one SSRC does not shift the
    // values of later lines.
    Line(LineConfig c, uint64_t& rng) : cfg(std::move(c)), history(cfg.send_history) {
        ssrc = cfg.ssrc.value_or(static_cast<uint32_t>(splitmix(rng)));
        rtx_ssrc = cfg.rtx_ssrc.value_or(static_cast<uint32_t>(splitmix(rng)));
        // The start lies in the lower half of the range, so at least 32768 packets go out before
        // the number first wraps to zero.
        seq = static_cast<uint16_t>(splitmix(rng) & 0x7fff);
        rtx_seq = static_cast<uint16_t>(splitmix(rng) & 0x7fff);
    }
    bool video() const { return cfg.kind == MediaKind::Video; }
    const PayloadConfig* payload(uint8_t pt) const {
        for (const auto& p : cfg.payloads) {
            if (p.pt == pt) {
                return &p;
            }
        }
        return nullptr;
    }
    // Finds the media format that a retransmission payload type repairs. A format without rtx_pt
    // never matches, since an empty optional equals no number.
    const PayloadConfig* payload_of_rtx(uint8_t pt) const {
        for (const auto& p : cfg.payloads) {
            if (p.rtx_pt == pt) {
                return &p;
            }
        }
        return nullptr;
    }
    // Before the first measurement 100 ms stands in, so NACK and resend timing have something to
    // work with from the start.
    Duration rtt_or_default() const { return rtt.value_or(milliseconds(100)); }
};

// The middle bits of a peer's reference time and the local instant it came in. Both go back in a
// DLRR item, from which the peer works out its round trip.
struct RrtrSeen {
    uint32_t compact = 0;
    Instant at;
};

} // namespace

// NTP counts seconds from 1900, the system clock from 1970.
constexpr int64_t kNtpUnixOffsetSeconds = 2'208'988'800;

struct MediaSession::Impl {
    SessionConfig config;
    std::unique_ptr<Protection> protection;
    Instant start;
    // Microseconds since 1970 at `start`: instants map onto the wall clock from this one reading,
    // so the NTP times stay monotonic even when the system clock is stepped.
    int64_t wallclock_start_us;
    // Shared by the lines as they are built, so the order in which they are added decides which
    // values they get.
    uint64_t rng;
    std::vector<Line> lines;
    // Packets and events share one queue, so the caller sees them in the order they arose.
    std::deque<Output> out;
    Instant next_rtcp;
    Instant next_stats;
    std::map<uint32_t, RrtrSeen> rrtrs;
    uint64_t bytes_received = 0, bytes_sent = 0;
    uint64_t padding_bytes = 0, padding_packets = 0;

    // Bandwidth estimation: both sides of transport-wide feedback, and the pacer.
    std::optional<bwe::BandwidthEstimator> estimator;
    // Present exactly when estimator is, as the constructor creates both or neither. Code that has
    // checked one may use the other unchecked.
    std::optional<bwe::Pacer> pacer;
    bwe::FeedbackRecorder recorder;
    Instant next_feedback;
    Instant last_feedback;
    // The latest instant a public method was given. It never goes back, even if a caller passes an
    // older time, and it serves paths that get no instant of their own, such as next_timeout and
    // send_payload.
    Instant now;
    std::optional<double> reported_estimate;
    Instant reported_at;

    // The initialisers after the first read config and not c, which has been moved from by then.
    // That relies on config being declared before wallclock_start_us and rng.
    Impl(SessionConfig c, std::unique_ptr<Protection> p, Instant now)
        : config(std::move(c)), protection(std::move(p)), start(now),
          wallclock_start_us(
              duration_cast<microseconds>(
                  config.wallclock_at_start.value_or(std::chrono::system_clock::now())
                      .time_since_epoch())
                  .count()),
          rng(config.random_seed), next_rtcp(now + config.rtcp_interval),
          next_stats(now + config.stats_interval), recorder(now),
          next_feedback(now + config.feedback_interval), last_feedback(now), now(now) {
        // The lower bound leaves room for fragmentation headers plus some data; the upper one
        // keeps fragments within what write accepts for one packet.
        config.max_payload = std::clamp<size_t>(config.max_payload, 64, kMaxSinglePacket);
        if (config.bandwidth_estimation) {
            estimator.emplace(config.initial_bitrate, 1e9, now);
            pacer.emplace(estimator->estimate());
        }
    }

    bwe::Priority priority_of(const Line& line, bool retransmission) const {
        if (!line.video()) {
            return bwe::Priority::Audio;
        }
        return retransmission ? bwe::Priority::Retransmission : bwe::Priority::Video;
    }

    // A line without transport_cc gets no transport-wide number in its packets. write_rtp then has
    // no offset to return, and release skips the numbering.
    ExtensionIds extension_ids(const Line& line) const {
        return {config.mid_extension_id,
                line.cfg.transport_cc ? config.transport_cc_extension_id : std::nullopt};
    }

    // Seconds go in the upper 32 bits and the binary fraction in the lower 32. Half a second is
    // 500000 us, shifted left by 32 and divided by 1000000, which gives 0x80000000. The remainder
    // is below 1000000, so the shift cannot overflow 64 bits.
    uint64_t ntp(Instant now) const {
        auto us = wallclock_start_us + duration_cast<microseconds>(now - start).count() +
                  kNtpUnixOffsetSeconds * 1'000'000;
        us = std::max<int64_t>(us, 0);
        // Seconds wrap into the next NTP era (2036) as the 32-bit field does.
        uint64_t secs = static_cast<uint64_t>(us / 1000000) & 0xffffffffull;
        uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
        return secs << 32 | frac;
    }

    Line* find(const Mid& mid) {
        for (auto& l : lines) {
            if (l.cfg.mid == mid) {
                return &l;
            }
        }
        return nullptr;
    }

    void emit(Event e) { out.emplace_back(std::move(e)); }

    // Last step for media and retransmissions. With a pacer the packet is queued unprotected,
    // because its transport-wide number is still to be filled in; without one it is protected and
    // queued for output right away. resend_of carries the original sequence number of a
    // retransmission, so that pace can find its history entry.
    void send_rtp(Line& line, std::vector<uint8_t> packet, size_t seq_offset,
                  bwe::Priority priority, Instant at,
                  std::optional<uint16_t> resend_of = std::nullopt) {
        ++line.packets_sent;
        line.bytes_sent += packet.size();
        if (pacer) {
            // The queue keeps an index and not a pointer, because add_line may move the lines
            // while a packet waits.
            size_t index = static_cast<size_t>(&line - lines.data());
            pacer->push(
                bwe::PacedPacket{std::move(packet), index, seq_offset, priority, at, resend_of},
                at);
            pace(at);
            return;
        }
        if (!protection->protect_rtp(packet)) {
            return;
        }
        bytes_sent += packet.size();
        out.emplace_back(Packet{std::move(packet)});
    }

    // A packet leaves the pacer: it takes its transport-wide number now, as the estimator
    // compares send and arrival times.
    void release(std::vector<uint8_t> packet, size_t seq_offset, Instant at) {
        // An offset of zero means that the packet carries no transport-wide number. The two bytes
        // are written big-endian before protection, which has to see the final header.
        if (seq_offset && seq_offset + 2 <= packet.size()) {
            uint16_t seq = estimator->on_send(packet.size(), at, pacer->cluster());
            packet[seq_offset] = static_cast<uint8_t>(seq >> 8);
            packet[seq_offset + 1] = static_cast<uint8_t>(seq);
        }
        if (!protection->protect_rtp(packet)) {
            return;
        }
        // Called after protection, so the pacer counts the size that really goes out, including
        // what protection added.
        pacer->on_sent(packet.size(), at);
        bytes_sent += packet.size();
        out.emplace_back(Packet{std::move(packet)});
    }

    // Padding fills a probe cluster where media runs short: padding-only packets on the video
    // line's retransmission stream, which receivers count and discard.
    bool send_padding(size_t wanted, Instant at) {
        // Takes the first video line that sends, has transport-wide numbers and has a
        // retransmission type on its first format. The numbers come from rtx_seq, so padding
        // leaves no gaps in the media sequence that the receiver would ask for again.
        for (auto& l : lines) {
            if (!l.video() || !sends(l.cfg.direction) || !l.cfg.transport_cc ||
                l.cfg.payloads.empty() || !l.cfg.payloads.front().rtx_pt) {
                continue;
            }
            RtpHeader h{false,       *l.cfg.payloads.front().rtx_pt,
                        l.rtx_seq++, l.last_rtp_time.value_or(0),
                        l.rtx_ssrc,  l.cfg.mid};
            std::vector<uint8_t> packet;
            size_t offset = write_rtp(packet, h, extension_ids(l), {}, 0);
            // Without a transport-wide number the estimator could learn nothing from the padding,
            // so none is sent.
            if (!offset) {
                return false;
            }
            // RTP padding ends with a byte holding its own length, that byte included, hence 1 to
            // 255. For 100 wanted bytes, 99 zeros and a final 100 are added, and 0x20 sets the
            // padding bit in the first header byte. A larger wish is met over several rounds of
            // the loop in pace.
            auto pad = static_cast<uint8_t>(std::clamp<size_t>(wanted, 1, 255));
            packet.insert(packet.end(), pad - 1, 0);
            packet.push_back(pad);
            packet[0] |= 0x20;
            padding_bytes += pad;
            ++padding_packets;
            // Goes straight to release, past the pacer's queue. packets_sent therefore stays at
            // zero on a line that has sent nothing but padding, and send_reports does not make it
            // a sender.
            release(std::move(packet), offset, at);
            return true;
        }
        return false;
    }

    // Sends what the pacer allows at this instant. A new probe starts first so that it applies to
    // the packets popped next, and padding comes last so that it only fills what waiting media has
    // left over. Runs after each push, on transport feedback and on timeouts.
    void pace(Instant at) {
        if (!pacer) {
            return;
        }
        if (auto probe = estimator->poll_probe(at)) {
            pacer->start_probe(*probe, at);
        }
        while (auto p = pacer->pop(at)) {
            // The copy's round trip starts now and not when it was queued, so retransmit measures
            // its spacing from here. The lookup may fail, as newer packets can have taken the slot
            // while the copy waited.
            if (p->resend_of && p->line < lines.size()) {
                if (SentPacket* original = lines[p->line].history.find(*p->resend_of)) {
                    original->resent_at = at;
                    original->resend_queued_at.reset();
                }
            }
            release(std::move(p->bytes), p->twcc_offset, at);
        }
        while (size_t wanted = pacer->padding_wanted(at)) {
            if (!send_padding(wanted, at)) {
                break;
            }
        }
    }

    // Feeds round trips and the send rate to the estimator, then hands the new estimate to the
    // pacer. Called after on_feedback and before pace, so packets released next already follow the
    // new rate.
    void on_estimate_input(Instant at) {
        for (const auto& l : lines) {
            if (l.video() && l.rtt) {
                estimator->on_rtt(*l.rtt);
            }
        }
        estimator->on_send_rate(pacer->send_rate(at));
        double est = estimator->estimate();
        pacer->set_estimate(est);
        // A drop is reported at once; growth at most ten times a second, and the value is
        // repeated every second so that a late listener learns it.
        bool report = !reported_estimate || est < 0.95 * *reported_estimate ||
                      (std::abs(est - *reported_estimate) > 0.01 * *reported_estimate &&
                       at - reported_at >= milliseconds(100)) ||
                      at - reported_at >= std::chrono::seconds(1);
        if (report) {
            reported_estimate = est;
            reported_at = at;
            emit(event::BandwidthEstimate{est});
        }
    }

    // Both deadlines are reset before the messages are taken, so next_timeout does not return the
    // old one again. The recorder may hand out several messages, and each leaves as its own RTCP
    // packet. The sender SSRC is that of the first line, or 1 before there are lines.
    void send_feedback(Instant at) {
        last_feedback = at;
        next_feedback = at + config.feedback_interval;
        uint32_t sender = lines.empty() ? 1 : lines.front().ssrc;
        for (auto& f : recorder.take(sender)) {
            std::vector<uint8_t> c;
            write_rtcp(c, f);
            send_rtcp(std::move(c));
        }
    }

    void send_rtcp(std::vector<uint8_t> packet) {
        if (!protection->protect_rtcp(packet)) {
            return;
        }
        bytes_sent += packet.size();
        out.emplace_back(Packet{std::move(packet)});
    }

    // Builds the packet before the payload is moved into the history, as write_rtp still reads it.
    // The history keeps the payload and not the packet, because a retransmission gets a header of
    // its own.
    void send_payload(Line& line, uint8_t pt, uint32_t ts, bool marker,
                      std::vector<uint8_t> payload) {
        RtpHeader h{marker, pt, line.seq++, ts, line.ssrc, line.cfg.mid};
        std::vector<uint8_t> packet;
        // Numbered as it leaves the pacer.
        size_t offset = write_rtp(packet, h, extension_ids(line), payload, 0);
        line.octets_sent += payload.size();
        line.history.store(
            SentPacket{h.seq, ts, marker, pt, false, std::move(payload), {}, std::nullopt});
        send_rtp(line, std::move(packet), offset, priority_of(line, false), this->now);
    }

    std::expected<void, WriteError> write(const Mid& mid, uint8_t pt, Instant wallclock,
                                          uint64_t media_time, std::span<const uint8_t> bytes,
                                          Instant now) {
        Line* line = find(mid);
        if (!line) {
            return std::unexpected(WriteError{WriteError::Kind::UnknownMid});
        }
        if (!sends(line->cfg.direction)) {
            return std::unexpected(WriteError{WriteError::Kind::NotSending});
        }
        const PayloadConfig* pc = line->payload(pt);
        if (!pc) {
            return std::unexpected(WriteError{WriteError::Kind::UnknownPayloadType});
        }
        // Only the low 32 bits go on the wire, so a media time of 4294967301 is sent as 5. The
        // receiver's unwrapper restores a growing value.
        auto ts = static_cast<uint32_t>(media_time);
        line->last_rtp_time = ts;
        // A caller without a capture time (the zero instant) gets the time of the write.
        line->last_capture_at = wallclock == Instant{} ? now : wallclock;
        if (pc->codec == Codec::Opus) {
            // Opus has no fragmentation over RTP: a frame has to fit in one packet or is refused.
            if (bytes.size() > config.max_payload) {
                return std::unexpected(WriteError{WriteError::Kind::TooLarge});
            }
            if (line->cfg.red_pt && line->cfg.red) {
                auto red = line->red.encode(pt, ts, bytes);
                if (red.size() > config.max_payload) { // the redundant copy does not fit
                    line->red.reset();
                    red = line->red.encode(pt, ts, bytes);
                }
                send_payload(*line, *line->cfg.red_pt, ts, false, std::move(red));
                return {};
            }
            send_payload(*line, pt, ts, false, {bytes.begin(), bytes.end()});
            return {};
        }
        Payloads payloads;
        if (pc->codec == Codec::H265) {
            packetize_h265(bytes, config.max_payload, payloads);
        } else {
            packetize_h264(bytes, config.max_payload, pc->packetization_mode, payloads);
        }
        if (payloads.empty()) {
            return std::unexpected(WriteError{WriteError::Kind::Malformed});
        }
        // Sizes are checked before anything is sent. Failing halfway would leave the peer with
        // part of a frame and use up sequence numbers for it.
        for (const auto& p : payloads) {
            if (p.size() > kMaxSinglePacket) {
                return std::unexpected(WriteError{WriteError::Kind::TooLarge});
            }
        }
        for (size_t i = 0; i < payloads.size(); ++i) {
            // The marker goes on the last packet of the sample, which tells the receiver that the
            // frame is complete. All packets of the sample share one timestamp.
            send_payload(*line, pt, ts, i + 1 == payloads.size(), std::move(payloads[i]));
        }
        return {};
    }

    // ---- receiving ----

    std::vector<RouteEntry> routes() const {
        std::vector<RouteEntry> r;
        r.reserve(lines.size());
        for (const auto& l : lines) {
            RouteEntry e{l.cfg.mid, {}, {}};
            if (l.remote) {
                e.ssrcs.push_back(l.remote->ssrc);
            }
            if (l.remote_rtx_ssrc) {
                e.ssrcs.push_back(*l.remote_rtx_ssrc);
            }
            for (const auto& p : l.cfg.payloads) {
                e.pts.push_back(p.pt);
                if (p.rtx_pt) {
                    e.pts.push_back(*p.rtx_pt);
                }
            }
            if (l.cfg.red_pt) {
                e.pts.push_back(*l.cfg.red_pt);
            }
            r.push_back(std::move(e));
        }
        return r;
    }

    // Unprotects and parses the packet, finds its line and tells media from retransmission by
    // payload type. A packet that fails a step is dropped without an event. now drives the
    // buffers, while arrived only goes into the feedback, where delay matters.
    void handle_rtp(std::vector<uint8_t>& data, Instant now, Instant arrived) {
        if (!protection->unprotect_rtp(data)) {
            return;
        }
        auto view = parse_rtp(
            data, ExtensionIds{config.mid_extension_id, config.transport_cc_extension_id});
        if (!view) {
            return;
        }
        // Recorded before routing, so padding and packets that no line takes still show up in the
        // feedback. Otherwise the peer would count them as lost and lower its estimate.
        if (view->transport_seq) {
            recorder.on_packet(*view->transport_seq, view->header.ssrc, arrived);
        }
        auto routed = route(view->header, routes());
        if (!routed) {
            return;
        }
        Line& line = lines[*routed];
        if (!receives(line.cfg.direction)) {
            return;
        }
        bytes_received += data.size();
        const auto& h = view->header;
        if (const PayloadConfig* media = line.payload_of_rtx(h.pt)) {
            handle_rtx(line, h, view->payload, media->pt, now);
        } else if (line.payload(h.pt) || (line.cfg.red_pt && h.pt == *line.cfg.red_pt)) {
            handle_media(line, h, view->payload, now);
        } else {
            return;
        }
        deliver(line, now);
    }

    // A new SSRC replaces the whole receive state, including frames still waiting in the buffer
    // and the pending NACKs. The returned reference is valid until the next replacement.
    Remote& remote_for(Line& line, uint32_t ssrc) {
        if (!line.remote || line.remote->ssrc != ssrc) {
            line.remote.emplace(ssrc, line.video(), line.cfg.reorder_packets, line.cfg.loss_wait);
        }
        return *line.remote;
    }

    void handle_media(Line& line, const RtpHeader& h, std::span<const uint8_t> payload,
                      Instant now) {
        // Has to be worked out before remote_for, after which the SSRCs always match.
        bool fresh = !line.remote || line.remote->ssrc != h.ssrc;
        Remote& r = remote_for(line, h.ssrc);
        uint64_t seq = r.seq.unwrap(h.seq);
        uint64_t time = r.time.unwrap(h.timestamp);
        if (seq == decltype(r.seq)::kTooOld || time == decltype(r.time)::kTooOld) {
            return;
        }
        if (fresh) {
            r.base_seq = r.highest = seq;
            r.expected_prior = r.stats_expected_prior = 0;
        }
        // A late packet raises received but not highest, so it makes up for a loss that was
        // counted earlier.
        r.highest = std::max(r.highest, seq);
        ++r.received;
        if (line.video()) {
            r.nack.on_packet(seq, now);
        }
        if (line.cfg.red_pt && h.pt == *line.cfg.red_pt) {
            auto blocks = decode_red(payload);
            if (!blocks) {
                return;
            }
            for (const auto& b : *blocks) {
                // The first two tests keep the subtractions below from wrapping under zero. A
                // block at distance 1 in packet 1000 is inserted as packet 999, with its own
                // earlier timestamp, and can fill the gap if that packet was lost.
                if (b.distance > seq || b.timestamp_offset > time || !line.payload(b.pt)) {
                    continue;
                }
                r.buffer.insert(ReceivedPacket{seq - b.distance,
                                               time - b.timestamp_offset,
                                               false,
                                               b.pt,
                                               {b.data.begin(), b.data.end()},
                                               now});
            }
            return;
        }
        r.buffer.insert(
            ReceivedPacket{seq, time, h.marker, h.pt, {payload.begin(), payload.end()}, now});
    }

    // The first two payload bytes hold the original sequence number; the rest is the original
    // payload. The number is unwrapped by the media stream's own unwrapper, so the repaired packet
    // lands in its place in the buffer, under the media payload type.
    void handle_rtx(Line& line, const RtpHeader& h, std::span<const uint8_t> payload,
                    uint8_t media_pt, Instant now) {
        if (!line.remote || payload.size() < 2) {
            return; // a retransmission of a stream never seen
        }
        line.remote_rtx_ssrc = h.ssrc;
        Remote& r = *line.remote;
        uint64_t seq = r.seq.unwrap(read_u16(payload.data()));
        uint64_t time = r.time.unwrap(h.timestamp);
        if (seq == decltype(r.seq)::kTooOld || time == decltype(r.time)::kTooOld) {
            return;
        }
        // Tells the tracker that the packet has come, so that it need not be asked for again.
        r.nack.on_packet(seq, now);
        auto rest = payload.subspan(2);
        // Not counted as received: loss figures describe the path, before repair.
        r.buffer.insert(
            ReceivedPacket{seq, time, h.marker, media_pt, {rest.begin(), rest.end()}, now});
    }

    // Hands out the frames that the buffer is ready to release. It runs after received media and
    // also on timeouts, because a frame held back by a gap can become due through time alone.
    void deliver(Line& line, Instant now) {
        if (!line.remote) {
            return;
        }
        while (auto frame = line.remote->buffer.pop(now)) {
            const PayloadConfig* pc = line.payload(frame->pt);
            if (!pc) {
                continue;
            }
            std::shared_ptr<const std::vector<uint8_t>> data;
            // An Opus frame is a single packet, so its payload can be moved out whole. Video
            // payloads are only viewed through spans while the depacketizer joins them, so frame
            // has to stay alive until then.
            if (pc->codec == Codec::Opus) {
                data = std::make_shared<const std::vector<uint8_t>>(
                    std::move(frame->packets.front().payload));
            } else {
                std::vector<std::span<const uint8_t>> parts;
                parts.reserve(frame->packets.size());
                for (const auto& p : frame->packets) {
                    parts.emplace_back(p.payload);
                }
                auto au =
                    pc->codec == Codec::H265 ? depacketize_h265(parts) : depacketize_h264(parts);
                if (!au) {
                    line.remote->buffer.mark_broken();
                    continue;
                }
                data = std::make_shared<const std::vector<uint8_t>>(std::move(*au));
            }
            emit(event::MediaData{line.cfg.mid, frame->pt, frame->time, frame->contiguous,
                                  std::move(data)});
        }
    }

    // How long after a copy leaves a NACK can prove it lost: the copy's way there and the NACK's
    // way back, queueing included. The feedback sees the queue as it is now; sender reports
    // come once a second and are lost with everything else in a full queue.
    Duration resend_spacing(const Line& line) const {
        // The estimator's round trip comes first, then the line's own, then 100 ms. The floor of 5
        // ms keeps a very short path from drawing a copy for each of several NACKs in a row.
        std::optional<Duration> rtt = estimator ? estimator->round_trip() : std::nullopt;
        return std::max<Duration>(rtt.value_or(line.rtt_or_default()), milliseconds(5));
    }

    void retransmit(Line& line, const std::vector<uint16_t>& seqs, Instant now) {
        size_t budget = kMaxRetransmitPerNack;
        Duration spacing = resend_spacing(line);
        // Numbers no longer in the history are skipped. With a spacing of 100 ms, a copy that left
        // at 0 ms is not repeated for a NACK at 60 ms but is for one at 120 ms. While a copy still
        // waits in the pacer, the longer queue limit applies as well.
        for (uint16_t s : seqs) {
            if (budget == 0) {
                return;
            }
            SentPacket* p = line.history.find(s);
            if (!p || (p->resent_at != Instant{} && now - p->resent_at < spacing)) {
                continue;
            }
            // Behind a full bottleneck the receiver asks again before the waiting copy has even
            // left; a second copy would only lengthen the queue that lost the first.
            if (p->resend_queued_at && now - *p->resend_queued_at < kResendQueuedLimit) {
                continue;
            }
            // With a pacer this is provisional: pace overwrites it when the copy really leaves.
            // Without one the copy goes out in this call, so no queue time is set.
            p->resent_at = now;
            if (pacer) {
                p->resend_queued_at = now;
            }
            --budget;
            const PayloadConfig* pc = line.payload(p->pt);
            std::vector<uint8_t> packet;
            size_t offset = 0;
            // With a retransmission type the copy goes out on its own SSRC and sequence, with the
            // original number in front of the payload. Otherwise the packet is repeated under its
            // first sequence number.
            if (pc && pc->rtx_pt) {
                std::vector<uint8_t> payload;
                payload.reserve(2 + p->payload.size());
                put_u16(payload, p->seq);
                payload.insert(payload.end(), p->payload.begin(), p->payload.end());
                RtpHeader h{p->marker,    *pc->rtx_pt,   line.rtx_seq++,
                            p->timestamp, line.rtx_ssrc, line.cfg.mid};
                offset = write_rtp(packet, h, extension_ids(line), payload, 0);
            } else {
                RtpHeader h{p->marker, p->pt, p->seq, p->timestamp, line.ssrc, line.cfg.mid};
                offset = write_rtp(packet, h, extension_ids(line), p->payload, 0);
            }
            // s is passed along so that pace can mark the history entry when the copy leaves. p is
            // not used after this point.
            send_rtp(line, std::move(packet), offset, priority_of(line, true), now, s);
        }
    }

    Line* line_by_local_ssrc(uint32_t ssrc) {
        for (auto& l : lines) {
            if (l.ssrc == ssrc) {
                return &l;
            }
        }
        return nullptr;
    }
    Line* line_by_remote_ssrc(uint32_t ssrc) {
        for (auto& l : lines) {
            if (l.remote && l.remote->ssrc == ssrc) {
                return &l;
            }
        }
        return nullptr;
    }

    // Reports about SSRCs that are not ours are skipped. The round trip is now minus the time our
    // report carried minus how long the peer held it: with 20000 now, 10000 sent and 3447 held,
    // 6553 units remain, about 100 ms.
    void on_report_blocks(const std::vector<ReportBlock>& blocks, Instant now) {
        uint32_t now_compact = ntp_compact(ntp(now));
        for (const auto& b : blocks) {
            Line* l = line_by_local_ssrc(b.ssrc);
            if (!l) {
                continue;
            }
            // The wire value is a fraction of 256, so 64 means a quarter lost.
            l->egress_loss = b.fraction_lost / 256.0f;
            // Zero means that the peer has not had a sender report from us yet, so there is
            // nothing to measure.
            if (b.last_sr != 0) {
                uint32_t rtt = now_compact - b.last_sr - b.delay_since_last_sr;
                // The subtraction is unsigned, so it stays right when the compact time wraps, and
                // a negative result turns into a huge number that this test also rejects.
                if (rtt < (1u << 20)) { // beyond 16 s is a confused peer
                    l->rtt = from_compact(rtt);
                }
            }
        }
    }

    void handle_rtcp(std::vector<uint8_t>& data, Instant now) {
        if (!protection->unprotect_rtcp(data)) {
            return;
        }
        bytes_received += data.size();
        for (auto& packet : parse_rtcp(data)) {
            if (auto* sr = std::get_if<SenderReport>(&packet)) {
                // Kept for the next report block, which echoes this time and the delay since, so
                // the peer can measure its round trip.
                if (Line* l = line_by_remote_ssrc(sr->ssrc)) {
                    l->remote->last_sr = ntp_compact(sr->ntp);
                    l->remote->last_sr_at = now;
                }
                on_report_blocks(sr->reports, now);
            } else if (auto* rr = std::get_if<ReceiverReport>(&packet)) {
                on_report_blocks(rr->reports, now);
            } else if (auto* nack = std::get_if<Nack>(&packet)) {
                if (Line* l = line_by_local_ssrc(nack->media_ssrc)) {
                    retransmit(*l, nack->seqs, now);
                }
            } else if (auto* pli = std::get_if<Pli>(&packet)) {
                if (Line* l = line_by_local_ssrc(pli->media_ssrc)) {
                    emit(event::KeyframeRequest{l->cfg.mid});
                }
            } else if (auto* fir = std::get_if<Fir>(&packet)) {
                for (uint32_t ssrc : fir->media_ssrcs) {
                    if (Line* l = line_by_local_ssrc(ssrc)) {
                        emit(event::KeyframeRequest{l->cfg.mid});
                        break;
                    }
                }
            } else if (auto* rrtr = std::get_if<Rrtr>(&packet)) {
                // A peer already in the table is updated in place. A new one arriving at a full
                // table takes the place of the entry with the lowest SSRC, as the map is ordered
                // by it.
                if (rrtrs.size() >= kMaxRrtrPeers && !rrtrs.contains(rrtr->ssrc)) {
                    rrtrs.erase(rrtrs.begin());
                }
                rrtrs[rrtr->ssrc] = RrtrSeen{ntp_compact(rrtr->ntp), now};
            } else if (auto* fb = std::get_if<TransportFeedback>(&packet)) {
                if (estimator) {
                    // The order matters: the feedback updates the estimate, the estimate sets the
                    // pacer's rate, and only then are waiting packets released.
                    estimator->on_feedback(*fb, now);
                    on_estimate_input(now);
                    pace(now);
                }
            } else if (auto* dlrr = std::get_if<Dlrr>(&packet)) {
                // Same sum as in on_report_blocks, but from our RRTR. It gives a line a round trip
                // even if it only receives and so gets no report blocks about itself.
                uint32_t now_compact = ntp_compact(ntp(now));
                for (const auto& item : dlrr->items) {
                    Line* l = line_by_local_ssrc(item.ssrc);
                    if (!l || item.last_rr == 0) {
                        continue;
                    }
                    uint32_t rtt = now_compact - item.last_rr - item.delay_since_last_rr;
                    if (rtt < (1u << 20)) {
                        l->rtt = from_compact(rtt);
                    }
                }
            }
        }
    }

    // ---- timers ----

    ReportBlock report_block(Remote& r, Instant now) {
        uint64_t expected = r.expected();
        uint64_t expected_interval = expected - r.expected_prior;
        // Duplicates can make received exceed expected; the test below then leaves the fraction at
        // zero.
        uint64_t received_interval = r.received - std::min(r.received, r.received_prior);
        r.expected_prior = expected;
        r.received_prior = r.received;
        ReportBlock b;
        b.ssrc = r.ssrc;
        if (expected_interval > received_interval) {
            // 100 expected and 95 received give 5 * 256 / 100 = 12. A total loss would give 256,
            // which does not fit the byte, hence the cap at 255. The divisor cannot be zero inside
            // this branch.
            b.fraction_lost = static_cast<uint8_t>(std::min<uint64_t>(
                255, (expected_interval - received_interval) * 256 / expected_interval));
        }
        // Negative when duplicates outnumber losses. The clamp is the range of the signed 24-bit
        // field.
        int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(r.received);
        b.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7fffff));
        b.highest_seq = static_cast<uint32_t>(r.highest);
        if (r.last_sr) {
            b.last_sr = *r.last_sr;
            b.delay_since_last_sr = to_compact(now - r.last_sr_at);
        }
        return b;
    }

    // Sends one compound for each line, led by a sender or receiver report as RTCP requires, then
    // the CNAME. RRTR goes out on receiving lines, and DLRR answers the peers' RRTRs on lines that
    // have sent.
    void send_reports(Instant now) {
        for (auto& l : lines) {
            std::vector<uint8_t> c;
            std::vector<ReportBlock> blocks;
            if (l.remote && receives(l.cfg.direction)) {
                blocks.push_back(report_block(*l.remote, now));
            }
            // packets_sent above zero implies a write that set last_rtp_time, which makes the
            // dereference below valid.
            bool sender = sends(l.cfg.direction) && l.packets_sent > 0;
            if (sender) {
                // The RTP time of this instant, counted on from the last sample's capture.
                int64_t since_capture =
                    duration_cast<microseconds>(now - l.last_capture_at).count();
                // Half a second after the capture, video adds 45000 ticks. A capture time later
                // than now gives a negative difference, which the unsigned cast and sum turn into
                // the right smaller timestamp.
                uint32_t rtp_time = *l.last_rtp_time +
                                    static_cast<uint32_t>(
                                        since_capture * int64_t(clock_rate(l.cfg.kind)) / 1000000);
                write_rtcp(c, SenderReport{l.ssrc, ntp(now), rtp_time,
                                           static_cast<uint32_t>(l.packets_sent),
                                           static_cast<uint32_t>(l.octets_sent), blocks});
            } else {
                write_rtcp(c, ReceiverReport{l.ssrc, blocks});
            }
            write_rtcp(c, Sdes{l.ssrc, config.cname});
            if (receives(l.cfg.direction)) {
                write_rtcp(c, Rrtr{l.ssrc, ntp(now)});
            }
            if (sender && !rrtrs.empty()) {
                Dlrr d{l.ssrc, {}};
                for (const auto& [ssrc, seen] : rrtrs) {
                    d.items.push_back({ssrc, seen.compact, to_compact(now - seen.at)});
                }
                write_rtcp(c, d);
            }
            send_rtcp(std::move(c));
        }
    }

    void send_nacks(Line& l, Instant now) {
        if (!l.video() || !l.remote || !receives(l.cfg.direction)) {
            return;
        }
        // The round trip paces repeated requests, and loss_wait is the time the buffer holds a gap
        // open.
        auto due = l.remote->nack.due(now, l.rtt_or_default(), l.cfg.loss_wait);
        if (due.empty()) {
            return;
        }
        Nack n{l.ssrc, l.remote->ssrc, {}};
        for (uint64_t s : due) {
            n.seqs.push_back(static_cast<uint16_t>(s));
        }
        std::vector<uint8_t> c;
        // The compound opens with an empty receiver report, as RTCP wants a report first. Calling
        // report_block here would move the loss marks and falsify the next regular report.
        write_rtcp(c, ReceiverReport{l.ssrc, {}});
        write_rtcp(c, n);
        send_rtcp(std::move(c));
    }

    // Emits figures for each line and then one summary for the peer. Byte and packet counts are
    // running totals, whereas ingress loss covers only the time since the last call.
    void send_stats(Instant now) {
        event::PeerStats peer{
            now, bytes_received, bytes_sent, padding_bytes, padding_packets, {}, {}, {}};
        uint64_t expected = 0, received = 0;
        for (auto& l : lines) {
            if (receives(l.cfg.direction)) {
                emit(event::IncomingStats{l.cfg.mid, l.rtt});
            }
            if (sends(l.cfg.direction)) {
                emit(event::OutgoingStats{l.cfg.mid, now, l.bytes_sent, l.packets_sent});
                if (l.egress_loss) {
                    // The worst line stands for the peer, so loss on one line is not hidden by the
                    // others.
                    peer.egress_loss = std::max(peer.egress_loss.value_or(0), *l.egress_loss);
                }
            }
            // Video wins over audio: with 40 ms on an audio line and 60 ms on a video line the
            // peer gets 60 ms, in either order. Among several video lines the last one counts.
            if (l.rtt && (!peer.rtt || l.video())) {
                peer.rtt = l.rtt;
            }
            if (l.remote) {
                Remote& r = *l.remote;
                expected += r.expected() - r.stats_expected_prior;
                received += r.received - std::min(r.received, r.stats_received_prior);
                r.stats_expected_prior = r.expected();
                r.stats_received_prior = r.received;
            }
        }
        // Without expected packets the loss stays empty, which tells silence apart from a clean
        // path at 0.
        if (expected > 0) {
            peer.ingress_loss =
                expected > received ? float(expected - received) / float(expected) : 0.0f;
        }
        emit(peer);
    }

    // May be called early or late: the parts check for themselves what is due.
    void handle_timeout(Instant now) {
        pace(now);
        // Regular feedback waits for next_feedback. A gap in the received numbers brings it
        // forward to feedback_after_gap past the last message, so the sender learns of loss
        // sooner.
        if (recorder.pending() &&
            (now >= next_feedback ||
             (recorder.gap_seen() && now >= last_feedback + config.feedback_after_gap))) {
            send_feedback(now);
        }
        for (auto& l : lines) {
            send_nacks(l, now);
            deliver(l, now);
        }
        if (now >= next_rtcp) {
            send_reports(now);
            // Counted from now and not from the missed deadline, so a late call does not cause a
            // burst of reports to catch up.
            next_rtcp = now + config.rtcp_interval;
        }
        if (now >= next_stats) {
            send_stats(now);
            next_stats = now + config.stats_interval;
        }
    }

    // The earliest moment at which handle_timeout has work. The feedback condition has to mirror
    // the one there: a later time would delay feedback, an earlier one would wake the caller for
    // nothing. The RTCP and statistics timers always run, so there is always a result.
    std::optional<Instant> next_timeout() const {
        Instant at = std::min(next_rtcp, next_stats);
        if (pacer) {
            if (auto t = pacer->next_time(now)) {
                at = std::min(at, *t);
            }
        }
        if (recorder.pending()) {
            at = std::min(at,
                          recorder.gap_seen()
                              ? std::min(next_feedback, last_feedback + config.feedback_after_gap)
                              : next_feedback);
        }
        for (const auto& l : lines) {
            if (!l.remote) {
                continue;
            }
            if (auto d = l.remote->buffer.deadline()) {
                at = std::min(at, *d);
            }
            if (auto d = l.remote->nack.deadline()) {
                at = std::min(at, *d);
            }
        }
        return at;
    }
};

MediaSession::MediaSession(SessionConfig config, std::unique_ptr<Protection> protection,
                           Instant now)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(protection), now)) {}
// Defaulted here, where Impl is complete, because deleting it through the unique_ptr needs the
// full type. A moved-from session has no Impl and may only be destroyed or assigned to.
MediaSession::~MediaSession() = default;
MediaSession::MediaSession(MediaSession&&) noexcept = default;
MediaSession& MediaSession::operator=(MediaSession&&) noexcept = default;

// Adds a line, or renegotiates one whose mid is already known. In the second case only the four
// fields below change; SSRCs, sequence numbers, history and the received stream go on, so running
// media is not interrupted. The event is emitted in both cases, and its values are copied out
// before line is moved from.
void MediaSession::add_line(LineConfig line) {
    event::MediaAdded added{line.mid, line.kind, line.direction};
    if (Line* existing = impl_->find(line.mid)) {
        existing->cfg.direction = line.direction;
        existing->cfg.payloads = std::move(line.payloads);
        existing->cfg.red_pt = line.red_pt;
        existing->cfg.transport_cc = line.transport_cc;
    } else {
        impl_->lines.emplace_back(std::move(line), impl_->rng);
    }
    impl_->emit(std::move(added));
}

std::expected<void, WriteError> MediaSession::write(const Mid& mid, uint8_t pt, Instant wallclock,
                                                    uint64_t media_time,
                                                    std::span<const uint8_t> bytes, Instant now) {
    impl_->now = std::max(impl_->now, now);
    return impl_->write(mid, pt, wallclock, media_time, bytes, now);
}

// Works on a copy, because protection is removed in place and the caller's bytes are const. An
// arrival time later than now is cut back to now.
void MediaSession::handle_packet(std::span<const uint8_t> bytes, Instant now,
                                 std::optional<Instant> arrived) {
    impl_->now = std::max(impl_->now, now);
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    if (is_rtcp(data)) {
        impl_->handle_rtcp(data, now);
        return;
    }
    impl_->handle_rtp(data, now, std::min(arrived.value_or(now), now));
    // Ask for what is missing at once rather than at the next timer.
    for (auto& l : impl_->lines) {
        impl_->send_nacks(l, now);
    }
}

void MediaSession::handle_timeout(Instant now) {
    impl_->now = std::max(impl_->now, now);
    impl_->handle_timeout(now);
}

// Hands out one item at a time, oldest first. Other calls only append to the queue, so the caller
// should repeat this until it gets nothing, or packets stay behind.
std::optional<Output> MediaSession::poll_output() {
    if (impl_->out.empty()) {
        return std::nullopt;
    }
    Output o = std::move(impl_->out.front());
    impl_->out.pop_front();
    return o;
}

std::optional<Instant> MediaSession::next_timeout() const {
    return impl_->next_timeout();
}

bool MediaSession::set_reorder_packets(const Mid& mid, size_t packets) {
    Line* l = impl_->find(mid);
    if (!l) {
        return false;
    }
    // Stored in the line as well as in the live buffer, so that a buffer created later for a new
    // SSRC gets the same depth.
    l->cfg.reorder_packets = packets;
    if (l->remote) {
        l->remote->buffer.set_depth(packets);
    }
    return true;
}

bool MediaSession::set_loss_wait(const Mid& mid, Duration wait) {
    Line* l = impl_->find(mid);
    if (!l) {
        return false;
    }
    l->cfg.loss_wait = wait;
    if (l->remote) {
        l->remote->buffer.set_wait(wait);
    }
    return true;
}

bool MediaSession::set_red(const Mid& mid, bool on) {
    Line* l = impl_->find(mid);
    if (!l) {
        return false;
    }
    l->cfg.red = on;
    // The encoder starts afresh, so that after a pause no old frame goes out as the redundant copy
    // of a new one.
    l->red.reset();
    return true;
}

void MediaSession::set_mid_extension(std::optional<uint8_t> id) {
    // Read anew for each packet built or parsed, so it applies from the next one. Packets waiting
    // in the pacer keep the header they were built with.
    impl_->config.mid_extension_id = id;
}

void MediaSession::set_transport_cc_extension(std::optional<uint8_t> id) {
    impl_->config.transport_cc_extension_id = id;
}

void MediaSession::set_desired_bitrate(double bps) {
    if (impl_->estimator) {
        impl_->estimator->set_desired(bps);
        // The pacer takes the new rate at once instead of waiting for the next feedback. No event
        // is emitted here. Without bandwidth estimation the call does nothing.
        impl_->pacer->set_estimate(impl_->estimator->estimate());
    }
}

std::optional<Direction> MediaSession::direction(const Mid& mid) const {
    Line* l = impl_->find(mid);
    return l ? std::optional(l->cfg.direction) : std::nullopt;
}

// Empty both for an unknown mid and for a payload type the line does not list as media;
// retransmission and RED types are not looked up.
std::optional<Codec> MediaSession::codec(const Mid& mid, uint8_t pt) const {
    Line* l = impl_->find(mid);
    const PayloadConfig* p = l ? l->payload(pt) : nullptr;
    return p ? std::optional(p->codec) : std::nullopt;
}

std::vector<PayloadConfig> MediaSession::payloads(const Mid& mid) const {
    Line* l = impl_->find(mid);
    return l ? l->cfg.payloads : std::vector<PayloadConfig>{};
}

} // namespace kt_webrtc::rtp
