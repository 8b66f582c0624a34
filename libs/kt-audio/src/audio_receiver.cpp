/*
 * Turns the host's audio packets into commands for the output thread: packets are decoded or
 * repaired, cut into pieces and put in a ring that MixState reads. Real audio has to pass
 * check_stream_timeline, which can drop the packet or restart the stream. A restart builds a new
 * PlayoutBuffer, and that buffer must enter the ring before any audio of its stream. The output
 * answers through OutputShared, under its mutex; its read position and underrun counts feed the
 * Opus deadline and the latency target. Buffers the output gives up come back through a second
 * ring and are freed on this side.
 */
#include "kt_audio/audio_receiver.hpp"

#include "kt_core/arith.hpp"
#include "kt_core/log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <opus.h>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::output";

// A packet of another format is refused only while both limits hold. One that comes 0.2 s after
// the last restart and 0.02 s after the last packet of the current format is dropped; at 0.35 s
// after the restart it may switch the stream.
constexpr double kFormatHoldSeconds = 0.3;
constexpr double kFormatQuietSeconds = 0.1;
constexpr double kJumpSeconds = 1.0;
// The resampler stops unless its input reaches 128 frames past its read position, so deadline()
// counts these stream frames as already taken and stats() counts them as delay.
constexpr std::uint64_t kOutputLookahead = 128;

double as_seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

// The gaps of one stream's playout that a listener hears.
std::string codec_text(const AudioCodec& format) {
    if (const auto* pcm = std::get_if<codec::Pcm24>(&format)) {
        return fmt::format("Pcm24 {{ rate: {} }}", pcm->rate);
    }
    if (const auto* packed = std::get_if<codec::Packed>(&format)) {
        return fmt::format("Packed {{ rate: {} }}", packed->rate);
    }
    return "Opus";
}

std::string codec_text(const std::optional<AudioCodec>& format) {
    return format ? "Some(" + codec_text(*format) + ")" : std::string("None");
}

// A signed difference of two unsigned positions, exact enough for seconds of audio and
// free of overflow whatever the peer sent.
double signed_difference(std::uint64_t a, std::uint64_t b) {
    // The smaller is taken from the larger and the sign put on afterwards, since the unsigned
    // difference would wrap: 100 against 300 gives -200.
    return a >= b ? static_cast<double>(a - b) : -static_cast<double>(b - a);
}

bool rate_in_range(std::uint32_t rate) {
    return rate >= kMinPlayoutRate && rate <= kMaxPlayoutRate;
}

} // namespace

std::pair<std::unique_ptr<AudioReceiver>, std::unique_ptr<MixState>>
AudioReceiver::create(std::uint32_t device_rate, std::uint32_t stream_rate, std::uint8_t profile,
                      std::shared_ptr<LevelMeterBlock> meters, OutputFailedFlag output_failed,
                      Instant now) {
    // Clamped before anything is built, so that the first buffer, the shared state and the
    // receiver start from the same rate.
    stream_rate = std::clamp(stream_rate, kMinPlayoutRate, kMaxPlayoutRate);
    auto [command_producer, command_consumer] =
        kt_core::make_spsc_ring<PlayoutCommand>(kCommandRingSlots);
    auto [retired_producer, retired_consumer] =
        kt_core::make_spsc_ring<std::unique_ptr<PlayoutBuffer>>(kRetiredRingSlots);
    auto shared = std::make_shared<OutputShared>(device_rate, stream_rate);
    auto first = std::make_unique<PlayoutBuffer>(stream_rate, device_rate);
    // shared and meters are copied here because the receiver below takes the originals by move; in
    // the other order the mix would get null pointers.
    auto mix =
        std::make_unique<MixState>(device_rate, std::move(first), std::move(command_consumer),
                                   std::move(retired_producer), shared, meters);
    std::unique_ptr<AudioReceiver> receiver(new AudioReceiver(
        device_rate, stream_rate, profile, std::move(command_producer), std::move(retired_consumer),
        std::move(shared), std::move(meters), std::move(output_failed), now));
    return {std::move(receiver), std::move(mix)};
}

