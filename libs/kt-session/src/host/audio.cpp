// The host's sound: the capture thread's sink and the worker's route decisions.

#include "audio.hpp"

#include "kt_core/log.hpp"
#include "kt_daw/process.hpp"
#include "kt_proto/audio.hpp"
#include "state.hpp"

#include <cmath>

namespace kt_session::host {

namespace cm = kt_proto::cm;
namespace bk = kt_proto::block_kind;
using kt_transport::SharedBytes;

namespace {

constexpr std::uint32_t kOpusBitrate = 510'000;
// A dropout counts against the lossless route for this long.
constexpr Duration kDropoutWindow = std::chrono::seconds(30);
// Dropouts just after a switch to lossless are left out, so the switch itself does not cause a
// fallback.
constexpr Duration kRouteSettle = std::chrono::seconds(5);
constexpr Duration kMaxBackoff = std::chrono::seconds(600);
// Counts receiver reports, not seconds; the guest sends about one a second, so this is roughly a
// minute.
constexpr std::uint32_t kQuietReports = 60;
constexpr std::uint32_t kCleanReports = 30;

// Drops the flag bits kLossSeen and kOpusBackup that share the byte with the path.
RoutePath path_of(std::uint8_t mode) {
    return static_cast<RoutePath>(mode & kRoutePathMask);
}

// The bytes become an immutable shared buffer, so one encoding can be sent to several guests
// without a copy each.
std::uint64_t wrap_bytes(std::vector<std::uint8_t> bytes, SharedBytes& slot) {
    slot = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return slot->size();
}

// A factor (p - 1) of the position advance counts as 0 for p = 0.
std::uint64_t less_one(std::uint64_t p) {
    return p == 0 ? 0 : p - 1;
}

// The block's time on the 48 kHz media line; parity kinds stand for the last block they cover.
std::uint64_t block_media_time(const kt_proto::AudioBlock& b) {
    std::uint64_t pos = b.pos;
    const std::uint64_t frames = b.frames;
    if (const auto* run = std::get_if<bk::PcmRunParity>(&b.kind)) {
        // With pos 1000, 240 frames per block and 4 blocks, the last block covered begins at 1000
        // + 3 * 240 = 1720.
        pos += frames * less_one(run->blocks);
    } else if (const auto* p = std::get_if<bk::PcmParity>(&b.kind)) {
        // The blocks covered lie stride apart: 240 frames, stride 2 and count 3 move the position
        // by 240 * 2 * 2 = 960.
        pos += frames * p->stride * less_one(p->count);
    } else if (const auto* q = std::get_if<bk::PackedParity>(&b.kind)) {
        pos += frames * q->stride * less_one(q->count);
    }
    // pos * 48000 can exceed 64 bits, so the product is taken in 128. A rate of 0 divides by 1
    // instead. Position 44100 at 44100 Hz becomes 48000.
    const unsigned __int128 wide =
        static_cast<unsigned __int128>(pos) * 48'000U / std::max<std::uint32_t>(b.rate, 1);
    return static_cast<std::uint64_t>(wide);
}

// The forms of one block item, each made on first use.
class BlockForms {
public:
    // Takes the time from block_, because the parameter has been moved from by then. This relies
    // on block_ being declared before media_time_.
    explicit BlockForms(kt_proto::AudioBlock block)
        : block_(std::move(block)), media_time_(block_media_time(block_)) {}

