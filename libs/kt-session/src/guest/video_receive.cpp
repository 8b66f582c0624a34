// The host's video on the guest: each access unit to the decoder of its stream, lost frames
// noticed by their numbers, and repair asked of the host with a back-off that follows the
// link's round trip.

#include "kt_core/log.hpp"
#include "kt_proto/mux.hpp"
#include "kt_rt/clock.hpp"
#include "kt_video/bitstream.hpp"
#include "state.hpp"

#include <cstdio>
#include <fmt/format.h>

namespace kt_session::guest {

namespace {

namespace cm = kt_proto::cm;
constexpr const char* kTarget = "kt_session::guest_video";
// Limits the doubling of the wait between repair requests to a factor of 32.
constexpr std::uint32_t kMaxBackoffShift = 5;
constexpr std::size_t kMaxDebugNals = 8;

// Compares frame numbers across the wrap: last 2 against rp 4294967295 differs by 3 and is newer,
// last 10 against rp 12 gives -2 and is not. This holds while the two lie less than 2^31 apart.
bool newer_or_same(std::uint32_t last, std::uint32_t rp) {
    return static_cast<std::int32_t>(last - rp) >= 0;
}

void debug_line(const SharedBytes& data, std::uint64_t rtp_time, bool contiguous) {
    std::string nals;
    const auto& bytes = *data;
    std::size_t found = 0;
    // Looks for the start code 00 00 01 and prints the type from the byte after it, at the place
    // where HEVC keeps it: 0x26 gives 19. The bound i + 3 keeps that byte inside the data.
    for (std::size_t i = 0; i + 3 < bytes.size() && found < kMaxDebugNals; ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            nals += fmt::format("{}{}", found == 0 ? "" : ",", (bytes[i + 3] >> 1) & 0x3F);
            ++found;
            // Together with the loop's own step this moves past the start code to the header byte.
            i += 2;
        }
    }
    std::fputs(fmt::format("VID rtp={} len={} contiguous={} nals=[{}]\n", rtp_time, bytes.size(),
                           contiguous, nals)
                   .c_str(),
               stderr);
}

void send_unit(StreamReceiveState& stream, std::uint64_t rtp_time, SharedBytes data) {
    // Marks that the decoder holds data, which per_display_frame checks before it sends a Reset.
    stream.received = true;
    (void)stream.decoder.send(decoder_message::AccessUnit{rtp_time, std::move(data)});
}

// Per-display decoding: the frame carries its display and number.
void per_display_frame(GuestState& s, const kt_proto::DisplayMux& mux, kt_proto::ByteView payload,
                       std::optional<std::uint32_t> rp, std::uint64_t rtp_time, Instant now) {
    Screens& sc = s.screens;
    // Frames per display take over from the single stream: its loss episode is closed, its decoder
    // is reset if it was fed, and its last number no longer counts as a reference.
    if (sc.single_stream) {
        StreamReceiveState& single = *sc.single_stream;
        single.close_episode(now);
        if (single.received) {
            (void)single.decoder.send(decoder_message::Reset{});
            single.received = false;
        }
        single.has_last = false;
    }
    // Otherwise a later return to the single stream would measure its first frame against an old
    // number and see a false gap.
    sc.single_frame_known.reset();
    const std::uint32_t d = mux.display;
    const auto wanted = sc.wanted_displays();
    // Frames of a display nobody wants are dropped before a decoder or a frame number is stored
    // for them.
    if (std::ranges::find(wanted, d) == wanted.end()) {
        return;
    }
    const auto previous = sc.frame_numbers.find(d);
    // The first frame of a display is no gap. After that each number must follow the last one
    // received: 7 after 5 is a gap.
    const bool gap = previous != sc.frame_numbers.end() && mux.frame != previous->second + 1;
    // Stored even if the frame is refused below, so one missing frame shows as one gap; loss_since
    // then carries the loss until it is repaired.
    sc.frame_numbers[d] = mux.frame;
    StreamReceiveState& stream = sc.decoder_for(d);
    // Read before the branches below, which may close the episode.
    const bool was_open = stream.loss_since.has_value();
    // A keyframe needs no earlier frame, so it ends the loss at once. Erasing the record lets the
    // next loss be reported without back-off. It is not counted in recoveries.
    if (mux.keyframe) {
        sc.loss.records.erase(StreamKey(d));
        stream.close_episode(now);
    } else {
        // The frame can be decoded if its recovery point is no newer than the last frame given to
        // the decoder. With last_frame 40, a recovery point of 38 is usable and one of 43 is not.
        const bool usable = rp && stream.has_last && newer_or_same(stream.last_frame, *rp);
        if (!usable) {
            if (!stream.loss_since && !gap) {
                // An ordinary next frame.
            } else {
                if (!stream.loss_since) {
                    // Set once per episode, so further refused frames neither move its start nor
                    // count it again.
                    stream.loss_since = now;
                    ++stream.episodes;
                }
                // last_frame is the newest frame the decoder was given, so the host can repair
                // from there. With none, a keyframe is asked for.
                request_loss_repair(
                    s, d, stream.has_last ? std::optional(stream.last_frame) : std::nullopt, now);
                // The refused frame does not reach the decoder, and last_frame stays where it was.
                return;
            }
        } else if (stream.loss_since) {
            // Counts a loss repaired by a usable frame instead of a keyframe.
            ++stream.recoveries;
            stream.close_episode(now);
        }
    }
    stream.has_last = true;
    stream.last_frame = mux.frame;
    send_unit(stream, rtp_time,
              std::make_shared<const std::vector<uint8_t>>(payload.begin(), payload.end()));
    // Only a repaired loss gets here with was_open set and no keyframe, since a refused frame has
    // returned. Its record goes, so the next loss starts fresh.
    if (was_open && !mux.keyframe) {
        sc.loss.records.erase(StreamKey(d));
    }
}

void single_stream_frame(GuestState& s, SharedBytes data, std::optional<std::uint32_t> number,
                         bool gap, std::optional<std::uint32_t> rp, std::uint64_t rtp_time,
                         Instant now) {
    Screens& sc = s.screens;
    if (!sc.single_stream) {
        return;
    }
    StreamReceiveState& stream = *sc.single_stream;
    // Moves the data out, so each path calls it at most once. A frame without a number clears
    // has_last, and the 0 stored with it is then not used as a reference.
    auto send = [&] {
        stream.has_last = number.has_value();
        stream.last_frame = number.value_or(0);
        send_unit(stream, rtp_time, std::move(data));
    };
    // The keyframe is found in the data itself, with the codec of the format already sent; before
    // that format exists this test is skipped.
    if (stream.format_sent && kt_video::contains_keyframe(stream.format_sent->codec, *data)) {
        sc.loss.records.erase(StreamKey());
        stream.close_episode(now);
        send();
        return;
    }
    // A frame without a number is never usable, so a loss in such a stream ends at a keyframe.
    const bool usable = number && rp && stream.has_last && newer_or_same(stream.last_frame, *rp);
    if (!usable) {
        if (!stream.loss_since && !gap) {
            send();
            return;
        }
        if (!stream.loss_since) {
            stream.loss_since = now;
            ++stream.episodes;
        }
        // Without numbers there is no last good frame to name, which makes this a request for a
        // keyframe.
        request_loss_repair(
            s, StreamKey(),
            number && stream.has_last ? std::optional(stream.last_frame) : std::nullopt, now);
        return;
    }
    if (stream.loss_since) {
        ++stream.recoveries;
        stream.close_episode(now);
        sc.loss.records.erase(StreamKey());
    }
    send();
}

} // namespace

