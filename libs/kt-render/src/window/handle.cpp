/*
 * Passes the caller's requests to the window thread through the shared record. Setters that need
 * the thread's attention store their item first and post a message second, since a thread woken
 * earlier could still read the old value. Locks are released before posting, so the woken thread
 * does not run into a lock its waker still holds. The destructor asks the thread to end and waits
 * for it.
 */
#include "kt_core/log.hpp"
#include "kt_render/picture.hpp"
#include "window/shared.hpp"

namespace kt_render {

namespace {
constexpr std::string_view kTarget = "kt_render::window";
} // namespace

StreamWindowConfig stream_window_defaults() {
    return {};
}

StreamWindow::StreamWindow(std::shared_ptr<StreamWindowShared> shared,
                           kt_core::Receiver<WindowEvent> events, kt_core::JoinHandle thread)
    : shared_(std::move(shared)), events_(std::move(events)), thread_(std::move(thread)) {}

// Moving leaves shared_ null in the source, which its destructor tests. The other methods use
// shared_ unchecked, so they may not be called on a moved-from handle.
StreamWindow::StreamWindow(StreamWindow&&) noexcept = default;
StreamWindow& StreamWindow::operator=(StreamWindow&&) noexcept = default;

// Destroy has to be posted before the join, which otherwise waits for a thread that was never told
// to stop.
StreamWindow::~StreamWindow() {
    if (!shared_) {
        return;
    }
    (void)shared_->post(WindowMessage::Destroy);
    if (thread_.joinable()) {
        (void)thread_.join(); // a fault that ended the thread was logged by it
    }
}

// There is one slot, so a picture the window has not yet taken is replaced by the newer one and
// not queued.
std::expected<void, std::string> StreamWindow::submit_frame(kt_video::DecodedPicture picture) {
    {
        std::lock_guard lock(shared_->picture_lock);
        shared_->pending_picture = std::move(picture);
    }
    return shared_->post(WindowMessage::Frame);
}

std::expected<void, std::string> StreamWindow::set_cursor_shape(std::vector<uint8_t> rgba,
                                                                uint64_t shape, uint16_t width,
                                                                uint16_t height, uint16_t hot_x,
                                                                uint16_t hot_y) {
    // The check comes before any change, so a refused image leaves the previous cursor in place
    // and posts nothing.
    if (auto ok = check_cursor_image(rgba.size(), width, height, hot_x, hot_y); !ok) {
        KT_LOG_WARN(kTarget, "cursor image refused: {}", ok.error());
        return std::unexpected(ok.error());
    }
    {
        std::lock_guard lock(shared_->cursor_lock);
        shared_->cursor_image = CursorImage{std::move(rgba), shape, width, height, hot_x, hot_y};
        // Several setters post Cursor; this flag marks the posts where the image itself is new.
        shared_->cursor_image_changed = true;
    }
    return shared_->post(WindowMessage::Cursor);
}

std::expected<void, std::string> StreamWindow::set_remote_cursor(RemoteCursorState state) {
    // The captured state is also kept as an atomic, readable without cursor_lock. It is stored
    // before the full state, so for a moment the two can differ.
    shared_->captured.store(state.captured);
    {
        std::lock_guard lock(shared_->cursor_lock);
        shared_->remote_cursor = state;
    }
    return shared_->post(WindowMessage::Cursor);
}

std::expected<void, std::string> StreamWindow::set_relative_mode(int32_t id, bool on) {
    {
        std::lock_guard lock(shared_->relative_lock);
        // Id and switch change under one lock, so a reader holding it never pairs a new id with an
        // old switch. After the first call relative_on is 0 or 1 and no longer 2.
        shared_->relative_id = id;
        shared_->relative_on = on ? 1 : 0;
    }
    return shared_->post(WindowMessage::Cursor);
}

std::expected<void, std::string> StreamWindow::set_control_active(bool active) {
    shared_->control_active.store(active);
    return shared_->post(WindowMessage::Cursor);
}

std::expected<void, std::string> StreamWindow::set_local_cursor(bool local) {
    shared_->local_cursor.store(local);
    return shared_->post(WindowMessage::Cursor);
}

std::expected<void, std::string> StreamWindow::set_fullscreen(bool fullscreen) {
    shared_->fullscreen.store(fullscreen);
    return shared_->post(WindowMessage::Fullscreen);
}

std::expected<void, std::string> StreamWindow::set_title(std::string title) {
    {
        std::lock_guard lock(shared_->title_lock);
        shared_->title = std::move(title);
    }
    return shared_->post(WindowMessage::Title);
}

std::expected<void, std::string> StreamWindow::follow_region(std::optional<RectF> region) {
    {
        std::lock_guard lock(shared_->view_lock);
        // No region becomes a default ViewCommand, whose reset is true; a region clears reset and
        // is carried along.
        shared_->view_command = region ? ViewCommand{false, *region} : ViewCommand{};
    }
    return shared_->post(WindowMessage::View);
}

std::expected<void, std::string>
StreamWindow::push_cursor_sample(uint8_t kind, int64_t sender_time_us,
                                 std::vector<PointerEntry> entries) {
    // The arrival time is taken before the lock, so waiting for the lock does not count as delay.
    // It is in microseconds since the shared epoch and never negative.
    const auto since = kt_core::Clock::now() - shared_->epoch;
    const int64_t arrival =
        std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count(), 0);
    {
        std::lock_guard lock(shared_->batch_lock);
        // A full queue loses its oldest batch, which bounds memory and keeps the newest pointer
        // data if the window thread falls behind.
        if (shared_->pointer_batches.size() >= kPointerBatchQueue) {
            shared_->pointer_batches.pop_front();
        }
        shared_->pointer_batches.push_back({kind, sender_time_us, arrival, std::move(entries)});
    }
    return shared_->post(WindowMessage::Pointers);
}