AudioReceiver::AudioReceiver(std::uint32_t device_rate, std::uint32_t stream_rate,
                             std::uint8_t profile, CommandProducer commands,
                             RetiredConsumer retired, std::shared_ptr<OutputShared> shared,
                             std::shared_ptr<LevelMeterBlock> meters,
                             OutputFailedFlag output_failed, Instant now)
    : restart_at_(now), last_packet_at_(now), primary_(make_stream_decoder()),
      allowance_(stream_rate, profile), profile_(profile), commands_(std::move(commands)),
      retired_(std::move(retired)), shared_(std::move(shared)), meters_(std::move(meters)),
      device_rate_(device_rate), stream_rate_(stream_rate),
      output_failed_(std::move(output_failed)) {}

void AudioReceiver::release_retired() {
    // Each popped buffer is freed here, on the session thread, never on the output thread.
    while (retired_.try_pop()) {
    }
}

// Returns true when the packet belongs to the current stream, which this very call may have
// started. On false the caller must drop the packet. Call it before using stream_rate_, the
// decoder or deadline(), since a restart replaces what they rest on.
bool AudioReceiver::check_stream_timeline(const AudioCodec& format, std::uint64_t position,
                                          Instant now) {
    release_retired();
    // The first stream does not go through take_restart, so it uses up none of the restarts a
    // window allows.
    if (!format_) {
        reset_stream(format, now);
        return true;
    }
    if (*format_ != format) {
        // Both streams may overlap for a moment while the host switches; follow the new one
        // only once the old one has gone quiet or has played long enough.
        if (as_seconds(now - restart_at_) < kFormatHoldSeconds &&
            as_seconds(now - last_packet_at_) < kFormatQuietSeconds) {
            return false;
        }
        if (!take_restart(now)) {
            return false;
        }
        KT_LOG_INFO(kTarget, "audio stream format {} → {}", codec_text(format_),
                    codec_text(format));
        reset_stream(format, now);
        return true;
    }
    // Only packets of the current format get here, so refused packets of a new format cannot keep
    // the old stream looking alive.
    last_packet_at_ = now;
    if (anchor_) {
        // Stream time from the end of the furthest real audio to this packet, compared with the
        // time that passed. At 48000 Hz a packet 96000 frames ahead after 0.5 s gives an advance
        // of 2.0 and a drift of 1.5, so it restarts. The next packet in line after a stall of 5 s
        // gives an advance of 0 and a drift of -5, and plays on.
        const double advance = signed_difference(position, anchor_->position) /
                               static_cast<double>(std::max(stream_rate_, 1u));
        const double drift = advance - as_seconds(now - anchor_->at);
        // A stream that comes late, after a stall of the host or of the network, goes on from
        // where it was: the playout waits for it, and a restart would only add a new lead of
        // silence to the gap. Only a stream that moves back, or further ahead than the time
        // that passed, has jumped.
        if (drift > kJumpSeconds || advance < -kJumpSeconds) {
            if (!take_restart(now)) {
                return false;
            }
            KT_LOG_INFO(kTarget, "audio stream timeline jumped by {:.1f} s: restarting the playout",
                        drift);
            reset_stream(format, now);
        }
    }
    return true;
}

// Grants at most kMaxRestartsPerWindow restarts per window. A window starts with the first request
// after the previous one ran out, not at fixed times. Each restart allocates a new buffer and
// drops the decoding state, so a stream that keeps jumping must not cause one per packet.
bool AudioReceiver::take_restart(Instant now) {
    if (restarts_in_window_ == 0 || now - restart_window_at_ >= kRestartWindow) {
        // Only the first refusal of a window is logged when it happens; the total is reported
        // here, when the next window opens.
        if (refused_restarts_ > 0) {
            KT_LOG_INFO(kTarget, "audio stream: {} packets that would restart the playout dropped",
                        refused_restarts_);
        }
        restart_window_at_ = now;
        restarts_in_window_ = 0;
        refused_restarts_ = 0;
        refusal_logged_ = false;
    }
    if (restarts_in_window_ < kMaxRestartsPerWindow) {
        ++restarts_in_window_;
        return true;
    }
    ++refused_restarts_;
    if (!refusal_logged_) {
        refusal_logged_ = true;
        KT_LOG_WARN(kTarget,
                    "audio stream restarted {} times within {} s: dropping packets that would "
                    "restart it again",
                    restarts_in_window_, kRestartWindow.count());
    }
    return false;
}

