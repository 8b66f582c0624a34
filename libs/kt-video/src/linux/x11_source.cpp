// Capture of one RandR monitor: XDamage says what changed and when, XShm copies the pixels out
// of the server without a socket round trip per byte. An update is "new" once XDamage reported
// a change inside the monitor; the first acquisition after opening always delivers the whole
// display, as the desktop's first picture.

#include "kt_video/frame_pool.hpp"
#include "kt_video/source.hpp"
#include "linux/x11_common.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <kt_core/log.hpp>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace kt_video {
namespace {

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A System V segment mapped into this process, marked for removal at once: it goes away when
// this mapping and the server's attachment are both gone, even if the process dies.
class ShmMemory final : public FrameMemory {
public:
    static std::shared_ptr<ShmMemory> create(size_t bytes, std::string& error) {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) {
            error = fmt::format("shmget: {}", std::strerror(errno));
            return nullptr;
        }
        void* addr = shmat(id, nullptr, 0);
        shmctl(id, IPC_RMID, nullptr);
        if (addr == reinterpret_cast<void*>(-1)) {
            error = fmt::format("shmat: {}", std::strerror(errno));
            return nullptr;
        }
        return std::shared_ptr<ShmMemory>(new ShmMemory(id, static_cast<uint8_t*>(addr), bytes));
    }
    ~ShmMemory() override { shmdt(addr_); }
    ShmMemory(const ShmMemory&) = delete;
    ShmMemory& operator=(const ShmMemory&) = delete;
    uint8_t* data() override { return addr_; }
    size_t size() const override { return size_; }
    int id() const { return id_; }

private:
    ShmMemory(int id, uint8_t* addr, size_t size) : id_(id), addr_(addr), size_(size) {}
    int id_;
    uint8_t* addr_;
    size_t size_;
};

class X11Source final : public DesktopSource {
public:
    X11Source(uint32_t index, std::string name) : index_(index), name_(std::move(name)) {}
    ~X11Source() override {
        drop();
        detach_capture_memory();
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
            x11::unregister_capture_display(dpy_);
        }
    }
    X11Source(const X11Source&) = delete;
    X11Source& operator=(const X11Source&) = delete;

    bool open() override;
    bool is_open() const override { return open_; }
    void drop() override;
    uint32_t mode_width() const override { return mode_width_; }
    uint32_t mode_height() const override { return mode_height_; }
    uint32_t display_index() const override { return index_; }
    std::optional<std::pair<int32_t, int32_t>> output_origin() const override {
        return std::pair<int32_t, int32_t>{monitor_.left, monitor_.top};
    }
    const std::string& last_error() const override { return last_error_; }
    void set_last_error(std::string text) override { last_error_ = std::move(text); }
    AcquireResult acquire(std::chrono::milliseconds timeout) override;
    // XShmGetImage reads the screen as it is: no image is held between acquire and release.
    bool copies_live_display() const override { return true; }
    std::shared_ptr<FrameMemory> capture_memory(size_t bytes) override;
    bool copy_image(const CaptureBox& box, uint8_t* dst, int dst_stride,
                    std::string& error) override;
    void release_frame() override {}

private:
    // Reads the box straight into `dst` when it lies in the attached capture memory with
    // packed rows; nullopt when it does not (the caller copies through its own segment).
    std::optional<bool> read_into_capture_memory(const CaptureBox& box, uint8_t* dst,
                                                 int dst_stride, std::string& error);
    void detach_capture_memory();
    bool connect();
    void drain_events();
    bool ensure_image(uint32_t width, uint32_t height, std::string& error);
    void free_image();

    uint32_t index_;
    std::string name_;
    std::string last_error_;
    Display* dpy_ = nullptr;
    int damage_event_base_ = 0;
    int randr_event_base_ = 0;
    bool open_ = false;
    Damage damage_ = 0;
    XserverRegion region_ = 0;
    Rect monitor_{};
    uint32_t mode_width_ = 0;
    uint32_t mode_height_ = 0;
    std::vector<Rect> pending_damage_;
    int64_t pending_since_ns_ = 0;
    bool geometry_changed_ = false;
    bool connection_lost_ = false;
    bool logged_mode_ = false; // X11 has no HDR output: the mode never changes afterwards
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    // The pool's memory as the server knows it, and an image header whose data is pointed at
    // the pool frame of each read.
    std::weak_ptr<ShmMemory> capture_memory_;
    XShmSegmentInfo capture_shm_{};
    XImage* capture_image_ = nullptr;
};