// The first request for a stream goes out at once, and repeats wait longer each time. The callers
// erase the record when the loss ends, and that resets the wait.
void request_loss_repair(GuestState& s, StreamKey key, std::optional<std::uint32_t> last_good,
                         Instant now) {
    LossRequests& loss = s.screens.loss;
    const bool multi = s.screens.multi();
    auto keyframe_request = [&]() -> kt_proto::ControlMessage {
        // A single display is named only in multi mode; otherwise keyframes are asked for in
        // general.
        if (key && multi) {
            return cm::RequestKeyframe{*key};
        }
        return cm::RequestKeyframes{};
    };
    auto it = loss.records.find(key);
    if (it != loss.records.end()) {
        // With a wait of 50 ms the base is 200 ms, so repeats follow after 200, 400, 800 ms and so
        // on, up to 6400 ms.
        const Duration base = 2 * loss.loss_wait + std::chrono::milliseconds(100);
        const Duration backoff = base * (1U << std::min(it->second.requests, kMaxBackoffShift));
        if (now - it->second.requested_at < backoff) {
            ++loss.suppressed;
            KT_LOG_DEBUG(kTarget, "repair request held back");
            return;
        }
        // A repeat asks for a keyframe even if the first request named lost frames, because that
        // one brought no repair within the wait.
        it->second.requested_at = now;
        ++it->second.requests;
        ++loss.sent;
        s.out.ctrl(keyframe_request());
        return;
    }
    loss.records.emplace(key, LossRecord{now, 0});
    ++loss.sent;
    KT_LOG_DEBUG(kTarget, "repair asked of the host ({})", last_good ? "lost frames" : "keyframe");
    if (last_good) {
        // The single stream has no key and is sent as display 0.
        s.out.ctrl(cm::FramesLost{key.value_or(0), *last_good});
        return;
    }
    s.out.ctrl(keyframe_request());
}