    std::uint64_t media_time() const { return media_time_; }
    // The position of the kind in its variant. send_block compares it with plain numbers, so
    // reordering the alternatives would change who gets which block.
    std::size_t kind() const { return block_.kind.index(); }
    const SharedBytes& datagram() {
        if (!datagram_) {
            wrap_bytes(kt_proto::encode_datagram_r(block_), datagram_);
        }
        return datagram_;
    }
    const std::vector<std::uint8_t>& body() {
        if (!body_) {
            body_ = kt_proto::encode_audio_block(block_);
        }
        return *body_;
    }
    // A packed block without the repeat of the previous one that it carries for lossy links.
    const SharedBytes& trimmed_datagram() {
        if (trimmed_) {
            return trimmed_;
        }
        // std::get throws for another kind, so callers must have checked for a packed block first;
        // send_block does so with index 3.
        const auto& packed = std::get<bk::Packed>(block_.kind);
        // Nothing to cut off, so both forms share one buffer.
        if (packed.prev_len == 0) {
            return trimmed_ = datagram();
        }
        kt_proto::AudioBlock copy = block_;
        const std::size_t n = packed.prev_len;
        // The repeat is the tail of the data: 300 bytes with a prev_len of 120 leave 180. A
        // prev_len as long as the data or longer leaves none.
        copy.data.resize(n < copy.data.size() ? copy.data.size() - n : 0);
        // A prev_len of 0 tells the receiver that no repeat follows; the old length would make it
        // cut into the block itself.
        copy.kind = bk::Packed{0};
        wrap_bytes(kt_proto::encode_datagram_r(copy), trimmed_);
        return trimmed_;
    }

private:
    kt_proto::AudioBlock block_;
    std::uint64_t media_time_ = 0;
    SharedBytes datagram_;
    SharedBytes trimmed_;
    std::optional<std::vector<std::uint8_t>> body_;
};

// Picks the form and the way by the guest's path. The PCM paths take the kinds 0 to 2, the
// lossless path takes the others, and a block of the wrong group is skipped.
void send_block(const AudioRouteEntry& guest, std::uint8_t mode, BlockForms& forms, Instant now) {
    const bool pcm = forms.kind() <= 2;
    switch (path_of(mode)) {
    case RoutePath::PcmMedia:
        if (pcm) {
            guest.transport->send_audio(forms.datagram(), forms.media_time(), now);
        }
        return;
    case RoutePath::PcmHq:
        if (pcm) {
            guest.transport->send(kt_transport::Lane::AudioHq, forms.body());
        }
        return;
    case RoutePath::LosslessMedia:
        if (pcm) {
            return;
        }
        // With loss seen, each non-PCM kind goes out whole, including the repeat. Without it, kind
        // 5 still goes out whole, kind 3 goes trimmed and the rest is saved.
        if ((mode & kLossSeen) != 0 || forms.kind() == 5) {
            guest.transport->send_audio(forms.datagram(), forms.media_time(), now);
        } else if (forms.kind() == 3) {
            guest.transport->send_audio(forms.trimmed_datagram(), forms.media_time(), now);
        }
        return;
    // These guests are served by the Opus packets in send_captured_audio, so a block holds nothing
    // for them.
    case RoutePath::Opus:
    default:
        return;
    }
}

} // namespace

void send_captured_audio(AudioRouteTable& table, kt_audio::CaptureOutput item, Instant now) {
    // Readers share the lock, so sending does not hold up other readers; a change to the table has
    // to wait for it. Readiness and mode are atomics, so a route can change without it.
    std::shared_lock lock(table.lock);
    // Visits the guests whose media is ready and reads the mode once per guest, so one item is
    // judged by one consistent byte.
    const auto each_ready = [&](auto&& f) {
        for (const auto& [id, g] : table.routes) {
            if (g.media_ready->load(std::memory_order_relaxed) == 1) {
                f(g, g.audio_mode->load(std::memory_order_relaxed));
            }
        }
    };
    const auto send_opus = [&](std::vector<std::uint8_t>& bytes, std::uint64_t position,
                               auto&& takes) {
        SharedBytes shared;
        each_ready([&](const AudioRouteEntry& g, std::uint8_t mode) {
            if (!takes(mode)) {
                return;
            }
            // The bytes are moved into the shared buffer for the first guest that takes them.
            // Later guests reuse it, and with no taker nothing is built.
            if (!shared) {
                wrap_bytes(std::move(bytes), shared);
            }
            g.transport->send_audio(shared, position, now);
        });
    };
    std::visit(
        [&](auto& it) {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, kt_audio::OpusPacket>) {
                send_opus(it.bytes, it.position,
                          [](std::uint8_t m) { return path_of(m) == RoutePath::Opus; });
            } else if constexpr (std::is_same_v<T, kt_audio::DatagramS>) {
                send_opus(it.bytes, it.position, [](std::uint8_t m) {
                    return (m & 0x2F) == (kOpusBackup | std::uint8_t{3});
                });
            } else if constexpr (std::is_same_v<T, kt_audio::DatagramT>) {
                send_opus(it.bytes, it.position,
                          [](std::uint8_t m) { return (m & 0x2F) == kOpusBackup; });
            } else {
                // One object for all guests, so each form of the block is encoded at most once
                // however many take it.
                BlockForms forms(std::move(it.block));
                each_ready([&](const AudioRouteEntry& g, std::uint8_t mode) {
                    send_block(g, mode, forms, now);
                });
            }
        },
        item);
}