bool X11Source::connect() {
    if (dpy_ != nullptr) {
        return true;
    }
    dpy_ = x11::open_display(name_);
    if (dpy_ == nullptr) {
        last_error_ = fmt::format("cannot open X display {}", name_.empty() ? "$DISPLAY" : name_);
        return false;
    }
    // A dead server must end this capture, not the process (Xlib's default exits).
    x11::register_capture_display(dpy_);
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void* self) { static_cast<X11Source*>(self)->connection_lost_ = true; },
        this);
    int error_base = 0;
    int major = 0;
    int minor = 0;
    const bool has_shm = XShmQueryExtension(dpy_) != False;
    const bool has_damage =
        XDamageQueryExtension(dpy_, &damage_event_base_, &error_base) != False &&
        XDamageQueryVersion(dpy_, &major, &minor) != 0;
    const bool has_fixes = XFixesQueryExtension(dpy_, &major, &error_base) != False &&
                           XFixesQueryVersion(dpy_, &major, &minor) != 0 && major >= 2;
    const bool has_randr = XRRQueryExtension(dpy_, &randr_event_base_, &error_base) != False &&
                           XRRQueryVersion(dpy_, &major, &minor) != 0 &&
                           (major > 1 || (major == 1 && minor >= 5));
    if (!has_shm || !has_damage || !has_fixes || !has_randr) {
        last_error_ = fmt::format("X server lacks {}", !has_shm      ? "MIT-SHM"
                                                       : !has_damage ? "DAMAGE"
                                                       : !has_fixes  ? "XFIXES 2"
                                                                     : "RANDR 1.5");
        XCloseDisplay(dpy_);
        x11::unregister_capture_display(dpy_);
        dpy_ = nullptr;
        return false;
    }
    return true;
}

bool X11Source::open() {
    drop();
    if (connection_lost_) {
        last_error_ = "X server connection lost";
        return false;
    }
    if (!connect()) {
        return false;
    }
    const int screen = DefaultScreen(dpy_);
    const Window root = RootWindow(dpy_, screen);
    const Visual* visual = DefaultVisual(dpy_, screen);
    const int depth = DefaultDepth(dpy_, screen);
    if ((depth != 24 && depth != 32) || visual->c_class != TrueColor ||
        visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
        last_error_ = fmt::format("unsupported desktop format {}-bit", depth);
        return false;
    }
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root, True, &count);
    if (monitors == nullptr || static_cast<int64_t>(index_) >= count) {
        if (monitors != nullptr) {
            XRRFreeMonitors(monitors);
        }
        last_error_ = fmt::format("display {} not found", index_);
        return false;
    }
    const auto& m = monitors[index_];
    monitor_ = Rect{m.x, m.y, m.x + m.width, m.y + m.height};
    XRRFreeMonitors(monitors);
    mode_width_ = static_cast<uint32_t>(monitor_.right - monitor_.left);
    mode_height_ = static_cast<uint32_t>(monitor_.bottom - monitor_.top);

    XSelectInput(dpy_, root, StructureNotifyMask);
    XRRSelectInput(dpy_, root, RRScreenChangeNotifyMask);
    damage_ = XDamageCreate(dpy_, root, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(dpy_, nullptr, 0);
    if (const int code = x11::take_error(dpy_); code != 0) {
        drop();
        last_error_ = fmt::format("X error {} while opening display {}", code, index_);
        return false;
    }
    // Anything queued so far predates this duplication.
    drain_events();
    geometry_changed_ = false;
    pending_damage_.assign(
        1, Rect{0, 0, monitor_.right - monitor_.left, monitor_.bottom - monitor_.top});
    pending_since_ns_ = monotonic_ns();
    open_ = true;
    if (!logged_mode_) {
        logged_mode_ = true;
        KT_LOG_INFO("kt_video::capture::imp", "display {} captured as {}", index_, "SDR (BGRA)");
    }
    return true;
}

void X11Source::drop() {
    free_image();
    if (dpy_ != nullptr && !connection_lost_) {
        if (damage_ != 0) {
            XDamageDestroy(dpy_, damage_);
        }
        if (region_ != 0) {
            XFixesDestroyRegion(dpy_, region_);
        }
        x11::take_error(dpy_);
    }
    damage_ = 0;
    region_ = 0;
    pending_damage_.clear();
    open_ = false;
}