void on_keyframe_report(GuestState& s, const KeyframeReport& report, Instant now) {
    // Reports from a decoder share the records and the back-off of lost frames, so both together
    // do not flood the host.
    request_loss_repair(s, report.tagged != 0 ? StreamKey(report.display) : StreamKey(),
                        std::nullopt, now);
}

namespace {

// The host's marks say up to which input of ours it had applied when it captured this frame; the
// frame's id (its RTP time) is what the window's present log reports once it is shown.
void record_input_marks(GuestState& s, kt_proto::ByteView bytes,
                        const std::optional<kt_proto::DisplayMux>& mux, std::uint64_t frame) {
    // Without a waiting click there is nothing to match, and before the welcome our own guest id
    // is not known.
    if (s.click_latency.pending_clicks() == 0 || !s.host.welcomed) {
        return;
    }
    for (const auto& mark : kt_proto::read_input_marks(bytes)) {
        if (mark.participant != s.host.my_guest_id) {
            continue;
        }
        // Must follow the same rule as take_presented, or the mark and the shown frame would not
        // meet.
        const std::optional<std::uint32_t> display =
            mux && s.screens.multi() ? std::optional<std::uint32_t>(mux->display) : std::nullopt;
        s.click_latency.record_ack(display, frame, mark.seq, kt_rt::now_us());
    }
}

} // namespace

void on_video_frame(GuestState& s, const SharedBytes& data, std::uint64_t rtp_time, bool contiguous,
                    Instant now) {
    if (!data) {
        return;
    }
    if (s.debug_video) {
        debug_line(data, rtp_time, contiguous);
    }
    const kt_proto::ByteView bytes(*data);
    const std::optional<std::uint32_t> rp = kt_proto::read_recovery_point(bytes);
    const kt_proto::DisplayMuxRead mux = kt_proto::read_display_mux(bytes);
    // Runs before the frame can reach a decoder, so the mark is on record by the time the frame is
    // shown.
    record_input_marks(s, bytes, mux.mux, rtp_time);
    if (mux.mux && mux.mux->keyframe) {
        KT_LOG_DEBUG(kTarget, "display {}: keyframe {} received, {} bytes", mux.mux->display,
                     mux.mux->frame, data->size());
    }
    // Without a display prefix there is no frame number, so the transport's contiguous flag
    // decides whether frames are missing.
    if (!mux.mux) {
        single_stream_frame(s, data, std::nullopt, !contiguous, rp, rtp_time, now);
        return;
    }
    if (s.screens.multi()) {
        per_display_frame(s, *mux.mux, mux.rest, rp, rtp_time, now);
        return;
    }
    std::optional<std::uint32_t>& known = s.screens.single_frame_known;
    // A numbered frame is judged by its number, so contiguous is not used here. The first one
    // after a reset is no gap.
    const bool gap = known && mux.mux->frame != *known + 1;
    // Follows the frames received, not the frames decoded, so one loss is not seen as a new gap on
    // each later frame.
    known = mux.mux->frame;
    single_stream_frame(
        s, std::make_shared<const std::vector<uint8_t>>(mux.rest.begin(), mux.rest.end()),
        mux.mux->frame, gap, rp, rtp_time, now);
}

} // namespace kt_session::guest