// Starts a stream afresh while counters that outlive a stream are carried over. The format and
// rate are set first, because the allowance, the new buffer and its target are all computed from
// them.
void AudioReceiver::reset_stream(const AudioCodec& format, Instant now) {
    if (format_) {
        ++restarts_;
    }
    format_ = format;
    stream_rate_ = codec_rate(format);
    restart_at_ = now;
    last_packet_at_ = now;
    // Positions of the old stream mean nothing on the new timeline; a kept anchor could make the
    // next packet look like another jump.
    anchor_.reset();
    if (std::holds_alternative<codec::Opus>(format)) {
        const std::uint64_t concealed = primary_.concealed;
        primary_ = make_stream_decoder();
        primary_.concealed = concealed;
        main_backup_ = MainBackup();
    } else {
        table_ = table_.fresh_keeping_repairs();
    }
    source_backup_.reset();
    allowance_.restart(stream_rate_);
    {
        std::lock_guard lock(shared_->mutex);
        const PlayoutStats& playing = shared_->fields.playout;
        // Adds the ending stream's counts to the totals, so it has to come before stream_id_ goes
        // up. If stream 1 is still the one reported when stream 2 ends unheard, nothing is added:
        // stream 1 was added when it ended and would count twice.
        if (playing.stream_id == stream_id_) {
            finished_gap_events_ = kt_core::sat_add(finished_gap_events_, playing.gap_events);
            finished_alt_frames_ = kt_core::sat_add(finished_alt_frames_, playing.alt_frames);
        }
    }
    ++stream_id_;
    auto buffer = std::make_unique<PlayoutBuffer>(stream_rate_, device_rate_);
    buffer->alloc_alt();
    buffer->set_stream_id(stream_id_);
    buffer->set_target(target_seconds());
    // A restart that finds the ring full (or too many new streams waiting in it) keeps the new
    // buffer and sends it before any of the new stream's audio: that audio must never reach the
    // previous buffer, which plays at the old stream's rate and on its timeline. A later restart
    // replaces a buffer still waiting here.
    pending_stream_ = std::move(buffer);
    flush_pending_stream();
}

// Returns true once no new buffer is waiting, so that commands for the current stream may follow.
// On false pending_stream_ is still set, which send_target relies on.
bool AudioReceiver::flush_pending_stream() {
    if (!pending_stream_) {
        return true;
    }
    {
        std::lock_guard lock(shared_->mutex);
        // Counts the streams sent but not yet reported by the output: with 5 sent last and 3
        // playing, 2 are ahead. At the limit the buffer stays here, where a later restart can
        // replace it instead of adding one more to the ring.
        if (sent_stream_id_ - shared_->fields.playout.stream_id >= kMaxStreamsAhead) {
            return false;
        }
    }
    PlayoutCommand* slot = commands_.try_claim();
    if (slot == nullptr) {
        return false;
    }
    slot->tag = PlayoutCommandTag::NewStream;
    slot->frames = 0;
    slot->position = 0;
    // Read before the move below, which leaves pending_stream_ empty.
    sent_stream_id_ = pending_stream_->stats().stream_id;
    slot->buffer = std::move(pending_stream_);
    commands_.publish();
    return true;
}

// Computed anew at each call, so the allowance, profile, format and stream rate must be up to date
// before it.
double AudioReceiver::target_seconds() const {
    return latency_target(allowance_.allowance(), profile_, format_, stream_rate_);
}

void AudioReceiver::send_target(double target) {
    if (!flush_pending_stream()) {
        // A buffer still waiting belongs to this thread alone and can be changed directly. A
        // command sent now would reach the previous stream's buffer instead.
        pending_stream_->set_target(target);
        return;
    }
    PlayoutCommand* slot = commands_.try_claim();
    if (slot == nullptr) {
        // With the ring full this update is dropped; the next one sent carries the target of that
        // time.
        return;
    }
    slot->tag = PlayoutCommandTag::SetTarget;
    slot->frames = 0;
    slot->target_seconds = target;
    commands_.publish();
}