// The one place where wishes, loss state and the grant become a mode byte. A granted guest gets
// packed lossless if it can decode it, else PCM over media with the wish protocol or over the
// AudioHq lane without it. The PCM paths carry no flags.
std::uint8_t route_byte(const GuestSoundWish& wish, const AudioRoute& route, bool granted) {
    const std::uint8_t backup = wish.backup_ok && route.loss_heavy ? kOpusBackup : 0;
    if (granted && wish.wish_protocol && wish.decodes_lossless) {
        return static_cast<std::uint8_t>(static_cast<std::uint8_t>(RoutePath::LosslessMedia) |
                                         (route.loss_light ? kLossSeen : 0) | backup);
    }
    if (granted) {
        return static_cast<std::uint8_t>(wish.wish_protocol ? RoutePath::PcmMedia
                                                            : RoutePath::PcmHq);
    }
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(RoutePath::Opus) | backup);
}

// Takes one receiver report. True means that the caller has to run update_guest_sound, because the
// mode byte changed or the fallback was entered or left.
bool AudioRoute::update(const GuestSoundWish& wish, float loss, std::uint32_t dropouts,
                        Instant now) {
    bool changed = false;
    // Taken from the current mode, so a change of the loss flags below keeps the quality as it is.
    const bool granted = path_of(mode()) != RoutePath::Opus;
    if (wish.decodes_lossless || wish.backup_ok) {
        const bool light = loss_light;
        const bool heavy = loss_heavy;
        // Each flag rises on one report and falls after kQuietReports quiet ones in a row, so the
        // route does not flap. The limits differ: 0.3 % keeps light set but counts as quiet for
        // heavy.
        if (loss >= 0.1f) {
            loss_light = true;
            quiet_light = 0;
        } else if (loss_light && ++quiet_light >= kQuietReports) {
            loss_light = false;
        }
        if (loss > 0.5f) {
            loss_heavy = true;
            quiet_heavy = 0;
        } else if (loss_heavy && ++quiet_heavy >= kQuietReports) {
            loss_heavy = false;
        }
        if (light != loss_light || heavy != loss_heavy) {
            const std::uint8_t next = route_byte(wish, *this, granted);
            if (next != mode()) {
                // Stored here because update_guest_sound skips a guest whose packed report is the
                // same, and the loss flags are not part of that report.
                audio_mode->store(next, std::memory_order_relaxed);
                changed = true;
            }
        }
    }
    if (granted) {
        // Counts reports in a row at 3 % or more; one better report starts it over.
        heavy_streak = loss >= 3.0f ? heavy_streak + 1 : 0;
        // The guest sends a running total, so a rise over the previous report is new. The first
        // report only sets the base, and a total that fell adds nothing.
        if (has_prev_dropouts && route_since && dropouts > prev_dropouts &&
            now - *route_since >= kRouteSettle) {
            // Bounds what one report can add to the list; 16 is already well past the limit of 5
            // below.
            const std::uint32_t fresh = std::min<std::uint32_t>(dropouts - prev_dropouts, 16);
            dropout_times.insert(dropout_times.end(), fresh, now);
        }
        has_prev_dropouts = true;
        prev_dropouts = dropouts;
        while (!dropout_times.empty() && now - dropout_times.front() > kDropoutWindow) {
            dropout_times.pop_front();
        }
        // Six dropouts within 30 s, or four reports in a row with heavy loss, end the lossless
        // route.
        if (dropout_times.size() > 5 || heavy_streak > 3) {
            KT_LOG_WARN(kLogTarget,
                        "audio: link cannot carry lossless sound ({:.1f} % loss, {} dropouts in "
                        "{} s): Standard, retry in {} s",
                        loss, dropout_times.size(), 30,
                        std::chrono::duration_cast<std::chrono::seconds>(retry_backoff).count());
            // update_guest_sound reads this flag and grants Standard while it is set.
            fallback = true;
            fallback_since = now;
            clean_streak = 0;
            return true;
        }
        return changed;
    }
    if (fallback) {
        // One report at 0.5 % or more starts the count over, so the clean reports must be
        // consecutive.
        clean_streak = loss < 0.5f ? clean_streak + 1 : 0;
        // Both are needed: the wait has passed and the link has been clean for kCleanReports
        // reports.
        if (fallback_since && now - *fallback_since >= retry_backoff &&
            clean_streak >= kCleanReports) {
            KT_LOG_INFO(kLogTarget, "audio: link clean again, retrying lossless sound");
            fallback = false;
            // Each retry doubles the wait before the next one: 200 s becomes 400 s, then stops at
            // 600 s.
            retry_backoff = std::min<Duration>(retry_backoff * 2, kMaxBackoff);
            return true;
        }
    }
    return changed;
}

