#pragma once
// How the host tunes each captured display's encoder to the guests who watch it: the chroma
// format, a smaller encoded size when the bitrate is too thin for the pixels, a second, cheaper
// encoding tier for guests whose link is far below the others', and the bitrates of both tiers
// and of each guest's connection. Everything here is a decision over plain records and the
// caller's clock: the caller turns the returned actions into encoder and transport commands, so
// tables of cases drive it without threads.

#include "kt_session/host/video/fan_out.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kt_session::host {

// Shared by the encoding decisions and the video they steer.
inline bool list_has(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}
// A rate computed in floating point, as a whole number of bits per second: negative and NaN give
// 0, anything past the top gives the top.
inline uint64_t saturate_u64(double value) {
    if (!(value > 0)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

// HEVC 4:4:4 hardware decoding as a guest reports it.
enum class Can444 : uint8_t { No = 0, Yes = 1, Unknown = 2 };

// What the decisions read of one guest.
struct EncodingGuest {
    bool link_up = false;
    std::vector<uint32_t> watched;
    uint32_t primary = 0;
    // The transport's bandwidth estimate; none until the first one.
    std::optional<uint64_t> bitrate_target;
    // Audio and data the link carries besides video, bits per second.
    uint64_t other_traffic = 0;
    float rtt_ms = 0;
    Can444 hevc444 = Can444::Unknown;
    bool avc444 = false;
    // Per display, the area (pixels) the guest shows it in; absent until it reports one.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> areas;
    // The connection bitrate last given to its transport.
    std::optional<uint64_t> bitrate_set;
};

struct SizeCandidate {
    bool downscale = false;
    uint32_t width = 0;
    uint32_t height = 0;
    Instant since{};
};

// The decision state of one captured display.
struct DisplayEncoding {
    uint32_t width = 0; // capture size
    uint32_t height = 0;
    uint64_t bitrate = 0; // main tier, as last sent
    std::optional<uint64_t> second_tier;
    std::optional<Instant> second_tier_block;
    std::set<uint32_t> members;
    std::map<uint32_t, Instant> pending_moves;
    bool chroma444 = false;
    std::optional<Instant> chroma_timer;
    bool avc444 = false;
    std::optional<Instant> avc444_timer;
    bool tight = false;
    bool size_active = false;
    uint32_t encoded_width = 0;
    uint32_t encoded_height = 0;
    std::optional<SizeCandidate> candidate;
    std::optional<Instant> keyframe_at[2]; // main, second tier
    // The tier each viewer's decoder is on now (read from the viewer table by the caller).
    std::map<uint32_t, Tier> current_tiers;
};

enum class Quality : uint8_t { Auto = 0, Studio = 1, Eco = 2 };

struct EncodingSettings {
    Quality quality = Quality::Auto;
    bool disable_444 = false;
    bool allow_downscale = true;
    uint32_t frame_rate = 60;
    uint32_t selected = 0;
};

namespace encoding_action {
// Rebuild the display's encoder settings from its state (chroma, AVC444, encoded size, bitrate).
struct Reconfigure {
    uint32_t display = 0;
};
struct SetBitrate {
    uint32_t display = 0;
    uint64_t bitrate = 0;
};
struct SetSecondTier {
    uint32_t display = 0;
    bool on = false;
    uint64_t bitrate = 0;
};
// The viewers of the display move to these tiers at the tier's next keyframe.
struct DesiredTiers {
    uint32_t display = 0;
    std::set<uint32_t> members;
};
struct RequestKeyframe {
    uint32_t display = 0;
    Tier tier = Tier::Main;
};
struct RecoverFromLoss {
    uint32_t display = 0;
    uint32_t frame = 0;
    Tier tier = Tier::Main;
};
// For the shell: a guest changed tier on a display.
struct TierMoved {
    uint32_t display = 0;
    uint32_t guest = 0;
    Tier tier = Tier::Main;
};
// The bitrate a guest's connection may use.
struct GuestBitrate {
    uint32_t guest = 0;
    uint64_t bitrate = 0;
};
} // namespace encoding_action

using EncodingAction =
    std::variant<encoding_action::Reconfigure, encoding_action::SetBitrate,
                 encoding_action::SetSecondTier, encoding_action::DesiredTiers,
                 encoding_action::RequestKeyframe, encoding_action::RecoverFromLoss,
                 encoding_action::TierMoved, encoding_action::GuestBitrate>;

inline constexpr uint64_t kGuestBitrateHeadroom = 12'000'000;

struct EncodingState {
    EncodingSettings settings;
    std::map<uint32_t, EncodingGuest> guests;
    std::map<uint32_t, DisplayEncoding> displays; // the captured ones
    // The bitrate a display's encoder aims at (depends on its size, the quality, the config).
    std::function<uint64_t(uint32_t display)> target;
    std::vector<EncodingAction> actions;

    Can444 viewers_can_444(uint32_t display) const;
    bool avc444_allowed(uint32_t display, bool chroma_wish) const;
    Tier viewer_tier(uint32_t guest, uint32_t display) const;
    Duration recovery_window(uint32_t guest) const;

    void choose_chroma_mode(Instant now);
    // Also re-rates the guests' connections.
    void choose_encode_size(Instant now);
    void update_encoding_tiers(Instant now);
    void update_guest_bitrates();
    void on_keyframe_request(uint32_t guest, const std::vector<uint32_t>& displays,
                             const std::string& reason, Instant now);
    void on_frames_lost(uint32_t guest, uint32_t display, uint32_t frame, Instant now);
    // A second tier could not be opened: one tier for `block`.
    void second_tier_failed(uint32_t display, Instant now, Duration block);

    std::vector<EncodingAction> take_actions() { return std::exchange(actions, {}); }

private:
    // Every known guest that joined or left the display's second tier: its keyframe, the log
    // line and the shell's event.
    void announce_moves(uint32_t display, DisplayEncoding& d, const std::set<uint32_t>& before,
                        Instant now);
};

// The first of the standard heights that covers `needed`, never above the capture height.
uint32_t height_bucket(uint32_t needed, uint32_t capture_height);

} // namespace kt_session::host