// Cuts interleaved stereo into commands of at most kCommandFrames frames, each with its own
// position. If that limit were 480, 1000 frames would go out as 480, 480 and 40, at offsets 0, 480
// and 960.
void AudioReceiver::queue_chunk(std::uint64_t position, std::span<const float> samples,
                                PlayoutCommandTag kind) {
    const std::size_t frames = samples.size() / 2;
    for (std::size_t offset = 0; offset < frames; offset += kCommandFrames) {
        const std::size_t n = std::min(kCommandFrames, frames - offset);
        PlayoutCommand* slot = flush_pending_stream() ? commands_.try_claim() : nullptr;
        if (slot == nullptr) {
            KT_LOG_DEBUG(kTarget, "audio queue full");
            // Only this piece is lost. Later pieces carry their own positions, so they still land
            // in the right place if a slot comes free meanwhile.
            continue;
        }
        slot->tag = kind;
        slot->frames = static_cast<std::uint16_t>(n);
        slot->position = kt_core::sat_add<std::uint64_t>(position, offset);
        // An audio command carries no buffer; one still held by the slot is released here.
        slot->buffer.reset();
        std::memcpy(slot->samples.data(), samples.data() + 2 * offset, 2 * n * sizeof(float));
        std::fill(slot->samples.begin() + static_cast<std::ptrdiff_t>(2 * n), slot->samples.end(),
                  0.0f);
        commands_.publish();
    }
}

void AudioReceiver::queue_backup(std::vector<BackupChunk>& chunks) {
    for (const BackupChunk& chunk : chunks) {
        queue_chunk(chunk.position, chunk.samples, PlayoutCommandTag::BackupAudio);
    }
    chunks.clear();
}

void AudioReceiver::note_real_audio(std::uint64_t position, std::size_t frames, Instant now) {
    const std::uint64_t end = kt_core::sat_add<std::uint64_t>(position, frames);
    // The anchor only moves forward. A repaired chunk that ends at 4800 while the anchor is at
    // 9600 must not pull it back, or the next packet in line would seem to have leapt ahead.
    if (!anchor_ || end > anchor_->position) {
        anchor_ = Anchor{end, now};
    }
}

// Passes the arrival to the allowance together with the underruns and with all late audio: packets
// dropped in push_opus plus chunks the playout buffer found late. The lock ends before
// send_target, which takes the same mutex in flush_pending_stream.
void AudioReceiver::note_arrival(std::uint64_t position, Instant now) {
    std::uint32_t underruns = 0;
    std::uint32_t late = 0;
    {
        std::lock_guard lock(shared_->mutex);
        underruns = shared_->fields.playout.underruns;
        late = kt_core::sat_add(late_packets_, shared_->fields.playout.late_chunks);
    }
    if (allowance_.note_arrival(position, now, underruns, late)) {
        send_target(target_seconds());
    }
}

// The first stream position that can still be heard; 0 means no limit, as when the output still
// reports another stream or has read nothing. With a read position of 10000, periods of 480 frames
// at 48000 Hz and a stream at 96000 Hz, 960 frames are committed and the deadline is 10000 + 960 +
// 128 = 11088.
std::uint64_t AudioReceiver::deadline() {
    std::lock_guard lock(shared_->mutex);
    const OutputFields& f = shared_->fields;
    if (f.playout.stream_id != stream_id_ || f.playout.read_position == 0) {
        return 0;
    }
    const std::uint64_t committed =
        std::uint64_t{f.period_frames} * stream_rate_ / std::max(f.device_rate, 1u);
    return kt_core::sat_add(kt_core::sat_add(f.playout.read_position, committed), kOutputLookahead);
}

// Sorts a packet by the deadline and by the position the decoder expects next. One in order but
// too late is counted and dropped, one behind the decoder is used only if a snapshot can take it
// in, and the rest are decoded directly.
void AudioReceiver::push_opus(std::uint64_t position, std::span<const std::uint8_t> payload,
                              Instant now) {
    if (position >= kMaxPosition) {
        return;
    }
    if (!check_stream_timeline(codec::Opus{}, position, now)) {
        return;
    }
    const std::uint64_t due = deadline();
    // Decoding again from a snapshot this old would begin with audio the output has already
    // passed.
    if (primary_.snapshot && primary_.snapshot->position < due) {
        primary_.snapshot.reset();
    }
    if (position < due && primary_.running && position >= primary_.expected) {
        late_packets_ = kt_core::sat_add(late_packets_, 1u);
        // A late packet still counts as an arrival, so that the allowance learns of the delay and
        // the target can follow.
        note_arrival(position, now);
        return;
    }
    decoded_.clear();
    if (primary_.running && position < primary_.expected) {
        const auto& snap = primary_.snapshot;
        // The snapshot must start at or before the packet, must not lie before the deadline and
        // must not already hold this position, or a duplicate packet would be decoded twice.
        const bool usable =
            snap && position >= snap->position && snap->position >= due &&
            std::none_of(snap->queue.begin(), snap->queue.end(),
                         [&](const auto& queued) { return queued.first == position; });
        if (!usable) {
            return;
        }
        decode_late_from_snapshot(position, payload, decoded_);
    } else {
        primary_.decode(position, payload, decoded_);
    }
    for (const DecodedChunk& chunk : decoded_) {
        // Concealment is not audio from the host, so it neither moves the anchor nor counts as an
        // arrival.
        if (chunk.concealed) {
            queue_chunk(chunk.position, chunk.samples, PlayoutCommandTag::ConcealedAudio);
            continue;
        }
        note_real_audio(chunk.position, chunk.samples.size() / 2, now);
        if (chunk.position == position) {
            note_arrival(position, now);
            queue_chunk(chunk.position, chunk.samples, PlayoutCommandTag::OwnAudio);
        } else {
            queue_chunk(chunk.position, chunk.samples, PlayoutCommandTag::RepairAudio);
        }
    }
    conceal_ahead();
}