void X11Source::drain_events() {
    bool damaged = false;
    while (!connection_lost_ && XPending(dpy_) > 0) {
        XEvent event;
        XNextEvent(dpy_, &event);
        if (event.type == damage_event_base_ + XDamageNotify) {
            damaged = true;
        } else if (event.type == ConfigureNotify ||
                   event.type == randr_event_base_ + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            geometry_changed_ = true;
        }
    }
    if (!damaged || damage_ == 0 || connection_lost_) {
        return;
    }
    XDamageSubtract(dpy_, damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy_, region_, &count);
    const bool was_empty = pending_damage_.empty();
    for (int i = 0; rects != nullptr && i < count; ++i) {
        const Rect r{std::max<int32_t>(rects[i].x, monitor_.left),
                     std::max<int32_t>(rects[i].y, monitor_.top),
                     std::min<int32_t>(rects[i].x + rects[i].width, monitor_.right),
                     std::min<int32_t>(rects[i].y + rects[i].height, monitor_.bottom)};
        if (r.right > r.left && r.bottom > r.top) {
            pending_damage_.push_back(Rect{r.left - monitor_.left, r.top - monitor_.top,
                                           r.right - monitor_.left, r.bottom - monitor_.top});
        }
    }
    if (rects != nullptr) {
        XFree(rects);
    }
    if (was_empty && !pending_damage_.empty()) {
        pending_since_ns_ = monotonic_ns();
    }
}

AcquireResult X11Source::acquire(std::chrono::milliseconds timeout) {
    AcquireResult result;
    if (!open_) {
        result.status = AcquireStatus::Failed;
        result.error = "not open";
        return result;
    }
    drain_events();
    if (pending_damage_.empty() && !geometry_changed_ && timeout.count() > 0) {
        pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
        const int ready =
            poll(&pfd, 1, static_cast<int>(std::min<int64_t>(timeout.count(), 60'000)));
        if (ready > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0) {
            connection_lost_ = true;
        }
        if (!connection_lost_) {
            drain_events();
        }
    }
    if (connection_lost_) {
        result.status = AcquireStatus::DeviceLost;
        result.error = "X server connection lost";
        return result;
    }
    if (geometry_changed_) {
        geometry_changed_ = false;
        result.status = AcquireStatus::AccessLost;
        result.error = "display configuration changed";
        return result;
    }
    if (pending_damage_.empty()) {
        result.status = AcquireStatus::Timeout;
        return result;
    }
    result.status = AcquireStatus::Image;
    result.present_time_ns = pending_since_ns_;
    result.accumulated_frames = 1;
    result.has_resource = true;
    result.image_width = mode_width_;
    result.image_height = mode_height_;
    result.image_format = kFormatBgra8;
    result.damage = std::move(pending_damage_);
    pending_damage_.clear();
    return result;
}

bool X11Source::ensure_image(uint32_t width, uint32_t height, std::string& error) {
    if (image_ != nullptr && static_cast<uint32_t>(image_->width) == width &&
        static_cast<uint32_t>(image_->height) == height) {
        return true;
    }
    free_image();
    const int screen = DefaultScreen(dpy_);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen),
                             static_cast<unsigned>(DefaultDepth(dpy_, screen)), ZPixmap, nullptr,
                             &shm_, width, height);
    if (image_ == nullptr || image_->bits_per_pixel != 32) {
        error = "XShmCreateImage failed";
        free_image();
        return false;
    }
    const size_t bytes = static_cast<size_t>(image_->bytes_per_line) * height;
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        error = fmt::format("shmget: {}", std::strerror(errno));
        free_image();
        return false;
    }
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away when both sides have detached, even
    // if this process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
        shm_.shmaddr = nullptr;
        error = fmt::format("shmat: {}", std::strerror(errno));
        free_image();
        return false;
    }
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    if (XShmAttach(dpy_, &shm_) == False || x11::take_error(dpy_) != 0) {
        error = "XShmAttach failed";
        free_image();
        return false;
    }
    return true;
}

void X11Source::free_image() {
    if (image_ != nullptr) {
        if (shm_.shmaddr != nullptr && dpy_ != nullptr && !connection_lost_) {
            XShmDetach(dpy_, &shm_);
            x11::take_error(dpy_);
        }
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
    }
    if (shm_.shmaddr != nullptr) {
        shmdt(shm_.shmaddr);
    }
    shm_ = XShmSegmentInfo{};
}

std::shared_ptr<FrameMemory> X11Source::capture_memory(size_t bytes) {
    if (!open_ || connection_lost_ || bytes == 0) {
        return nullptr;
    }
    detach_capture_memory();
    std::string error;
    auto memory = ShmMemory::create(bytes, error);
    if (memory) {
        capture_shm_.shmid = memory->id();
        capture_shm_.shmaddr = reinterpret_cast<char*>(memory->data());
        capture_shm_.readOnly = False;
        if (XShmAttach(dpy_, &capture_shm_) == False || x11::take_error(dpy_) != 0) {
            error = "XShmAttach failed";
            capture_shm_ = XShmSegmentInfo{};
            memory.reset();
        }
    }
    if (!memory) {
        KT_LOG_INFO("kt_video::capture::imp",
                    "capture pool in shared memory unavailable ({}): pictures are copied", error);
        return nullptr;
    }
    capture_memory_ = memory;
    return memory;
}

