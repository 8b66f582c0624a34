// The events of the current connection: the link going up and down, lanes opening, lane data,
// the host's video and sound, and the link statistics.

#include "kt_core/log.hpp"
#include "kt_proto/audio.hpp"
#include "kt_proto/encoding.hpp"
#include "kt_rt/clock.hpp"
#include "state.hpp"

namespace kt_session::guest {

namespace {

constexpr const char* kTarget = "kt_session::guest";
// Used as the round trip for repair back-off until the link reports a positive one.
constexpr Duration kDefaultLossWait = std::chrono::milliseconds(100);

using kt_transport::Lane;
namespace ev = kt_transport::event;

// One message of the "cursor" lane.
struct CursorLaneMessage {
    std::uint32_t value = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    std::uint64_t shape = 0;
    bool captured = false;
    KT_PROTO_RECORD(CursorLaneMessage, value, x, y, visible, shape, captured);
};

void on_connected(GuestState& s, bool relayed) {
    KT_LOG_DEBUG(kTarget, "link up{}", relayed ? " (relayed)" : "");
    s.out.event(ge::LinkUp{relayed});
    s.link.connected = true;
    s.link.relayed = relayed;
    // A set lost_at tells a re-join from the first connect. Clearing it stops the reconnect
    // countdown of the 250 ms tick, and the files that were in progress are queued again.
    if (s.link.lost_at) {
        KT_LOG_INFO(kTarget, "connection to the host is back");
        s.out.event(ge::LinkRestored{});
        s.link.lost_at.reset();
        requeue_active_files(s);
    }
}

// Each message that decodes updates position and visibility; a shape is handled only when one is
// named. Bytes that do not decode are dropped and the last cursor stays.
void on_cursor_lane(GuestState& s, kt_proto::ByteView bytes) {
    auto message = kt_proto::decode<CursorLaneMessage>(bytes);
    if (!message) {
        return;
    }
    // Shape 0 names none and leaves the current picture alone.
    if (message->shape != 0) {
        // Remembered even when its picture has not arrived, so that the wanted shape is known
        // apart from the applied one.
        s.cursors.wanted = message->shape;
        auto it = s.cursors.shapes.find(message->shape);
        // The windows are touched only when the shape is new and its picture is at hand; a
        // repeated shape costs no more than the lookup.
        if (s.cursors.applied != message->shape && it != s.cursors.shapes.end()) {
            s.cursors.applied = message->shape;
            s.screens.cursor_image = it->second;
            for (const auto& [display, window] : s.screens.window_list()) {
                window->set_cursor_shape(it->second);
            }
        }
    }
    s.screens.set_cursor(
        CursorState{message->value, message->x, message->y, message->visible, message->captured});
}

// A lossless rate outside what any device plays is a hostile or broken host: the frame is
// dropped rather than sizing an output after it.
bool lossless_rate_ok(std::uint32_t rate) {
    return rate >= kMinLosslessRate && rate <= kMaxLosslessRate;
}

// Opens an output on demand. If the attempt leaves none, this block is dropped and the next one
// comes through here again.
void play_lossless(GuestState& s, const kt_proto::AudioBlock& block, Instant now) {
    if (!lossless_rate_ok(block.rate)) {
        return;
    }
    if (!s.audio.output) {
        // The hint has to be in place before reopen_output, so that the attempt can go by the rate
        // of this block.
        s.audio.rate_hint = block.rate;
        s.audio.reopen_output(now);
    }
    if (s.audio.output) {
        s.audio.output->push_lossless(block);
    }
}

// Called after sound has been handled, so a notice from opening the output need not wait for the
// next 250 ms tick.
void forward_audio_notice(GuestState& s) {
    if (auto notice = s.audio.take_notice()) {
        s.out.event(ge::EngineNotice{notice->text, notice->level});
    }
}

// Classifies the payload by its bytes and hands it to the matching push call of the output.
// Lossless blocks and plain Opus packets can open an output; the two datagram kinds just feed one
// that is already open.
void on_audio_media(GuestState& s, const ev::AudioMedia& media, Instant now) {
    if (!media.data) {
        return;
    }
    const kt_proto::ByteView data(*media.data);
    // Counted before classification, so the reported rate covers what arrived, including sound
    // that is then dropped.
    s.link.audio_bytes += data.size();
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, kt_proto::AudioBlock>) {
                play_lossless(s, payload, now);
            } else if constexpr (std::is_same_v<P, kt_proto::SourceFrame>) {
                if (s.audio.output) {
                    s.audio.output->push_datagram_s(payload.frame);
                }
            } else if constexpr (std::is_same_v<P, kt_proto::MainFrame>) {
                if (s.audio.output) {
                    s.audio.output->push_datagram_t(payload.frame);
                }
            } else {
                if (!s.audio.output) {
                    // Opus timing runs on a 48 kHz line, so that rate is the hint.
                    s.audio.rate_hint = 48000;
                    s.audio.reopen_output(now);
                }
                if (s.audio.output) {
                    s.audio.output->push_opus(media.rtp_time, payload.packet);
                }
            }
        },
        kt_proto::classify_audio_payload(data));
    forward_audio_notice(s);
}

