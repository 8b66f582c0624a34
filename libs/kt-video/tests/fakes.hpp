/*
 * Test doubles that let capture code run with no display and no real waiting. A test queues
 * updates on the source; acquire takes the front one, moves the shared clock forward to its
 * instant and keeps its value, which copy_image then paints, so a copy shows whatever the latest
 * acquired image carried. The source holds the clock by reference, so the clock must outlive it.
 * The region double stands apart from both and guards its rectangles with a shared mutex.
 */
#pragma once
// A clock that only moves when told (or slept on) and a desktop source whose updates are
// scheduled on that clock: the capture loop runs against them deterministically.

#include "kt_video/mask.hpp"
#include "kt_video/source.hpp"

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace kt_video::testing {

class FakeTime final : public TimeSource {
public:
    Instant now() override { return now_; }
    void sleep(Duration d) override {
        sleeps_ += 1;
        now_ += d;
    }
    void advance(Duration d) { now_ += d; }
    int sleeps() const { return sleeps_; }

private:
    // An hour past the zero instant, so an update scheduled near the start has a present time far
    // from 0, the value acquire reports for pointer-only updates.
    Instant now_ = Instant{} + std::chrono::hours(1);
    int sleeps_ = 0;
};

struct ScheduledUpdate {
    // Queue updates in time order: acquire looks at the front one alone, so a late entry holds
    // back earlier ones behind it.
    Instant at;
    bool pointer_only = false;
    uint8_t value = 0;  // every byte of the image
    uint32_t width = 0; // 0 = the mode size
};

class FakeSource final : public DesktopSource {
public:
    FakeSource(FakeTime& time, uint32_t width, uint32_t height)
        : time_(time), width_(width), height_(height) {}

    bool open() override {
        ++open_attempts;
        if (!open_error.empty()) {
            last_error_ = open_error;
            return false;
        }
        // A size set for the next opening replaces the mode size here and stays in force until
        // another is set; a failed opening leaves the old size.
        width_ = next_width != 0 ? next_width : width_;
        height_ = next_height != 0 ? next_height : height_;
        open_ = true;
        return true;
    }
    bool is_open() const override { return open_; }
    void drop() override { open_ = false; }
    uint32_t mode_width() const override { return width_; }
    uint32_t mode_height() const override { return height_; }
    uint32_t display_index() const override { return 3; }
    const std::string& last_error() const override { return last_error_; }
    void set_last_error(std::string text) override { last_error_ = std::move(text); }

    AcquireResult acquire(std::chrono::milliseconds timeout) override {
        ++acquisitions;
        timeouts.push_back(timeout);
        AcquireResult r;
        // One-shot and tested before the queue: the clock stands still and a due update stays
        // queued for the next call.
        if (lose_access_next) {
            lose_access_next = false;
            r.status = AcquireStatus::AccessLost;
            r.error = "lost";
            return r;
        }
        // An update due exactly when the timeout ends still counts: with a 16 ms timeout, one 16
        // ms ahead is delivered, while one 17 ms ahead gives Timeout with the clock 16 ms on.
        if (updates.empty() || updates.front().at > time_.now() + timeout) {
            time_.advance(timeout);
            r.status = AcquireStatus::Timeout;
            return r;
        }
        const ScheduledUpdate u = updates.front();
        updates.pop_front();
        // An overdue update comes at once with its scheduled present time, and the clock never
        // runs backwards.
        if (u.at > time_.now()) {
            time_.advance(u.at - time_.now());
        }
        r.status = AcquireStatus::Image;
        r.has_resource = true;
        r.accumulated_frames = u.pointer_only ? 0 : 1;
        r.present_time_ns = u.pointer_only ? 0 : (u.at - Instant{}).count();
        r.image_width = u.width != 0 ? u.width : width_;
        r.image_height = height_;
        r.image_format = format;
        r.damage = {Rect{0, 0, 4, 4}};
        // Pointer-only updates replace the value too, so one left at the default 0 blackens the
        // next plain copy.
        value_ = u.value;
        return r;
    }
    bool copy_image(const CaptureBox& box, uint8_t* dst, int stride, std::string&) override {
        if (pattern) {
            pattern(box, dst, stride, value_);
            ++copies;
            return true;
        }
        for (uint32_t y = 0; y < box.height; ++y) {
            std::memset(dst + static_cast<ptrdiff_t>(y) * stride, value_, box.width * 4);
        }
        ++copies;
        return true;
    }
    // The picture is constant, whatever the update's value or pattern. The stride counts 16-bit
    // elements, not bytes, because it offsets a uint16_t pointer.
    bool copy_image_fp16(const CaptureBox& box, uint16_t* dst, int stride, std::string&) override {
        for (uint32_t y = 0; y < box.height; ++y) {
            for (uint32_t x = 0; x < box.width; ++x) {
                uint16_t* px = dst + static_cast<ptrdiff_t>(y) * stride + x * 4;
                px[0] = 0x4000; // 2.0
                px[1] = 0x3800; // 0.5
                px[2] = 0x3400; // 0.25
                px[3] = 0x3C00;
            }
        }
        ++copies;
        return true;
    }
    bool copies_live_display() const override { return live_display; }
    float sdr_white_level() const override { return 1.0F; }
    void release_frame() override { ++releases; }

    std::deque<ScheduledUpdate> updates;
    // Draws the image for an update's value; without it every byte is the value.
    std::function<void(const CaptureBox&, uint8_t*, int, uint8_t)> pattern;
    std::vector<std::chrono::milliseconds> timeouts;
    std::string open_error;
    uint32_t next_width = 0;
    uint32_t next_height = 0;
    uint32_t format = kFormatBgra8;
    bool lose_access_next = false;
    bool live_display = false; // copies read the display at the call, as on X11
    int open_attempts = 0;
    int acquisitions = 0;
    int copies = 0;
    int releases = 0;

private:
    FakeTime& time_;
    std::string last_error_;
    uint32_t width_;
    uint32_t height_;
    uint8_t value_ = 0;
    bool open_ = true;
};

// The DAW integration's region as the capture reads it, with the generation rule of the real
// one: only a change to a different value moves it.
class FakeRegion final : public DawRegion {
public:
    uint64_t generation() const override { return generation_; }
    void read(const std::function<void(bool, std::span<const Rect>)>& f) const override {
        // The lock is held while the callback runs, so calling publish from inside it would
        // deadlock.
        std::shared_lock lock(mutex_);
        ++reads;
        f(active_, rects_);
    }
    void publish(bool active, std::vector<Rect> rects) {
        std::unique_lock lock(mutex_);
        // Rectangles compare in order, so the same set listed differently counts as a change.
        if (active != active_ || rects != rects_) {
            active_ = active;
            rects_ = std::move(rects);
            ++generation_;
        }
    }
    mutable int reads = 0;

private:
    mutable std::shared_mutex mutex_;
    bool active_ = false;
    std::vector<Rect> rects_;
    uint64_t generation_ = 0;
};

} // namespace kt_video::testing
