// The window thread's wake-up: an eventfd next to the X connection in its poll.

#include "kt_core/os_error.hpp"
#include "window/shared.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace kt_render {

StreamWindowShared::StreamWindowShared(const StreamWindowConfig& config)
    : epoch(kt_core::Clock::now()), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      title(config.title), shortcuts(config.shortcuts), sharpening(config.sharpening),
      wheel_zoom(config.wheel_zoom) {
    presentation_info.sharpening = 1;
}

StreamWindowShared::~StreamWindowShared() {
    if (wake_fd >= 0) {
        ::close(wake_fd);
    }
}

std::expected<void, std::string> StreamWindowShared::post(WindowMessage message) {
    if (window.load() == 0) {
        return {}; // no window: the item stays stored and nobody reads it
    }
    {
        std::lock_guard lock(posted_lock);
        if (posted.empty() || posted.back() != message) {
            posted.push_back(message);
        }
    }
    const uint64_t one = 1;
    if (::write(wake_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
        return std::unexpected(kt_core::OsError::last().display());
    }
    return {};
}

std::deque<WindowMessage> StreamWindowShared::take_posted() {
    uint64_t count = 0;
    while (::read(wake_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    }
    std::deque<WindowMessage> taken;
    std::lock_guard lock(posted_lock);
    taken.swap(posted);
    return taken;
}

} // namespace kt_render