namespace {

constexpr std::string_view kQualityNames[] = {"Standard", "Lossless"};
constexpr std::string_view kReasonNames[] = {"HostDisabled", "Vido"};

// Creates the entry on first use and links its route to the guest's own mode byte. Null means that
// the guest is not known.
GuestSound* sound_of(HostState& s, std::uint32_t id) {
    GuestPeer* g = s.guest(id);
    if (g == nullptr) {
        return nullptr;
    }
    auto [it, fresh] = s.audio.guests.try_emplace(id);
    if (fresh) {
        it->second.route.audio_mode = g->audio_mode;
    }
    return &it->second;
}

// Reads one byte of the packed report: 0 is the quality asked for, 1 the grant, 2 the reason.
std::uint8_t reported_byte(std::uint64_t packed, int byte) {
    return static_cast<std::uint8_t>(packed >> (8 * byte));
}

void send_capture(HostState& s, std::uint8_t tag, std::uint8_t value) {
    if (s.audio.capture) {
        s.audio.capture->send({tag, value});
    }
}

} // namespace

// Works in two passes. The first decides for each guest and collects which forms of sound are
// needed at all; the second applies and announces the decisions that changed. The capture gets its
// orders in between, so it is told to make a form before a guest is switched to it.
void update_guest_sound(HostState& s) {
    HostAudio& a = s.audio;
    // Entries of guests that have left go first, so their old wishes and loss figures have no
    // effect below.
    std::erase_if(a.guests, [&](const auto& entry) { return s.guest(entry.first) == nullptr; });
    std::erase_if(a.loss_by_guest,
                  [&](const auto& entry) { return s.guest(entry.first) == nullptr; });
    struct Listed {
        std::uint32_t id;
        bool changed;
        std::uint8_t mode;
        std::uint64_t packed;
    };
    std::vector<Listed> listed;
    bool pcm = false;
    bool lossless = false;
    bool want_s = false;
    bool want_t = false;
    for (auto& [id, g] : s.guests) {
        GuestSound& sound = *sound_of(s, id);
        const GuestSoundWish& w = sound.wish;
        // A wish of 2 follows the host's own quality; otherwise 1 asks for Lossless and anything
        // else for Standard.
        const std::uint8_t asked =
            w.asked_quality == 2 ? (s.quality == 1 ? 1 : 0) : (w.asked_quality == 1 ? 1 : 0);
        const bool allowed = s.config.allow_lossless;
        const bool granted = asked == 1 && allowed && !sound.route.fallback;
        // 2 means no reason. 0 and 1 index kReasonNames and are cast to LosslessRefusal, so the
        // three must stay in step.
        std::uint8_t reason = 2;
        if (asked == 1 && !allowed) {
            reason = 0;
        } else if (asked == 1 && sound.route.fallback) {
            reason = 1;
        }
        // Worked out even for guests that are skipped below, because the capture must keep making
        // the forms they already use.
        const std::uint8_t mode = route_byte(w, sound.route, granted);
        switch (path_of(mode)) {
        case RoutePath::PcmMedia:
        case RoutePath::PcmHq:
            pcm = true;
            break;
        case RoutePath::LosslessMedia:
            lossless = true;
            want_s |= (mode & kOpusBackup) != 0;
            break;
        case RoutePath::Opus:
            want_t |= (mode & kOpusBackup) != 0;
            break;
        }
        // Asked, granted and reason take a byte each and the rate the upper half. Lossless asked
        // and granted at 48000 Hz, with no reason, packs to 0xBB8000020101.
        const std::uint64_t packed = std::uint64_t{asked} | std::uint64_t{granted} << 8 |
                                     std::uint64_t{reason} << 16 |
                                     std::uint64_t{a.source_rate} << 32;
        if (packed == sound.last_reported) {
            continue;
        }
        // Leaves the rate out, so a new source rate is announced to the guest without a log line
        // or an event.
        const bool changed = (packed & 0xFF'FFFF) != (sound.last_reported & 0xFF'FFFF);
        listed.push_back({id, changed, mode, packed});
    }
    // The index in this array is sent as the capture tag, so the order of the entries matters.
    const std::pair<bool*, bool> wants[] = {
        {&a.want_pcm, pcm}, {&a.want_lossless, lossless}, {&a.want_s, want_s}, {&a.want_t, want_t}};
    for (std::uint8_t tag = 0; tag < 4; ++tag) {
        // Sent on a change only; the stored flag is what the capture was last told.
        if (*wants[tag].first != wants[tag].second) {
            *wants[tag].first = wants[tag].second;
            send_capture(s, tag, wants[tag].second ? 1 : 0);
        }
    }
    for (const Listed& l : listed) {
        GuestSound& sound = a.guests.at(l.id);
        AudioRoute& route = sound.route;
        const bool was_lossless = path_of(route.mode()) != RoutePath::Opus;
        const bool granted = reported_byte(l.packed, 1) == 1;
        // Moving between Standard and lossless clears the dropout history, so old trouble does not
        // count against the new route. route_since starts the settling time.
        if (was_lossless != granted) {
            route.route_since = granted ? std::optional<Instant>(s.now()) : std::nullopt;
            route.dropout_times.clear();
            route.has_prev_dropouts = false;
            route.heavy_streak = 0;
        }
        route.audio_mode->store(l.mode, std::memory_order_relaxed);
        sound.last_reported = l.packed;
        const std::uint8_t asked = reported_byte(l.packed, 0);
        const std::uint8_t reason = reported_byte(l.packed, 2);
        if (l.changed) {
            KT_LOG_INFO(kLogTarget, "guest {}: sound {} (asked {}{})", l.id,
                        kQualityNames[granted ? 1 : 0], kQualityNames[asked],
                        reason < 2 ? fmt::format(", {}", kReasonNames[reason]) : std::string());
            s.emit(host_event::GuestSound{reason, asked, static_cast<std::uint8_t>(granted), l.id});
        }
        const GuestPeer* g = s.guest(l.id);
        if (!g->ready()) {
            // Byte 0 becomes 2, which no real answer has, so the next pass lists this guest again.
            // host_audio_tick looks for that mark once the guest is ready.
            sound.last_reported = (l.packed & ~std::uint64_t{0xFF}) | 2;
            continue;
        }
        // No format is announced until the source rate is known; its arrival changes the packed
        // report and brings the guest back here.
        if (a.source_rate != 0) {
            kt_proto::AudioStreamKind kind = kt_proto::audio_stream_kind::Opus{kOpusBitrate};
            if (granted) {
                kind = kt_proto::audio_stream_kind::Lossless{};
            }
            s.send_ctrl_to_guest(l.id, cm::AudioFormat{kind, a.source_rate, 2});
        }
        std::optional<kt_proto::LosslessRefusal> refusal;
        if (reason < 2) {
            refusal = static_cast<kt_proto::LosslessRefusal>(reason);
        }
        s.send_ctrl_to_guest(l.id,
                             cm::SoundState{static_cast<kt_proto::SoundMode>(asked),
                                            static_cast<kt_proto::SoundMode>(granted), refusal});
    }
}

