/*
 * Decides for each display its chroma mode, encoded size, bitrates and which guests watch a
 * second, lower-rate encoding, and answers guests' keyframe and loss reports. Nothing is encoded
 * here: a decision is stored in `displays` or `guests` and queued in `actions` for the caller to
 * carry out. The passes feed each other through that state, as the rates `update_encoding_tiers`
 * settles are what `choose_chroma_mode` and `choose_encode_size` judge by. Time comes in as `now`,
 * and most switches wait until their condition has held for a while, so the passes have to be
 * called repeatedly to take effect.
 */
#include "host/encoding.hpp"

#include "kt_core/log.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>

namespace kt_session::host {

namespace {

using namespace std::chrono_literals;
namespace ea = encoding_action;

constexpr const char* kTarget = "kt_session::host::video";

// How long a condition must hold without a break before the switch is made. Leaving HEVC 4:4:4 has
// no entry because it happens at once.
constexpr Duration kChromaUp = 3s;
constexpr Duration kAvc444On = 3s;
constexpr Duration kAvc444Off = 2s;
constexpr Duration kSizeHold = 500ms;
constexpr Duration kMoveDown = 5s;
constexpr Duration kMoveBack = 10s;
// Lowest rates, in bits per second, that a guest's share of a display may be given, however poor
// its link estimate.
constexpr uint64_t kPrimaryFloor = 1'500'000;
constexpr uint64_t kOtherFloor = 600'000;
// Must stay in ascending order: `height_bucket` takes the first height that fits, and
// `choose_encode_size` reads the last one as the largest.
constexpr std::array<uint32_t, 9> kHeights = {540, 720, 900, 1080, 1200, 1440, 1600, 1800, 2160};

// Changes of 10 % or less are not worth an encoder retune.
bool differs_enough(uint64_t proposed, uint64_t current) {
    // Subtracted as doubles, since the unsigned difference would wrap when the rate falls. From 10
    // Mb/s, 10.9 is ignored and 8.9 counts as a change.
    const double delta = std::abs(static_cast<double>(proposed) - static_cast<double>(current));
    // A current rate of 0 is taken as 1, which avoids a division by zero and lets a first real
    // rate through.
    return delta / static_cast<double>(std::max<uint64_t>(current, 1)) > 0.1;
}

// The guest's share of its link for one of the displays it watches.
uint64_t guest_value(const EncodingGuest& g, uint32_t display, uint64_t estimate, uint64_t target) {
    const size_t watched = g.watched.size();
    uint64_t floor = kPrimaryFloor;
    double factor = 1.0;
    if (display == g.primary) {
        // With several displays the primary one gets 70 % and the others split the remaining 30 %
        // evenly. A lone display gets everything, and keeps the higher floor even when it is not
        // the primary.
        factor = watched >= 2 ? 0.7 : 1.0;
    } else if (watched >= 2) {
        floor = kOtherFloor;
        factor = 0.3 / static_cast<double>(watched - 1);
    }
    const double e = static_cast<double>(estimate);
    // A tenth of the estimate is held back and other traffic is taken off, but at least a quarter
    // is left for video. With an estimate of 10 Mb/s, 1 Mb/s of other traffic and two displays, 8
    // Mb/s is available: 5.6 for the primary and 2.4 for the other.
    const double available = std::max(e * 0.9 - static_cast<double>(g.other_traffic), e * 0.25);
    const uint64_t share = saturate_u64(available * factor);
    // The upper bound is raised to the floor when the target lies below it, because `std::clamp`
    // is undefined with crossed bounds. A target of 1 Mb/s on a primary display therefore still
    // yields 1.5 Mb/s.
    return std::clamp(share, floor, std::max(target, floor));
}

const char* chroma_text(bool chroma444) {
    return chroma444 ? "every viewer decodes HEVC 4:4:4 in hardware: back to 4:4:4"
                     : "a viewer cannot decode HEVC 4:4:4 in hardware: 4:2:0";
}

} // namespace

// Rounds up to a listed height so that small changes of a viewer's window keep the same size, and
// never exceeds the capture. For a 1080 capture, 600 gives 720; for an 800 capture, 750 finds 900
// and is cut to 800. A need above the whole list gives the capture height.
uint32_t height_bucket(uint32_t needed, uint32_t capture_height) {
    uint32_t bucket = capture_height;
    for (uint32_t h : kHeights) {
        if (h >= needed) {
            bucket = h;
            break;
        }
    }
    return std::min(capture_height, bucket);
}

Can444 EncodingState::viewers_can_444(uint32_t display) const {
    if (guests.empty()) {
        return Can444::Unknown;
    }
    bool any = false;
    bool all = true;
    for (const auto& [id, g] : guests) {
        if (!list_has(g.watched, display)) {
            continue;
        }
        // A single viewer that cannot outweighs any number of unknown ones, so the scan goes on
        // past an unknown viewer in search of a No. A display that nobody watches ends as Unknown.
        if (g.hevc444 == Can444::No) {
            return Can444::No;
        }
        any = true;
        all = all && g.hevc444 == Can444::Yes;
    }
    return any && all ? Can444::Yes : Can444::Unknown;
}

// AVC444 is the alternative to HEVC 4:4:4, so it is refused while that one is wanted. All viewers
// of the display have to support it, and a display without viewers does not qualify.
bool EncodingState::avc444_allowed(uint32_t display, bool chroma_wish) const {
    if (chroma_wish || settings.disable_444 || settings.quality == Quality::Eco) {
        return false;
    }
    bool any = false;
    for (const auto& [id, g] : guests) {
        if (list_has(g.watched, display)) {
            if (!g.avc444) {
                return false;
            }
            any = true;
        }
    }
    return any;
}

Tier EncodingState::viewer_tier(uint32_t guest, uint32_t display) const {
    auto it = displays.find(display);
    return it != displays.end() && it->second.members.contains(guest) ? Tier::Second : Tier::Main;
}

Duration EncodingState::recovery_window(uint32_t guest) const {
    double rtt = 0;
    // An unknown guest or a round trip that is not finite counts as 0 ms, and the cap keeps the
    // conversion to microseconds in range.
    if (auto it = guests.find(guest); it != guests.end() && std::isfinite(it->second.rtt_ms)) {
        rtt = std::clamp<double>(it->second.rtt_ms, 0, 10'000);
    }
    // Two round trips plus 34 ms, held between 50 and 500 ms. A round trip of 40 ms gives 114 ms;
    // one of 5 ms gives 44, raised to 50.
    const auto us = static_cast<int64_t>(std::llround(rtt * 2'000.0)) + 34'000;
    return std::chrono::microseconds(std::clamp<int64_t>(us, 50'000, 500'000));
}

void EncodingState::choose_chroma_mode(Instant now) {
    for (auto& [display, d] : displays) {
        bool chroma = d.chroma444;
        switch (viewers_can_444(display)) {
        case Can444::No:
            // No delay in this direction: the viewer that cannot decode the picture in hardware is
            // already watching.
            d.chroma_timer.reset();
            chroma = false;
            break;
        case Can444::Yes:
            if (!d.chroma444) {
                if (!d.chroma_timer) {
                    d.chroma_timer = now;
                }
                if (now - *d.chroma_timer >= kChromaUp) {
                    chroma = true;
                    d.chroma_timer.reset();
                }
                break;
            }
            // Already in 4:4:4, so there is nothing to wait for and the timer is cleared as for
            // Unknown.
            [[fallthrough]];
        case Can444::Unknown:
            // Unknown keeps the current mode but cancels a running wait, so the three seconds
            // towards 4:4:4 must be Yes throughout.
            d.chroma_timer.reset();
            break;
        }

        bool avc444 = d.avc444;
        // Asks with the mode just decided, not the stored one, so that AVC444 goes off in the same
        // pass that turns HEVC 4:4:4 on.
        if (avc444_allowed(display, chroma)) {
            // One flag covers the whole display, so the lower of its two tier rates decides.
            const uint64_t rate =
                d.second_tier && *d.second_tier < d.bitrate ? *d.second_tier : d.bitrate;
            // On at 8 Mb/s, off below 6 Mb/s: the gap keeps a rate near one edge from flapping.
            const bool wanted = d.avc444 ? rate > 5'999'999 : rate > 7'999'999;
            // A rate that returns to its side of the edge cancels the wait; the next crossing
            // starts from zero.
            if (wanted == d.avc444) {
                d.avc444_timer.reset();
            } else {
                if (!d.avc444_timer) {
                    d.avc444_timer = now;
                }
                if (now - *d.avc444_timer >= (wanted ? kAvc444On : kAvc444Off)) {
                    avc444 = wanted;
                    d.avc444_timer.reset();
                }
            }
        } else {
            // Losing permission takes effect at once, without the two-second wait that a falling
            // bitrate gets.
            d.avc444_timer.reset();
            avc444 = false;
        }

        const bool avc_changed = avc444 != d.avc444;
        const bool chroma_changed = chroma != d.chroma444;
        if (avc_changed) {
            KT_LOG_INFO(kTarget, "display {}: {}", display,
                        avc444 ? "AVC444 (full chroma over 4:2:0) at this bitrate"
                               : "plain 4:2:0 (AVC444 off: bitrate or a viewer)");
        }
        if (chroma_changed) {
            KT_LOG_INFO(kTarget, "display {}: {}", display, chroma_text(chroma));
        }
        if (!avc_changed && !chroma_changed) {
            continue;
        }
        // The modes are recorded even when the settings rule 4:4:4 out; in that case no encoder is
        // asked to change.
        d.chroma444 = chroma;
        d.avc444 = avc444;
        if (settings.quality != Quality::Eco && !settings.disable_444) {
            actions.emplace_back(ea::Reconfigure{display});
        }
    }
}

void EncodingState::choose_encode_size(Instant now) {
    for (auto& [display, d] : displays) {
        const uint32_t w = d.width;
        const uint32_t h = d.height;
        const uint32_t f = std::max<uint32_t>(settings.frame_rate, 1);
        const double pixels = std::max<double>(static_cast<double>(w) * h * f, 1);
        // Bits available per captured pixel. For 1920x1080 at 60 frames a second, a display
        // becomes tight below about 7.5 Mb/s and stops being so from about 14.9 Mb/s.
        const double bpp = static_cast<double>(d.bitrate) / pixels;
        // Two thresholds, so that a rate near one of them does not resize the picture back and
        // forth.
        d.tight = d.tight ? bpp < 0.12 : bpp < 0.06;

        std::vector<std::pair<uint32_t, uint32_t>> areas;
        bool area_unknown = false;
        for (const auto& [id, g] : guests) {
            if (!g.link_up || !list_has(g.watched, display)) {
                continue;
            }
            auto area = g.areas.find(display);
            if (area == g.areas.end()) {
                // One connected viewer that has not told its area keeps the display at full size,
                // since shrinking could blur its picture.
                area_unknown = true;
            } else {
                areas.push_back(area->second);
            }
        }

        SizeCandidate wanted; // full size unless a downscale is worth it
        if (d.tight && settings.allow_downscale && w >= 2 && h >= 2 && !areas.empty() &&
            !area_unknown) {
            uint32_t needed = 0;
            for (const auto& [aw, ah] : areas) {
                // The scale that fits the whole picture into the viewer's area, never above 1. A
                // 960x600 area on a 1920x1080 display gives 0.5, hence 540 lines; the most
                // demanding viewer sets the need.
                const double scale =
                    std::min({static_cast<double>(aw) / w, static_cast<double>(ah) / h, 1.0});
                needed = std::max(needed, static_cast<uint32_t>(std::max(
                                              0.0, std::round(scale * static_cast<double>(h)))));
            }
            needed = std::max<uint32_t>(needed, 1);
            const uint32_t t = needed > kHeights.back() ? h : height_bucket(needed, h);
            // Only a reduction to half the height or less is taken. A 1080 display may go to 540
            // but not to 720; the added 0.5 lets an odd height such as 1079 reach 540 too.
            if (static_cast<double>(t) <= static_cast<double>(h) * 0.5 + 0.5) {
                wanted.downscale = true;
                wanted.height = std::max<uint32_t>(t & ~1U, 2);
                // The width follows from the chosen height to keep the proportions, then goes up
                // to an even number. A 3840x2160 display at 1080 lines gives 1920.
                auto width = static_cast<uint32_t>(
                    std::round(static_cast<double>(t) * static_cast<double>(w) / h));
                width += width & 1U;
                wanted.width = std::min(width, w);
            }
        }

        const bool same_as_active = wanted.downscale == d.size_active &&
                                    (!wanted.downscale || (wanted.width == d.encoded_width &&
                                                           wanted.height == d.encoded_height));
        if (same_as_active) {
            d.candidate.reset();
            continue;
        }
        const bool same_candidate = d.candidate && d.candidate->downscale == wanted.downscale &&
                                    d.candidate->width == wanted.width &&
                                    d.candidate->height == wanted.height;
        // A different proposal restarts the wait, so a window being dragged to a new size does not
        // reconfigure the encoder at each step. At least two passes are needed for a change.
        if (!same_candidate) {
            wanted.since = now;
            d.candidate = wanted;
            continue;
        }
        if (now - d.candidate->since < kSizeHold) {
            continue;
        }
        d.candidate.reset();
        d.size_active = wanted.downscale;
        d.encoded_width = wanted.width;
        d.encoded_height = wanted.height;
        if (wanted.downscale) {
            KT_LOG_INFO(kTarget,
                        "display {}: encoded at {}x{} (largest viewer area), captured at {}x{}",
                        display, wanted.width, wanted.height, w, h);
        } else {
            KT_LOG_INFO(kTarget, "display {}: encoded at its full size {}x{}", display, w, h);
        }
        actions.emplace_back(ea::Reconfigure{display});
    }
    // Runs on each call, even when no size changed.
    update_guest_bitrates();
}

void EncodingState::update_encoding_tiers(Instant now) {
    for (auto& [display, d] : displays) {
        const uint64_t target = this->target(display);
        std::vector<std::pair<uint32_t, uint64_t>> values;
        for (const auto& [id, g] : guests) {
            if (g.link_up && list_has(g.watched, display) && g.bitrate_target) {
                values.emplace_back(id, guest_value(g, display, *g.bitrate_target, target));
            }
        }

        const std::set<uint32_t> before = d.members;
        // A split needs two guests with a known rate to compare, and is held off while
        // `second_tier_failed` has the tier blocked.
        if (values.size() < 2 || (d.second_tier_block && *d.second_tier_block > now)) {
            d.members.clear();
            d.pending_moves.clear();
        } else {
            for (const auto& [id, value] : values) {
                // Each guest is measured against the best of the others, leaving itself out. With
                // that best at 10 Mb/s, a guest moves down after 5 s below 5 Mb/s and comes back
                // after 10 s above 7.5; between the two it stays where it is.
                uint64_t best = 0;
                for (const auto& [other, v] : values) {
                    if (other != id) {
                        best = std::max(best, v);
                    }
                }
                const bool member = d.members.contains(id);
                const double v = static_cast<double>(value);
                const bool wanted = member ? v > 0.75 * static_cast<double>(best)
                                           : v < 0.5 * static_cast<double>(best);
                if (!wanted) {
                    d.pending_moves.erase(id);
                    continue;
                }
                // `try_emplace` keeps the time of an earlier pass, so the wait runs from the first
                // one that wanted the move.
                const Instant since = d.pending_moves.try_emplace(id, now).first->second;
                if (now - since >= (member ? kMoveBack : kMoveDown)) {
                    d.pending_moves.erase(id);
                    if (member) {
                        d.members.erase(id);
                    } else {
                        d.members.insert(id);
                    }
                }
            }
            // A member whose link went down, or that stopped watching, leaves at once without the
            // ten-second wait.
            std::erase_if(d.members, [&](uint32_t id) {
                return std::none_of(values.begin(), values.end(),
                                    [&](const auto& entry) { return entry.first == id; });
            });
            // A second tier that serves everyone is only a worse main tier.
            if (d.members.size() == values.size()) {
                d.members.clear();
            }
        }

        std::optional<uint64_t> second;
        std::optional<uint64_t> main;
        for (const auto& [id, value] : values) {
            // Each tier runs at the rate of its weakest viewer. With 12 and 9 Mb/s on the main
            // tier and 3 and 2 on the second, the tiers get 9 and 2.
            auto& slot = d.members.contains(id) ? second : main;
            slot = std::min(slot.value_or(value), value);
        }

        if (second) {
            if (!d.second_tier || differs_enough(*second, *d.second_tier)) {
                d.second_tier = *second;
                // Queued ahead of `DesiredTiers`, so that a new tier is requested before guests
                // are assigned to it.
                actions.emplace_back(ea::SetSecondTier{display, true, *second});
            }
        } else if (d.second_tier) {
            d.second_tier.reset();
            actions.emplace_back(ea::SetSecondTier{display, false, 0});
        }

        if (d.members != before) {
            actions.emplace_back(ea::DesiredTiers{display, d.members});
        }
        announce_moves(display, d, before, now);

        // Without any usable guest rate, `main` is empty and the display keeps its last bitrate.
        if (main && differs_enough(*main, d.bitrate)) {
            d.bitrate = *main;
            actions.emplace_back(ea::SetBitrate{display, *main});
        }
    }
}

// A member can also leave because the split ended (its link went down, the other guests left,
// the tier could not be opened): it moved as much as one whose value rose, and the shell must hear
// of it.
void EncodingState::announce_moves(uint32_t display, DisplayEncoding& d,
                                   const std::set<uint32_t>& before, Instant now) {
    // Guests found in only one of the two sets are those that moved, in either direction. The
    // algorithm needs sorted input, which `std::set` provides.
    std::set<uint32_t> changed;
    std::set_symmetric_difference(before.begin(), before.end(), d.members.begin(), d.members.end(),
                                  std::inserter(changed, changed.end()));
    for (uint32_t id : changed) {
        if (!guests.contains(id)) {
            continue; // gone from the session: nothing left to tell
        }
        const bool now_member = d.members.contains(id);
        const Tier tier = now_member ? Tier::Second : Tier::Main;
        // `members` says where a guest should be, `current_tiers` where it is; no entry means the
        // main tier. A guest sent back before it ever switched is still on the main stream and
        // needs no keyframe, while one that really changes streams cannot start decoding without
        // one.
        auto current = d.current_tiers.find(id);
        const Tier on = current == d.current_tiers.end() ? Tier::Main : current->second;
        if (on != tier) {
            // Stamped here so that the guest's own request, arriving moments later, is recognised
            // as already answered.
            d.keyframe_at[static_cast<size_t>(tier)] = now;
            actions.emplace_back(ea::RequestKeyframe{display, tier});
        }
        KT_LOG_INFO(kTarget, "display {}: guest {} {}", display, id,
                    now_member
                        ? "moves to the second encoding tier (its link is far below the others')"
                        : "back on the main encoding tier");
        actions.emplace_back(ea::TierMoved{display, id, tier});
    }
}

void EncodingState::update_guest_bitrates() {
    for (auto& [id, g] : guests) {
        uint64_t sum = 0;
        for (uint32_t display : g.watched) {
            sum += target(display);
        }
        // A guest that watches little or nothing still gets room for the selected display.
        const uint64_t bitrate = std::max(sum, target(settings.selected)) + kGuestBitrateHeadroom;
        if (g.bitrate_set != bitrate) {
            g.bitrate_set = bitrate;
            actions.emplace_back(ea::GuestBitrate{id, bitrate});
        }
    }
}

void EncodingState::on_keyframe_request(uint32_t guest, const std::vector<uint32_t>& list,
                                        const std::string& reason, Instant now) {
    for (uint32_t display : list) {
        auto it = displays.find(display);
        if (it == displays.end()) {
            continue;
        }
        const Tier tier = viewer_tier(guest, display);
        // The time is kept per tier, not per guest: a keyframe serves all viewers of that stream,
        // so one guest's request also covers another's. The window is that of the guest asking,
        // and being a reference, `last` updates the display when assigned below.
        auto& last = it->second.keyframe_at[static_cast<size_t>(tier)];
        if (last && now - *last < recovery_window(guest)) {
            KT_LOG_DEBUG(kTarget,
                         "guest {} asked for a keyframe of display {} ({}): one is on its way",
                         guest, display, reason);
            continue;
        }
        KT_LOG_INFO(kTarget, "guest {} asked for a keyframe of display {}{} ({})", guest, display,
                    tier == Tier::Second ? " (second tier)" : "", reason);
        last = now;
        actions.emplace_back(ea::RequestKeyframe{display, tier});
    }
}

void EncodingState::on_frames_lost(uint32_t guest, uint32_t display, uint32_t frame, Instant now) {
    auto it = displays.find(display);
    if (it == displays.end()) {
        return;
    }
    const Tier tier = viewer_tier(guest, display);
    // Read without being stamped: recovering from a loss is not counted as a keyframe, so it does
    // not hold back a later request for one.
    const auto& last = it->second.keyframe_at[static_cast<size_t>(tier)];
    if (last && now - *last < recovery_window(guest)) {
        KT_LOG_DEBUG(kTarget, "guest {} lost frames of display {}: a keyframe is on its way", guest,
                     display);
        return;
    }
    KT_LOG_INFO(kTarget,
                "guest {} lost frames of display {} (tier {}) after frame {}: recovering "
                "from it",
                guest, display, static_cast<int>(tier), frame);
    actions.emplace_back(ea::RecoverFromLoss{display, frame, tier});
}

void EncodingState::second_tier_failed(uint32_t display, Instant now, Duration block) {
    auto it = displays.find(display);
    if (it == displays.end()) {
        return;
    }
    auto& d = it->second;
    // Until this time `update_encoding_tiers` keeps all guests on the main tier, whose rate then
    // follows the slowest of them.
    d.second_tier_block = now + block;
    d.second_tier.reset();
    d.pending_moves.clear();
    if (!d.members.empty()) {
        // The set is emptied before `announce_moves` runs, because that method takes `d.members`
        // as the new state and `before` as the old one.
        const std::set<uint32_t> before = std::exchange(d.members, {});
        actions.emplace_back(ea::DesiredTiers{display, {}});
        announce_moves(display, d, before, now);
    }
}

} // namespace kt_session::host