void on_lane_data(GuestState& s, ev::LaneData& data, Instant now) {
    switch (data.lane) {
    case Lane::Ctrl:
        if (auto message = kt_proto::decode_control_message(data.data)) {
            on_control_message(s, *message, now);
        }
        return;
    case Lane::Cursor:
        on_cursor_lane(s, data.data);
        return;
    case Lane::AudioHq:
        // This lane adds to the same count as the media path, so the sound rate covers both ways.
        s.link.audio_bytes += data.data.size();
        if (auto block = kt_proto::decode_audio_block(data.data)) {
            play_lossless(s, *block, now);
        }
        forward_audio_notice(s);
        return;
    case Lane::Rt:
        on_rt_data(s, data.data, kt_rt::now_us());
        return;
    default:
        // The remaining lanes are not interpreted here; their bytes are moved into an event for
        // the embedder.
        s.out.event(ge::LaneData{std::move(data.data), data.lane});
        return;
    }
}

// Turns the measured round trip into the wait behind the repair back-off: at 40 ms,
// request_loss_repair starts from 2 * 40 + 100 = 180 ms.
void on_stats(GuestState& s, const ev::Stats& stats) {
    Duration wait = kDefaultLossWait;
    if (stats.rtt_ms > 0) {
        const auto rtt = std::chrono::duration_cast<Duration>(
            std::chrono::duration<double, std::milli>(stats.rtt_ms));
        // A tiny positive round trip can truncate to zero ticks; the default then stays.
        if (rtt.count() > 0) {
            wait = rtt;
        }
    }
    // The repair state and the outgoing side each hold a copy, so both must be set together.
    s.screens.loss.loss_wait = wait;
    s.out.loss_wait = wait;
    s.link.latest = stats;
}

} // namespace

// May run several times for one loss, since Disconnected and Closed both lead here. Only the first
// call starts the reconnect window, releases control and sends LinkLost.
void on_link_lost(GuestState& s, Instant now) {
    if (!s.link.lost_at) {
        KT_LOG_WARN(kTarget, "connection to the host lost, waiting for a re-join");
        s.link.lost_at = now;
        // Held control ends with the link: the mirror and the windows are told before the flag
        // that is tested here is cleared.
        if (s.host.holding_control) {
            s.screens.control_mirror = false;
            for (const auto& [display, window] : s.screens.window_list()) {
                window->set_control_held(false);
            }
        }
        s.out.event(ge::LinkLost{});
        s.host.holding_control = false;
    }
    s.link.connected = false;
}

void on_transport_event(GuestState& s, kt_transport::TransportEvent event, Instant now) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::Connected>) {
                on_connected(s, e.relayed);
            } else if constexpr (std::is_same_v<E, ev::Disconnected> ||
                                 std::is_same_v<E, ev::Closed>) {
                on_link_lost(s, now);
            } else if constexpr (std::is_same_v<E, ev::ChannelOpen>) {
                // A control lane that opens with no greeting pending needs nothing, so the
                // greeting is not sent a second time.
                if (e.lane == Lane::Ctrl && s.link.hello_pending) {
                    on_ctrl_open(s);
                } else if (e.lane == Lane::Rt) {
                    on_rt_open(s, kt_rt::now_us());
                }
            } else if constexpr (std::is_same_v<E, ev::LaneData>) {
                on_lane_data(s, e, now);
            } else if constexpr (std::is_same_v<E, ev::VideoMedia>) {
                on_video_frame(s, e.data, e.rtp_time, e.contiguous, now);
                // on_video_frame takes the data by const reference, so its size can still be read
                // here; null data adds 0.
                s.link.video_bytes += e.data ? e.data->size() : 0;
            } else if constexpr (std::is_same_v<E, ev::AudioMedia>) {
                on_audio_media(s, e, now);
            } else if constexpr (std::is_same_v<E, ev::Stats>) {
                on_stats(s, e);
            }
        },
        event);
}

} // namespace kt_session::guest