// Takes the sound messages of one guest into its wish and route, then recomputes all routes.
// Messages of other kinds, and reports that change nothing, end early.
void guest_sound_message(HostState& s, std::uint32_t id, const kt_proto::ControlMessage& message) {
    GuestSound* sound = sound_of(s, id);
    if (sound == nullptr) {
        ++s.audio.refused_reports;
        return;
    }
    GuestSoundWish& w = sound->wish;
    if (const auto* q = std::get_if<cm::SetQuality>(&message)) {
        // Once a guest has sent a SoundRequest, that is its wish and SetQuality no longer counts.
        if (!w.wish_protocol) {
            w.asked_quality = q->preset == kt_proto::QualityPreset::Studio ? 1 : 0;
        }
    } else if (const auto* wish = std::get_if<cm::SoundRequest>(&message)) {
        w.asked_quality = wish->mode == kt_proto::SoundMode::Lossless ? 1 : 0;
        if (!w.wish_protocol) {
            w.wish_protocol = true;
            // Learning the protocol can change the path while the grant stays the same, so the
            // report is marked as due.
            sound->last_reported = (sound->last_reported & ~std::uint64_t{0xFF}) | 2;
            sound->route.audio_mode->store(0, std::memory_order_relaxed);
        }
    } else if (const auto* caps = std::get_if<cm::SoundCaps>(&message)) {
        w.decodes_lossless = caps->first;
        w.backup_ok = caps->second;
        // What a guest can decode is not part of the packed report, so without this mark the new
        // route would not be applied.
        sound->last_reported = (sound->last_reported & ~std::uint64_t{0xFF}) | 2;
    } else if (const auto* report = std::get_if<cm::ReceiverReport>(&message)) {
        // A hostile or broken guest's figure never steers the route: it is counted and dropped.
        const float loss = report->loss_pct;
        if (!std::isfinite(loss) || loss < 0.0f || loss > 100.0f) {
            ++s.audio.refused_reports;
            return;
        }
        // Kept for host_audio_tick, which takes the worst figure of all guests for its hint to the
        // encoder.
        s.audio.loss_by_guest[id] = loss;
        if (!sound->route.update(w, loss, report->audio_underruns, s.now())) {
            return;
        }
    } else {
        return;
    }
    update_guest_sound(s);
}

