// g++ 12 at -O2 reports the message variant moved through the queue as maybe-uninitialized, a
// known false positive of its variant storage; every alternative is fully initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "decoder.hpp"
#include "kt_core/log.hpp"
#include "kt_video/decoder.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

namespace kt_session::guest {

namespace {

// Decodes one host stream per thread and hands the pictures to a window. decode_thread_main moves
// messages from the channel into the loop's queue; each step trims a backlog, then handles one
// message: a format prepares the codec, a reset drops the decoder, and an access unit is decoded
// with or without being shown. waiting_for_keyframe ties these paths together: whatever breaks the
// chain of references sets it, and units are then skipped until a keyframe finds an open decoder.
// Times come in as arguments except in present, which reads the clock to measure decoding.
constexpr const char* kTarget = "kt_session::guest_video";
constexpr std::size_t kBacklogUnits = 5;
// Limits the repeated requests made while waiting: at 60 units a second, each unit would otherwise
// ask again. Reports after a decode error or a codec change are not held back by it.
constexpr Duration kReportSpacing = std::chrono::milliseconds(250);
constexpr Duration kWarningSpacing = std::chrono::seconds(5);

bool is_unit(const DecoderMessage& m) {
    return std::holds_alternative<decoder_message::AccessUnit>(m);
}

// False for other messages and for a unit without data, so callers can pass any queue entry.
bool unit_is_keyframe(const DecoderMessage& m, kt_video::VideoCodec codec) {
    const auto* unit = std::get_if<decoder_message::AccessUnit>(&m);
    return unit != nullptr && unit->data && kt_video::contains_keyframe(codec, *unit->data);
}

} // namespace

struct DecoderLoop::State {
    std::string label;
    kt_video::StreamDecoder stream;
    std::optional<StreamFormat> format;
    std::deque<DecoderMessage> queue;
    // Units that came before the stream's format: the format travels on the control lane and the
    // first keyframe on the media line, and either may arrive first.
    std::deque<decoder_message::AccessUnit> early;
    // Starts true because decoding can begin only at a keyframe. Reset, a codec change and a
    // backlog dropped without a keyframe set it again; only on_unit clears it.
    bool waiting_for_keyframe = true;
    Instant last_request;
    Instant last_warning;
    KeyframeReport identity;
    kt_core::Sender<KeyframeReport> reports;
    std::shared_ptr<DecodeCounters> counters;
    std::shared_ptr<WindowSlot> slot;

    // A report that cannot be sent is dropped, so decoding never stalls on it. While the loop
    // waits for a keyframe, on_unit asks again later.
    void report() {
        KT_LOG_DEBUG(kTarget, "{}: keyframe wanted", label);
        (void)reports.try_send(identity);
    }

    std::string stream_text() const {
        if (!stream.last_info.known()) {
            return "?";
        }
        return kt_video::display_text(stream.last_info);
    }

    std::string decoder_kind() const {
        if (!stream.decoder) {
            return "-";
        }
        return kt_video::accel_label(stream.decoder->accel());
    }

    void check_backlog(Instant now) {
        // Taken before the queue is trimmed: only an open decoder that is not waiting can catch up
        // on units without a keyframe.
        const bool in_step = stream.decoder.has_value() && !waiting_for_keyframe;
        const BacklogOutcome outcome = drop_backlog(queue, format, in_step);
        if (!outcome.dropped) {
            return;
        }
        if (now - last_warning > kWarningSpacing) {
            last_warning = now;
            KT_LOG_WARN(kTarget, "video decoder of {} ({}, {}) is falling behind: backlog dropped",
                        label, stream_text(), decoder_kind());
        }
        // The units still to come refer to pictures that were dropped, so decoding has to pause
        // until a keyframe. Setting last_request keeps on_unit from asking again right away.
        if (!outcome.keyframe_kept) {
            last_request = now;
            report();
            waiting_for_keyframe = true;
        }
    }

    void release_decoder() {
        stream.decoder.reset();
        // Cleared with the decoder, so that stream_text gives "?" and not the properties of the
        // old stream.
        stream.last_info = kt_video::StreamInfo{};
    }

