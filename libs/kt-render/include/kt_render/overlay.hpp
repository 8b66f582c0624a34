#pragma once
// The host's overlay of the guests' pointers: one small window per pointer sprite that screen
// capture must not see. The planning of which sprite windows to create, show, hide and destroy
// is pure and runs anywhere; the thread "kt-pointer-overlay" owns the windows. On X11 no window
// can be kept out of a capture, so the overlay takes its failure path on the first sprite: one
// warning, then nothing is drawn while updates are still taken.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_render/pointers.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kt_render {

struct SpriteShown {
    int32_t x = 0;
    int32_t y = 0;
    uint8_t alpha = 0;
    bool operator==(const SpriteShown&) const = default;
};

struct SpriteRecord {
    std::string name;
    std::optional<SpriteShown> shown;
};

namespace sprite_op {
struct Create {
    uint32_t id = 0;
    std::string name;
    bool operator==(const Create&) const = default;
};
struct Show {
    uint32_t id = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint8_t alpha = 0;
    bool operator==(const Show&) const = default;
};
struct Hide {
    uint32_t id = 0;
    bool operator==(const Hide&) const = default;
};
struct Destroy {
    uint32_t id = 0;
    bool operator==(const Destroy&) const = default;
};
} // namespace sprite_op

using SpriteOp =
    std::variant<sprite_op::Create, sprite_op::Show, sprite_op::Hide, sprite_op::Destroy>;

struct SpritePosition {
    uint32_t id = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint8_t alpha = 0;
};

struct HotSpot {
    int32_t x = 0;
    int32_t y = 0;
};

// Where each visible pointer's sprite window goes so that its hot spot sits on the pointed
// pixel of `rect`; pointers whose alpha rounds to 0 get none. Sorted by id.
std::vector<SpritePosition> sprite_positions(std::span<const VisiblePointer> visible,
                                             const DesktopRect& rect,
                                             const std::map<uint32_t, HotSpot>& hot_spots);

std::vector<SpriteOp> plan_sprite_ops(const std::map<uint32_t, SpriteRecord>& records,
                                      std::span<const std::pair<uint32_t, std::string>> labels,
                                      std::span<const SpritePosition> positions);
void record_sprite_ops(std::map<uint32_t, SpriteRecord>& records, std::span<const SpriteOp> ops);

// The sprite scale for a monitor's effective DPI (none: the query failed), within 1..4.
float overlay_scale(std::optional<uint32_t> dpi);

class PointerOverlay {
public:
    struct Update {
        std::vector<OverlayPointer> pointers;
        DesktopRect rect;
    };
    struct Stop {};
    using Message = std::variant<Update, Stop>;

    PointerOverlay(PointerOverlay&&) noexcept = default;
    PointerOverlay& operator=(PointerOverlay&&) noexcept = default;
    ~PointerOverlay();

    // Never blocks, never fails: after the thread has ended the update is dropped.
    void update(std::vector<OverlayPointer> pointers, DesktopRect rect);

private:
    friend std::expected<PointerOverlay, std::string> spawn_pointer_overlay();
    PointerOverlay(kt_core::Sender<Message> tx, kt_core::JoinHandle thread)
        : tx_(std::move(tx)), thread_(std::move(thread)) {}
    kt_core::Sender<Message> tx_;
    kt_core::JoinHandle thread_;
};

std::expected<PointerOverlay, std::string> spawn_pointer_overlay();

} // namespace kt_render