// Puts the decoder back to the snapshot and decodes the queued packets again with the late one in
// its place. With 1920 and 2880 queued, a packet for 960 gives the order 960, 1920, 2880. The
// chunks of the other positions come out again as well, and push_opus queues them as repairs. The
// caller must have checked that a snapshot exists.
void AudioReceiver::decode_late_from_snapshot(std::uint64_t position,
                                              std::span<const std::uint8_t> payload,
                                              std::vector<DecodedChunk>& decoded) {
    // Taken out of primary_ first, so that the decode calls below cannot alter the queue being
    // walked.
    DecoderSnapshot snap = std::move(*primary_.snapshot);
    primary_.snapshot.reset();
    auto at = std::find_if(snap.queue.begin(), snap.queue.end(),
                           [&](const auto& queued) { return queued.first > position; });
    snap.queue.emplace(at, position, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    primary_.main = snap.decoder;
    primary_.expected = snap.position;
    primary_.frame_size = snap.frame_size;
    ++primary_.resyncs;
    for (const auto& [queued_position, packet] : snap.queue) {
        primary_.decode(queued_position, packet, decoded);
    }
}

// Queues concealment from the position expected next, so that the output has something to play if
// the next packet does not come in time.
void AudioReceiver::conceal_ahead() {
    if (!primary_.running) {
        return;
    }
    // On a copy, so the real decoder stays where the next packet expects it.
    primary_.lookahead = primary_.main;
    const auto frame_size = static_cast<int>(primary_.frame_size);
    std::uint64_t at = primary_.expected;
    std::uint64_t made = 0;
    while (made < kLookaheadFrames) {
        // A null payload makes Opus conceal one lost frame. A result of zero or less must end the
        // loop, which would otherwise make no progress.
        const int n = opus_decode_float(primary_.lookahead.get(), nullptr, 0, primary_.pcm.data(),
                                        frame_size, 0);
        if (n <= 0) {
            break;
        }
        const auto frames = static_cast<std::size_t>(n);
        queue_chunk(at, std::span<const float>(primary_.pcm).first(2 * frames),
                    PlayoutCommandTag::ConcealedAudio);
        at = kt_core::sat_add<std::uint64_t>(at, frames);
        // Whole frames are made, so the last one may reach past kLookaheadFrames.
        made += frames;
    }
}

// Backup audio for Opus streams. It never starts or restarts a stream: until real audio has set
// the format it is dropped.
void AudioReceiver::push_datagram_t(const kt_proto::AudioFrame& frame) {
    release_retired();
    if (!format_ || !std::holds_alternative<codec::Opus>(*format_)) {
        return;
    }
    if (frame.start >= kMaxPosition || frame.pos >= kMaxPosition) {
        return;
    }
    main_backup_.push(frame, backup_);
    queue_backup(backup_);
}

void AudioReceiver::push_datagram_s(const kt_proto::AudioFrame& frame) {
    release_retired();
    // The rate must match too, because positions count frames at the stream's rate.
    if (!format_ || std::holds_alternative<codec::Opus>(*format_) || frame.rate != stream_rate_) {
        return;
    }
    if (frame.start >= kMaxPosition || frame.pos >= kMaxPosition) {
        return;
    }
    source_backup_.push(frame, backup_);
    queue_backup(backup_);
}

void AudioReceiver::push_lossless(const kt_proto::AudioBlock& packet, Instant now) {
    // Rate 0 is the host's "no stream"; rates outside what a playout buffer can run are a
    // broken or hostile peer, as are positions no stream reaches.
    if (!rate_in_range(packet.rate) || packet.pos >= kMaxPosition) {
        note_refused_rate(packet.rate);
        return;
    }
    // An accepted block clears the memory of the refused rate, so a later refusal is logged again.
    refused_rate_ = 0;
    // The rate is part of the format, so a change of rate alone is handled as a switch of streams.
    const AudioCodec format = kt_proto::is_pcm_kind(packet.kind)
                                  ? AudioCodec{codec::Pcm24{packet.rate}}
                                  : AudioCodec{codec::Packed{packet.rate}};
    if (!check_stream_timeline(format, packet.pos, now)) {
        return;
    }
    if (packet.frames > kMaxBlockFrames) {
        return;
    }
    blocks_.clear();
    table_.push_with_retry(packet, blocks_);
    for (const BlockChunk& chunk : blocks_) {
        // An empty chunk would count as an arrival without bringing any audio.
        if (chunk.samples.empty()) {
            continue;
        }
        note_real_audio(chunk.position, chunk.samples.size() / 2, now);
        if (chunk.primary) {
            note_arrival(chunk.position, now);
            queue_chunk(chunk.position, chunk.samples, PlayoutCommandTag::OwnAudio);
        } else {
            queue_chunk(chunk.position, chunk.samples, PlayoutCommandTag::RepairAudio);
        }
    }
}

void AudioReceiver::note_refused_rate(std::uint32_t rate) {
    // A host whose session runs faster than any playout buffer goes silent here; say so once per
    // stream rather than for each of its thousands of blocks a second.
    if (rate <= kMaxPlayoutRate || rate == refused_rate_) {
        return;
    }
    refused_rate_ = rate;
    KT_LOG_WARN(kTarget, "audio blocks at {} Hz dropped: above the {} Hz this guest plays", rate,
                kMaxPlayoutRate);
}

// The profile enters the target both directly and through the allowance, so both are set before
// the target is computed.
void AudioReceiver::set_latency_mode(std::uint8_t profile) {
    profile_ = profile;
    allowance_.set_profile(profile);
    send_target(target_seconds());
}

AudioStats AudioReceiver::stats() const {
    AudioStats s;
    s.format = format_;
    std::lock_guard lock(shared_->mutex);
    const OutputFields& f = shared_->fields;
    const PlayoutStats& p = f.playout;
    // While the output still reports an earlier stream, the playout numbers stay at zero, so that
    // its counts are not added once more to the finished totals below.
    if (p.stream_id == stream_id_) {
        s.playout = p;
    }
    s.playout.stream_id = stream_id_;
    s.alt_frames_total = kt_core::sat_add(finished_alt_frames_, s.playout.alt_frames);
    s.repaired = table_.repaired();
    s.repaired_by_copy = table_.repaired_by_copy();
    s.device_rate = f.device_rate;
    s.stream_rate = f.stream_rate;
    s.period_frames = f.period_frames;
    s.jitter_ms = static_cast<float>(allowance_.allowance() * 1000.0);
    s.late_packets = late_packets_;
    const double playout_rate = std::max(f.stream_rate != 0 ? f.stream_rate : stream_rate_, 1u);
    // Without a latency from the device, two periods are assumed: 480 frames at 48000 Hz count as
    // 20 ms.
    const double device_ms = f.device_latency_ms > 0
                                 ? f.device_latency_ms
                                 : 2.0 * f.period_frames * 1000.0 / std::max(f.device_rate, 1u);
    // Adds up the look-ahead, the buffer level and the device. At 48000 Hz with a level of 30 ms
    // and a device latency of 20 ms that is about 2.7 + 30 + 20 = 52.7 ms.
    s.latency_ms = static_cast<float>(kOutputLookahead * 1000.0 / playout_rate +
                                      s.playout.level_ms + device_ms);
    s.device_latency_ms = f.device_latency_ms;
    s.device_period_ms = f.device_period_ms;
    s.restarts = restarts_;
    s.gap_events_total = kt_core::sat_add(finished_gap_events_, s.playout.gap_events);
    s.device_underruns = shared_->device_underruns();
    s.dropouts = f.heard_gaps;
    s.refusal_notice = f.refusal_notice;
    s.limiter_active = f.limiter_active;
    s.mode = f.mode;
    return s;
}

} // namespace kt_audio