void X11Source::detach_capture_memory() {
    if (capture_image_ != nullptr) {
        capture_image_->data = nullptr;
        XDestroyImage(capture_image_);
        capture_image_ = nullptr;
    }
    if (capture_shm_.shmaddr != nullptr && dpy_ != nullptr && !connection_lost_) {
        XShmDetach(dpy_, &capture_shm_);
        x11::take_error(dpy_);
    }
    capture_shm_ = XShmSegmentInfo{};
    capture_memory_.reset();
}

std::optional<bool> X11Source::read_into_capture_memory(const CaptureBox& box, uint8_t* dst,
                                                        int dst_stride, std::string& error) {
    const auto memory = capture_memory_.lock();
    const size_t row = static_cast<size_t>(box.width) * 4;
    if (!memory || capture_shm_.shmaddr == nullptr || static_cast<size_t>(dst_stride) != row ||
        dst < memory->data() || dst + row * box.height > memory->data() + memory->size()) {
        return std::nullopt;
    }
    if (capture_image_ == nullptr || static_cast<uint32_t>(capture_image_->width) != box.width ||
        static_cast<uint32_t>(capture_image_->height) != box.height) {
        if (capture_image_ != nullptr) {
            XDestroyImage(capture_image_);
        }
        const int screen = DefaultScreen(dpy_);
        capture_image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen),
                                         static_cast<unsigned>(DefaultDepth(dpy_, screen)), ZPixmap,
                                         nullptr, &capture_shm_, box.width, box.height);
        if (capture_image_ == nullptr) {
            return std::nullopt;
        }
        // The server writes bytes_per_line x height from the image's offset in the segment.
        if (capture_image_->bits_per_pixel != 32 ||
            static_cast<size_t>(capture_image_->bytes_per_line) != row) {
            XDestroyImage(capture_image_);
            capture_image_ = nullptr;
            return std::nullopt;
        }
    }
    // Xlib sends the image's offset in the segment: pointing it at the frame reads into it.
    capture_image_->data = reinterpret_cast<char*>(dst);
    const bool read = XShmGetImage(dpy_, DefaultRootWindow(dpy_), capture_image_,
                                   monitor_.left + static_cast<int>(box.x),
                                   monitor_.top + static_cast<int>(box.y), AllPlanes) != False;
    capture_image_->data = nullptr;
    if (!read) {
        x11::take_error(dpy_);
        error = "XShmGetImage failed";
        return false;
    }
    return true;
}

bool X11Source::copy_image(const CaptureBox& box, uint8_t* dst, int dst_stride,
                           std::string& error) {
    if (!open_) {
        error = "not open";
        return false;
    }
    if (static_cast<uint64_t>(box.x) + box.width > mode_width_ ||
        static_cast<uint64_t>(box.y) + box.height > mode_height_ || box.width == 0 ||
        box.height == 0) {
        error = fmt::format("capture box {}x{}+{}+{} outside display {}x{}", box.width, box.height,
                            box.x, box.y, mode_width_, mode_height_);
        return false;
    }
    if (connection_lost_) {
        error = "XShmGetImage failed";
        return false;
    }
    if (auto direct = read_into_capture_memory(box, dst, dst_stride, error)) {
        return *direct;
    }
    if (!ensure_image(box.width, box.height, error)) {
        return false;
    }
    const Window root = DefaultRootWindow(dpy_);
    if (connection_lost_ ||
        XShmGetImage(dpy_, root, image_, monitor_.left + static_cast<int>(box.x),
                     monitor_.top + static_cast<int>(box.y), AllPlanes) == False) {
        x11::take_error(dpy_);
        error = "XShmGetImage failed";
        return false;
    }
    const size_t row = static_cast<size_t>(box.width) * 4;
    for (uint32_t y = 0; y < box.height; ++y) {
        std::memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(dst_stride),
                    image_->data +
                        static_cast<size_t>(y) * static_cast<size_t>(image_->bytes_per_line),
                    row);
    }
    return true;
}

} // namespace

std::unique_ptr<DesktopSource> make_x11_source(uint32_t index, std::string display_name) {
    return std::make_unique<X11Source>(index, std::move(display_name));
}

} // namespace kt_video