// Marks the report of this guest as due without sending; the next update_guest_sound or ready tick
// does that. A guest without an entry needs no mark.
void reset_guest_sound_report(HostState& s, std::uint32_t id) {
    if (auto it = s.audio.guests.find(id); it != s.audio.guests.end()) {
        it->second.last_reported = (it->second.last_reported & ~std::uint64_t{0xFF}) | 2;
    }
}

void host_audio_tick(HostState& s) {
    HostAudio& a = s.audio;
    // The greeting reports a guest's sound before its link counts as ready, so the report waits
    // for the first tick after it.
    const bool pending = std::any_of(s.guests.begin(), s.guests.end(), [&](const auto& entry) {
        auto it = a.guests.find(entry.first);
        return entry.second.ready() && it != a.guests.end() &&
               reported_byte(it->second.last_reported, 0) == 2;
    });
    if (pending) {
        update_guest_sound(s);
    }
    // There is one capture for all guests, so the guest with the worst loss decides.
    float max_loss = 0;
    for (const auto& [id, g] : s.guests) {
        auto it = a.loss_by_guest.find(id);
        if (it != a.loss_by_guest.end() && !std::isnan(it->second)) {
            max_loss = std::max(max_loss, it->second);
        }
    }
    // The pair is short frames and expected loss. With guests and less than 1 % loss it is true
    // and 0; at 2.3 % it is false and 3, rounded up and capped at 30.
    std::pair<bool, std::uint8_t> hint{!s.guests.empty(), 0};
    if (max_loss >= 1.0f) {
        hint = {false, static_cast<std::uint8_t>(std::clamp(std::ceil(max_loss), 0.0f, 30.0f))};
    }
    // The capture hears of the hint only when it changes, not on each tick.
    if (a.loss_hint_sent != hint) {
        a.loss_hint_sent = hint;
        send_capture(s, kt_audio::capture_tag::kSetShortFrames, hint.first ? 1 : 0);
        send_capture(s, kt_audio::capture_tag::kSetPacketLoss, hint.second);
    }
    if (!a.capture) {
        return;
    }
    const kt_audio::CaptureStatusFields f = a.capture->status();
    const CaptureStatusSeen seen{f.source, f.rate, f.daw_unheard, f.loopback_silent};
    // The status is polled, so an unchanged one ends here and the event goes out once per change.
    if (a.status_seen == seen) {
        return;
    }
    a.status_seen = seen;
    s.emit(host_event::AudioStatus{static_cast<std::uint8_t>(seen.source),
                                   static_cast<std::uint8_t>(seen.daw_unheard),
                                   static_cast<std::uint8_t>(seen.loopback_silent), seen.rate});
    if (seen.rate != a.source_rate) {
        // Set before the update, which packs this rate and so announces the new format to each
        // ready guest.
        a.source_rate = seen.rate;
        update_guest_sound(s);
    }
}