    void keep_early(const decoder_message::AccessUnit& unit) {
        early.push_back(unit);
        // The 61st unit pushes out the oldest, so a format that never comes cannot make this grow
        // without end.
        if (early.size() > kCatchUpUnits) {
            early.pop_front();
        }
    }

    // The early units from the newest keyframe on go ahead of everything queued since; without a
    // keyframe among them they are of no use.
    void take_early(kt_video::VideoCodec codec) {
        // Searching from the back finds the newest keyframe. The data can be dereferenced because
        // on_unit turns away units without any before keep_early.
        const auto keyframe = std::find_if(early.rbegin(), early.rend(), [&](const auto& unit) {
            return kt_video::contains_keyframe(codec, *unit.data);
        });
        if (keyframe != early.rend()) {
            // Turns the reverse iterator into an index: with 5 units and the keyframe at index 3,
            // the distance to rend is 4, so `from` is 3.
            const auto from = static_cast<std::size_t>(early.rend() - keyframe) - 1;
            // Runs backwards because each unit goes to the very front: pushing 4 and then 3 leaves
            // 3, 4 ahead of the queue.
            for (std::size_t i = early.size(); i-- > from;) {
                queue.emplace_front(std::move(early[i]));
            }
        }
        early.clear();
    }

    void on_format(const StreamFormat& next) {
        const std::optional<StreamFormat> previous = format;
        format = next;
        stream.codec = next.codec;
        stream.announced_chroma = next.chroma444 ? 1 : 0;
        // Units are set aside only while no format is known, so just the first format has any to
        // take over.
        if (!previous) {
            take_early(next.codec);
        }
        // Without an open decoder there is nothing to replace; the next keyframe opens one with
        // the values set above.
        if (!previous || !stream.decoder) {
            return;
        }
        const bool codec_changed = previous->codec != next.codec;
        const bool av1_chroma =
            next.codec == kt_video::VideoCodec::Av1 && previous->chroma444 != next.chroma444;
        // A chroma change alone replaces the decoder only for AV1: H264 going to 4:4:4 keeps its
        // decoder, AV1 does not. The new decoder needs a keyframe, which is requested at once.
        if (codec_changed || av1_chroma) {
            release_decoder();
            waiting_for_keyframe = true;
            report();
        }
    }

    void on_unit(const decoder_message::AccessUnit& unit, Instant now) {
        if (!unit.data) {
            return;
        }
        if (!format) {
            keep_early(unit);
            return;
        }
        const std::span<const uint8_t> data(*unit.data);
        const bool keyframe = kt_video::contains_keyframe(format->codec, data);
        if (keyframe) {
            // Called for each keyframe, not just the first. A failure is logged here, and the
            // checks that follow look at whether a decoder exists.
            if (auto opened = kt_video::open_stream_decoder(stream, data); !opened) {
                KT_LOG_ERROR(kTarget, "decoder of {}: {}", label, opened.error().display());
            }
        }
        // While waiting, only a keyframe with an open decoder gets past this point. After a
        // request at 0 ms, units at 100 and 250 ms are dropped silently and one at 267 ms asks
        // again.
        if (waiting_for_keyframe && (!stream.decoder || !keyframe)) {
            if (now - last_request > kReportSpacing) {
                last_request = now;
                report();
            }
            return;
        }
        if (!stream.decoder) {
            waiting_for_keyframe = false;
            return;
        }
        // The keyframe that ends a wait is shown even with units behind it: until then the
        // window is black or frozen, and a decoder slower than the stream would otherwise only
        // ever decode keyframes without showing them.
        const bool more_queued = std::ranges::any_of(queue, is_unit);
        // Units with others behind them are decoded but not shown, which keeps the references
        // intact and saves the presenting. Of four queued units the first three are only decoded
        // and the fourth is presented.
        if (more_queued && !waiting_for_keyframe) {
            if (auto done = stream.decoder->decode(data, unit.rtp_time); !done) {
                KT_LOG_DEBUG(kTarget, "decode: {}", done.error().display());
                report();
            }
        } else {
            present(data, unit.rtp_time);
        }
        if (waiting_for_keyframe) {
            KT_LOG_DEBUG(kTarget, "{}: decoding from keyframe {}", label, unit.rtp_time);
        }
        // Cleared last, because the choice above and the log line both need to know whether this
        // unit ended a wait.
        waiting_for_keyframe = false;
    }

