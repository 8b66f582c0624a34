#include "kt_core/arith.hpp"
#include "kt_proto/rt.hpp"

#include <algorithm>
#include <cmath>

namespace kt_proto {

namespace {

constexpr std::uint64_t kPingIntervalUs = 250'000;
constexpr std::uint64_t kPingExpiryUs = 5'000'000;
constexpr std::size_t kMaxOutstanding = 32;
constexpr std::uint64_t kSampleWindowUs = 10'000'000;
constexpr std::uint64_t kRecordSpanUs = 5'000'000;
constexpr double kRecordSpacingUs = 1'000'000;
constexpr double kRecordWindowUs = 60'000'000;
constexpr double kJitterGain = 0.0625;
constexpr double kSrttGain = 0.25;

// Peer times are arbitrary 64-bit values: differences wrap instead of overflowing.
std::int64_t signed_diff(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::int64_t>(a - b);
}

void note_transit(ClockEstimate& c, std::int64_t transit) {
    if (c.transit_known) {
        const double change =
            std::fabs(static_cast<double>(transit) - static_cast<double>(c.last_transit));
        c.jitter_us += (change - c.jitter_us) * kJitterGain;
    }
    c.last_transit = transit;
    c.transit_known = true;
}

double clamp_slope(double slope) {
    return std::clamp(slope, -kMaxClockSlope, kMaxClockSlope);
}

void update_estimate(ClockEstimate& c) {
    const auto& samples = c.samples;
    const std::size_t n = samples.size();
    std::vector<std::uint64_t> rtts;
    rtts.reserve(n);
    for (const auto& s : samples) {
        rtts.push_back(s.rtt);
    }
    std::sort(rtts.begin(), rtts.end());
    const double rtt_min = static_cast<double>(rtts.front());
    const double scale = n < 4 ? 500.0 : std::max(static_cast<double>(rtts[3]) - rtt_min, 500.0);

    const std::uint64_t p = samples.back().mid;
    double w_sum = 0, w2_sum = 0, wx = 0, wy = 0;
    std::vector<double> xs, ws;
    xs.reserve(n);
    ws.reserve(n);
    for (const auto& s : samples) {
        const double x = static_cast<double>(signed_diff(s.mid, p));
        const double d = (static_cast<double>(s.rtt) - rtt_min) / scale;
        const double w = 1.0 / ((1.0 + d * d) * (1.0 + d * d));
        xs.push_back(x);
        ws.push_back(w);
        w_sum += w;
        w2_sum += w * w;
        wx += w * x;
        wy += w * s.offset;
    }
    const double x_mean = wx / w_sum;
    const double y_mean = wy / w_sum;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = xs[i] - x_mean;
        sxx += ws[i] * dx * dx;
        sxy += ws[i] * dx * (samples[i].offset - y_mean);
    }
    const double n_eff = w_sum * w_sum / std::max(w2_sum, 1e-12);
    const double spread = std::sqrt(sxx / w_sum) / 1'000'000.0;

    // Long-term records: one point a second, once the samples span 5 s.
    const double t = x_mean + static_cast<double>(p);
    if (kt_core::sat_sub(p, samples.front().mid) >= kRecordSpanUs &&
        (c.records.empty() || t - c.records.back().time >= kRecordSpacingUs)) {
        c.records.push_back({t, y_mean, std::min(n_eff, 8.0)});
    }
    while (!c.records.empty() && t - c.records.front().time > kRecordWindowUs) {
        c.records.pop_front();
    }

