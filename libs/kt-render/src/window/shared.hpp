#pragma once
// The record the handle and the window thread share. Each item has its own short lock, held only
// to copy, swap or store it; plain flags are single atomic bytes. Messages carry no data: a
// handle method stores its item, then posts the item's message and wakes the window thread
// through an eventfd, so several stores before the window runs are seen together. Messages are
// handled in the order posted (leaving full screen and then placing is not placing and then
// leaving); a message posted right after the same one is dropped, as its handler takes the
// whole item anyway.

#include "kt_core/channel.hpp"
#include "kt_render/window.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace kt_render {

enum class WindowMessage : uint8_t {
    Frame = 1,
    Cursor = 2,
    Fullscreen = 3,
    Destroy = 4,
    Title = 5,
    View = 7,
    Drop = 8,
    Pointers = 9,
    Place = 10,
    Tick = 11,
};

struct CursorImage {
    std::vector<uint8_t> rgba;
    uint64_t shape = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t hot_x = 0;
    uint16_t hot_y = 0;
};

struct ViewCommand {
    bool reset = true;
    RectF region;
};

// What a drop source hands the window: a hover, a leave, or files at a root-window point.
struct DropRecord {
    enum class Kind : uint8_t { Hover, Leave, Files } kind = Kind::Leave;
    int32_t x = 0;
    int32_t y = 0;
    std::vector<std::string> paths;
};

struct StreamWindowShared {
    explicit StreamWindowShared(const StreamWindowConfig& config);
    ~StreamWindowShared();
    StreamWindowShared(const StreamWindowShared&) = delete;
    StreamWindowShared& operator=(const StreamWindowShared&) = delete;

    // Queues the message and wakes the window thread; nothing while no window exists.
    std::expected<void, std::string> post(WindowMessage message);
    // The window thread's side: every message posted since the last call, oldest first.
    std::deque<WindowMessage> take_posted();

    const kt_core::Instant epoch;
    int wake_fd = -1;                     // eventfd the window thread polls
    std::atomic<unsigned long> window{0}; // the X11 window id while the loop runs
    std::mutex posted_lock;
    std::deque<WindowMessage> posted;

    std::mutex picture_lock;
    std::optional<kt_video::DecodedPicture> pending_picture;

    std::mutex cursor_lock;
    std::optional<CursorImage> cursor_image;
    bool cursor_image_changed = false;
    RemoteCursorState remote_cursor;

    std::mutex title_lock;
    std::string title;

    std::mutex shortcuts_lock;
    std::vector<ShortcutBinding> shortcuts;

    std::mutex view_lock;
    std::optional<ViewCommand> view_command;

    std::mutex drop_lock;
    std::vector<DropRecord> drop_records;

    std::mutex batch_lock;
    std::deque<PointerBatch> pointer_batches;

    std::mutex log_lock;
    std::deque<PresentRecord> present_log;

    std::mutex place_lock;
    std::optional<WindowRect> placement_request;

    mutable std::mutex info_lock;
    DrawOutcome presentation_info;

    std::mutex relative_lock;
    int32_t relative_id = 0;
    uint8_t relative_on = 2; // 2: none received yet

    std::mutex sharpening_lock;
    uint8_t sharpening = 1;

    std::atomic<uint32_t> cursor_reference_width{0};
    std::atomic<bool> control_active{false};
    std::atomic<uint8_t> captured{0};
    std::atomic<bool> fullscreen{false};
    std::atomic<bool> wheel_zoom{true};
    std::atomic<bool> local_cursor{false};
};

// Appends a drop record and posts the drop message (the drop source's way in).
std::expected<void, std::string> push_window_event(StreamWindowShared& shared, DropRecord record);

} // namespace kt_render