bool start_host_audio(HostState& s) {
    // A host set up without sound is not a failure; capture stays empty and the orders sent to it
    // are dropped.
    if (!s.services.audio) {
        return true;
    }
    // The sink holds the route table and not the HostState, since it runs on the capture thread
    // while the worker uses the state.
    auto started = s.services.audio([table = s.audio_routes](kt_audio::CaptureOutput item) {
        send_captured_audio(*table, std::move(item), kt_core::Clock::now());
    });
    if (!started) {
        KT_LOG_ERROR(kLogTarget, "spawn audio thread: {}", started.error());
        return false;
    }
    s.audio.capture = std::move(*started);
    return true;
}

void stop_host_audio(HostState& s) {
    // With the capture gone, send_capture drops its orders and host_audio_tick returns before it
    // asks for a status.
    s.audio.capture.reset();
}

namespace {

// Adapts the concrete capture to the interface that the host state holds, so another source can
// take its place.
class RealAudioCapture final : public HostAudioCapture {
public:
    explicit RealAudioCapture(kt_audio::AudioCapture capture) : capture_(std::move(capture)) {}
    void send(kt_audio::CaptureControl control) override { capture_.send(control); }
    kt_audio::CaptureStatusFields status() override { return capture_.status(); }

private:
    kt_audio::AudioCapture capture_;
};

} // namespace

AudioCaptureFactory audio_capture_with(kt_audio::CaptureConfig config) {
    // The factory keeps its own configuration and passes it on without giving it up, so it can
    // start a capture more than once. A failed start comes back as the error text.
    return [config = std::move(config)](kt_audio::CaptureSink sink)
               -> std::expected<std::unique_ptr<HostAudioCapture>, std::string> {
        auto capture = kt_audio::AudioCapture::start(config, std::move(sink));
        if (!capture) {
            return std::unexpected(capture.error());
        }
        return std::make_unique<RealAudioCapture>(std::move(*capture));
    };
}

AudioCaptureFactory real_audio_capture(const HostConfig& config) {
    kt_audio::CaptureConfig c;
    c.loopback_allowed = config.allow_loopback;
    // Looks the window up anew on each call, so a DAW started later can still be found. Empty
    // means that there is none at the moment.
    c.daw_locator = []() -> std::optional<kt_audio::DawTarget> {
        auto tree = kt_daw::find_daw_window_now();
        if (!tree) {
            return std::nullopt;
        }
        return kt_audio::DawTarget{tree->pids, tree->main_pid,
                                   static_cast<std::uint8_t>(tree->kind)};
    };
    c.loopback = kt_audio::system_loopback_platform();
    return audio_capture_with(std::move(c));
}

} // namespace kt_session::host
