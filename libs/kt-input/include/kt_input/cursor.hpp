#pragma once
// The host cursor as guests see it: its shape (converted to RGBA once per shape and then served
// from a cache keyed by the shape's serial), whether it shows inside the captured display, where,
// and whether the host is dragging with a hidden or confined cursor. Owned by the host session
// thread, one tracker per captured display; the tracker itself makes no system call.

#include "kt_input/inject.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kt_input {

struct CursorImage {
    std::vector<uint8_t> rgba; // straight alpha, rows top to bottom
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t hotspot_x = 0;
    uint16_t hotspot_y = 0;
    bool operator==(const CursorImage&) const = default;
};

// What the system reports about the cursor at one moment.
struct CursorSample {
    bool readable = true;
    uint64_t shape = 0; // the shape's serial; 0 = no shape
    bool showing = false;
    int32_t x = 0;
    int32_t y = 0;
    bool button_down = false; // left, right or middle
    bool confined = false;
};

struct CursorState {
    std::optional<CursorImage> image; // only when the visible shape changed since the last call
    uint64_t image_shape_id = 0;
    uint64_t shape_id = 0;
    uint32_t serial = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    bool shown = false;
    uint8_t captured = 2; // 1 dragging hidden/confined, 0 not, 2 nothing new (or unreadable)
    int32_t screen_x = 0;
    int32_t screen_y = 0;
    bool showing = false;
    uint8_t confined = 2;
};

// Normalised coordinate of a pixel across an extent (0 … 65,535; 0 for extents below 2).
uint16_t normalised_coord(int32_t pixel, uint32_t extent);

// X hands cursor pixels as premultiplied ARGB words; guests draw straight RGBA.
CursorImage image_from_premultiplied_argb(const uint32_t* pixels, uint16_t width, uint16_t height,
                                          uint16_t hotspot_x, uint16_t hotspot_y);

class CursorTracker {
public:
    static constexpr size_t kCacheLimit = 128;

    explicit CursorTracker(DisplayRect display) { set_display(display); }
    // A new captured display: the next call publishes a full state.
    void set_display(DisplayRect display);

    // `capture` reads the current shape's image; it is called only for a shape not yet cached.
    CursorState update(const CursorSample& sample,
                       const std::function<std::optional<CursorImage>()>& capture);

    size_t cached_shapes() const { return cache_.size(); }

private:
    struct Cached {
        CursorImage image;
        uint64_t id;
    };
    DisplayRect display_;
    std::unordered_map<uint64_t, Cached> cache_;
    std::optional<uint64_t> last_shape_;
    uint64_t shape_counter_ = 0;
    uint32_t serial_counter_ = 0;
    struct Published {
        uint64_t shape_id;
        uint16_t x, y;
        bool shown;
        uint8_t captured;
    };
    std::optional<Published> published_;
};

// Samples the cursor of an X display (XFixes); the image capture converts the same reading.
// Its connection survives the X server ending: the reader is then lost, reports the cursor as
// unreadable and never touches the dead connection again except to free it.
class XCursorReader {
public:
    static std::expected<XCursorReader, std::string> open(const char* display_name = nullptr);
    XCursorReader(XCursorReader&&) noexcept;
    XCursorReader& operator=(XCursorReader&&) noexcept;
    ~XCursorReader();

    // Updates `tracker` from the cursor now.
    CursorState cursor_state(CursorTracker& tracker);
    uint64_t images_converted() const { return converted_; }
    // The X server went away.
    bool lost() const;

private:
    struct Connection;
    explicit XCursorReader(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
    uint64_t converted_ = 0;
};

} // namespace kt_input