    void present(std::span<const uint8_t> data, std::uint64_t rtp_time) {
        // Taken before the packet is sent, so the measured time covers both sending it and
        // fetching the picture.
        const Instant t0 = kt_core::Clock::now();
        if (auto sent = stream.decoder->send_packet(data, rtp_time); !sent) {
            KT_LOG_DEBUG(kTarget, "decode: {}", sent.error().display());
            report();
            return;
        }
        auto picture = kt_video::present_decoded_frame(*stream.decoder, t0, rtp_time);
        if (!picture) {
            KT_LOG_DEBUG(kTarget, "decode: {}", picture.error().display());
            report();
            return;
        }
        // Success without a picture is no error: the decoder took the packet but has nothing to
        // show for it yet.
        if (!*picture) {
            return;
        }
        // Holds the time of the latest picture only, while `pictures` adds up.
        counters->decode_us.store((*picture)->decode_us, std::memory_order_relaxed);
        counters->pictures.fetch_add(1, std::memory_order_relaxed);
        // After shutdown_decoder the slot is empty; the picture is then counted but goes nowhere.
        if (WindowRef window = slot->get()) {
            window->submit_frame(std::move(**picture));
        }
    }

    void handle(DecoderMessage message, Instant now) {
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, decoder_message::SetFormat>) {
                    on_format(m.format);
                } else if constexpr (std::is_same_v<M, decoder_message::Reset>) {
                    // The format survives a reset, so later units are not set aside as early ones.
                    // No keyframe is requested here; the next unit that is not one does that
                    // through on_unit.
                    early.clear();
                    release_decoder();
                    waiting_for_keyframe = true;
                } else {
                    on_unit(m, now);
                }
            },
            message);
    }
};

namespace {

void decode_thread_main(DecoderLoop loop, kt_core::Receiver<DecoderMessage> messages) {
    for (;;) {
        // Blocks only when nothing is queued, so messages taken in earlier are handled before the
        // thread can end. recv gives nothing once the channel is closed, which is how
        // shutdown_decoder ends the loop.
        if (loop.idle()) {
            auto first = messages.recv();
            if (!first) {
                return;
            }
            loop.enqueue(std::move(*first));
        }
        // Takes in all that is waiting before each step, because the backlog check and the choice
        // to present both judge by what is in the queue.
        while (auto more = messages.try_recv()) {
            loop.enqueue(std::move(*more));
        }
        loop.step(kt_core::Clock::now());
    }
}

} // namespace

void StreamReceiveState::close_episode(Instant now) {
    if (loss_since) {
        // A `now` before the start adds nothing, so the total never shrinks: a start at 100 ms
        // closed at 340 ms adds 240 ms, closed at 90 ms adds 0. The episode ends in both cases,
        // and a second call does nothing.
        if (now > *loss_since) {
            lost_total += now - *loss_since;
        }
        loss_since.reset();
    }
}

// The two time stamps start further back than their spacings, 1 s against 250 ms and 60 s against
// 5 s, so the first request and the first warning are not held back.
DecoderLoop::DecoderLoop(std::optional<std::uint32_t> display,
                         kt_core::Sender<KeyframeReport> reports,
                         std::shared_ptr<DecodeCounters> counters, std::shared_ptr<WindowSlot> slot,
                         Instant now)
    : state_(std::make_unique<State>(State{
          .label = display ? fmt::format("display {}", *display) : "untagged stream",
          .stream = {},
          .format = std::nullopt,
          .queue = {},
          .early = {},
          .waiting_for_keyframe = true,
          .last_request = now - std::chrono::seconds(1),
          .last_warning = now - std::chrono::seconds(60),
          .identity = KeyframeReport{display ? 1U : 0U, display.value_or(0)},
          .reports = std::move(reports),
          .counters = std::move(counters),
          .slot = std::move(slot),
      })) {
    state_->stream.label = state_->label;
}

DecoderLoop::~DecoderLoop() = default;
DecoderLoop::DecoderLoop(DecoderLoop&&) noexcept = default;
DecoderLoop& DecoderLoop::operator=(DecoderLoop&&) noexcept = default;