std::expected<void, std::string> StreamWindow::set_cursor_reference_width(uint32_t width) {
    shared_->cursor_reference_width.store(width);
    return shared_->post(WindowMessage::Pointers);
}

std::expected<void, std::string> StreamWindow::set_sharpening(uint8_t level) {
    {
        std::lock_guard lock(shared_->sharpening_lock);
        shared_->sharpening = level;
    }
    return shared_->post(WindowMessage::Pointers);
}

std::expected<void, std::string> StreamWindow::place(WindowRect rect) {
    {
        std::lock_guard lock(shared_->place_lock);
        shared_->placement_request = rect;
    }
    return shared_->post(WindowMessage::Place);
}

// Nothing is posted, so the new list applies once the window thread next reads it.
void StreamWindow::set_shortcuts(std::vector<ShortcutBinding> shortcuts) {
    std::lock_guard lock(shared_->shortcuts_lock);
    shared_->shortcuts = std::move(shortcuts);
}

void StreamWindow::set_wheel_zoom(bool on) {
    shared_->wheel_zoom.store(on);
}

// Empties the log, so each record is returned once. The swap keeps the lock short; copying into
// the vector happens after its release.
std::vector<PresentRecord> StreamWindow::take_present_log() {
    std::deque<PresentRecord> taken;
    {
        std::lock_guard lock(shared_->log_lock);
        taken.swap(shared_->present_log);
    }
    return {taken.begin(), taken.end()};
}

DrawOutcome StreamWindow::presentation_info() const {
    std::lock_guard lock(shared_->info_lock);
    return shared_->presentation_info;
}

unsigned long StreamWindow::native_window() const {
    return shared_->window.load();
}

// Records are appended, not replaced, because hovers, leaves and files must all arrive in order.
// One Drop message may stand for several records.
std::expected<void, std::string> push_window_event(StreamWindowShared& shared, DropRecord record) {
    {
        std::lock_guard lock(shared.drop_lock);
        shared.drop_records.push_back(std::move(record));
    }
    return shared.post(WindowMessage::Drop);
}

} // namespace kt_render