    double slope = 0;
    double offset = 0;
    if (c.records.size() >= 5 &&
        c.records.back().time - c.records.front().time >= static_cast<double>(kRecordSpanUs)) {
        double v_sum = 0, vt = 0, vo = 0;
        for (const auto& r : c.records) {
            v_sum += r.weight;
            vt += r.weight * r.time;
            vo += r.weight * r.offset;
        }
        const double t_mean = vt / v_sum;
        const double o_mean = vo / v_sum;
        double stt = 0, sto = 0;
        for (const auto& r : c.records) {
            stt += r.weight * (r.time - t_mean) * (r.time - t_mean);
            sto += r.weight * (r.time - t_mean) * (r.offset - o_mean);
        }
        slope = clamp_slope(stt > 0 ? sto / stt : 0.0);
        offset = o_mean + (static_cast<double>(p) - t_mean) * slope;
    } else {
        slope = clamp_slope(n_eff >= 4 && spread >= 1 && sxx > 0 ? sxy / sxx : 0.0);
        offset = y_mean - x_mean * slope;
    }
    c.valid = true;
    c.anchor_us = p;
    c.offset_us = offset;
    c.slope = slope;
}

void process_pong(ClockEstimate& c, const rt_message::ClockPong& pong, std::uint64_t t4) {
    const auto it = std::find_if(c.outstanding.begin(), c.outstanding.end(), [&](const auto& o) {
        return o.id == pong.id && o.t1_us == pong.t1_us;
    });
    if (it == c.outstanding.end()) {
        return;
    }
    c.outstanding.erase(it);
    const std::uint64_t t1 = pong.t1_us;
    const std::uint64_t t2 = pong.t2_us;
    const std::uint64_t t3 = pong.t3_us;
    if (t4 < t1) {
        return;
    }
    const std::int64_t hold = std::max<std::int64_t>(signed_diff(t3, t2), 0);
    const std::int64_t round = kt_core::sat_sub(
        static_cast<std::int64_t>(std::min<std::uint64_t>(t4 - t1, INT64_MAX)), hold);
    const std::uint64_t rtt = round < 0 ? 0 : static_cast<std::uint64_t>(round);
    const std::int64_t forward = signed_diff(t2, t1);
    const std::int64_t backward = signed_diff(t4, t3);
    const std::int64_t sum = kt_core::wrap_sub(forward, backward);
    const double offset = static_cast<double>(sum) * 0.5;
    const std::uint64_t mid = t1 + (t4 - t1) / 2;

    note_transit(c, backward);

    c.samples.push_back({mid, offset, rtt, forward, backward});
    while (kt_core::sat_sub(mid, c.samples.front().mid) > kSampleWindowUs) {
        c.samples.pop_front();
    }
    if (c.srtt_known) {
        c.srtt_us += (static_cast<double>(rtt) - c.srtt_us) * kSrttGain;
    } else {
        c.srtt_us = static_cast<double>(rtt);
        c.srtt_known = true;
    }
    update_estimate(c);
}

} // namespace

double ClockEstimate::peer_time_at(std::uint64_t local_us) const {
    const double since = static_cast<double>(signed_diff(local_us, anchor_us));
    return static_cast<double>(local_us) + offset_us + slope * since;
}

std::optional<rt_message::ClockPing> make_clock_ping(ClockEstimate& c, std::uint64_t now_us) {
    if (now_us < c.next_ping_at) {
        return std::nullopt;
    }
    c.next_ping_at = kt_core::sat_add(now_us, kPingIntervalUs);
    const std::uint32_t id = c.next_ping_id;
    c.next_ping_id = kt_core::wrap_add<std::uint32_t>(c.next_ping_id, 1);
    std::erase_if(c.outstanding, [&](const OutstandingPing& o) {
        return kt_core::sat_sub(now_us, o.t1_us) >= kPingExpiryUs;
    });
    while (c.outstanding.size() >= kMaxOutstanding) {
        c.outstanding.pop_front();
    }
    c.outstanding.push_back({id, now_us});
    return rt_message::ClockPing{id, now_us};
}

std::optional<rt_message::ClockPong> estimate_clock_offset(ClockEstimate& c,
                                                           const RtMessage& message,
                                                           std::uint64_t arrival_us,
                                                           std::uint64_t send_us) {
    if (const auto* ping = std::get_if<rt_message::ClockPing>(&message)) {
        note_transit(c, signed_diff(arrival_us, ping->t1_us));
        return rt_message::ClockPong{ping->id, ping->t1_us, arrival_us,
                                     std::max(arrival_us, send_us)};
    }
    if (const auto* pong = std::get_if<rt_message::ClockPong>(&message)) {
        process_pong(c, *pong, arrival_us);
    }
    return std::nullopt;
}

} // namespace kt_proto