void DecoderLoop::enqueue(DecoderMessage message) {
    state_->queue.push_back(std::move(message));
}

bool DecoderLoop::idle() const {
    return state_->queue.empty();
}

void DecoderLoop::step(Instant now) {
    state_->check_backlog(now);
    // The check above can empty the queue: five units without a keyframe are all dropped while the
    // decoder waits for one.
    if (state_->queue.empty()) {
        return;
    }
    // Taken out before it is handled: on_unit looks for units behind the current one, and a first
    // format may put early units at the front of the queue.
    DecoderMessage next = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->handle(std::move(next), now);
}

BacklogOutcome drop_backlog(std::deque<DecoderMessage>& queue,
                            const std::optional<StreamFormat>& format, bool in_step) {
    const auto units = static_cast<std::size_t>(std::ranges::count_if(queue, is_unit));
    if (units < kBacklogUnits) {
        return {};
    }
    // A format queued ahead of a unit is the one that unit will be decoded with: the
    // description and the first burst of a stream often arrive together.
    std::optional<std::size_t> keyframe_at;
    std::optional<StreamFormat> in_effect = format;
    // Runs to the end so that the last keyframe wins. For SetFormat, key, delta, delta, key, delta
    // it finds index 4; the three units before it go, and the format, the second keyframe and the
    // last delta stay.
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (const auto* set = std::get_if<decoder_message::SetFormat>(&queue[i])) {
            in_effect = set->format;
        } else if (in_effect && unit_is_keyframe(queue[i], in_effect->codec)) {
            keyframe_at = i;
        }
    }
    // In step, 30 units without a keyframe are kept to be decoded; at 60 they are dropped.
    if (!keyframe_at && in_step && units < kCatchUpUnits) {
        return {};
    }
    // Without a keyframe the end is the queue size, so every unit counts as being in front of it.
    const std::size_t end = keyframe_at.value_or(queue.size());
    std::deque<DecoderMessage> kept;
    bool dropped = false;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (i < end && is_unit(queue[i])) {
            dropped = true;
            continue;
        }
        kept.push_back(std::move(queue[i]));
    }
    queue = std::move(kept);
    // A queue that starts at its keyframe lost nothing: no warning, no report.
    return BacklogOutcome{.dropped = dropped, .keyframe_kept = keyframe_at.has_value()};
}

DecoderSpawner real_decoder_spawner(std::shared_ptr<DecodeCounters> counters,
                                    kt_core::Sender<KeyframeReport> reports) {
    return [counters = std::move(counters),
            reports = std::move(reports)](WindowRef window, std::optional<std::uint32_t> display) {
        auto [tx, rx] = kt_core::Channel<DecoderMessage>::unbounded();
        StreamReceiveState state;
        state.decoder = std::move(tx);
        state.slot = std::make_shared<WindowSlot>();
        // Set before the thread starts, so that the first picture already finds its window.
        state.slot->set(std::move(window));
        DecoderLoop loop(display, reports, counters, state.slot, kt_core::Clock::now());
        auto spawned = kt_core::spawn(
            "kt-video-decode",
            [loop = std::move(loop), rx = std::move(rx)]() mutable {
                decode_thread_main(std::move(loop), std::move(rx));
            },
            kt_core::ThreadOptions{.stack_size = 2U << 20U});
        if (!spawned) {
            // The session thread cannot go on without its decoders.
            throw std::runtime_error("spawn decoder");
        }
        state.thread = std::move(*spawned);
        return state;
    };
}

std::optional<kt_core::JoinHandle> shutdown_decoder(StreamReceiveState& state) {
    if (state.slot) {
        // Comes before the channel is closed, because the thread still works through what is
        // queued; with the slot empty those pictures reach no window. Only joining the returned
        // handle tells that the thread has ended.
        state.slot->set(nullptr);
    }
    state.decoder.reset();
    std::optional<kt_core::JoinHandle> thread = std::move(state.thread);
    // A moved-from optional still counts as filled; the reset makes a second call return no
    // handle.
    state.thread.reset();
    return thread;
}

} // namespace kt_session::guest
