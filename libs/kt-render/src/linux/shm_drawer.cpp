#include "kt_core/log.hpp"
#include "linux/drawer.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace kt_render {

namespace {

constexpr std::string_view kTarget = "kt_render::window";

thread_local int t_attach_error = 0;

int record_attach_error(Display*, XErrorEvent* event) {
    t_attach_error = event->error_code;
    return 0;
}

// One image of the window's size in memory the X server reads directly (MIT-SHM), or in our
// own memory sent over the connection where the server cannot share (a remote display).
class WindowImage {
public:
    WindowImage(Display* dpy, Visual* visual, int depth)
        : dpy_(dpy), visual_(visual), depth_(depth) {}
    WindowImage(const WindowImage&) = delete;
    WindowImage& operator=(const WindowImage&) = delete;
    ~WindowImage() { release(); }

    std::expected<void, std::string> ensure(uint32_t width, uint32_t height) {
        if (image_ != nullptr && width_ == width && height_ == height) {
            return {};
        }
        release();
        ++generation_;
        if (shared_ && make_shared(width, height)) {
            return check();
        }
        if (shared_) {
            shared_ = false;
            KT_LOG_WARN(kTarget, "stream window: no shared-memory images on this display, "
                                 "sending pictures over the connection");
        }
        image_ = XCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, nullptr,
                              width, height, 32, 0);
        if (image_ == nullptr) {
            return std::unexpected(fmt::format("no {}x{} image", width, height));
        }
        image_->data = static_cast<char*>(
            std::calloc(static_cast<std::size_t>(image_->bytes_per_line) * height, 1));
        if (image_->data == nullptr) {
            release();
            return std::unexpected(fmt::format("no memory for a {}x{} image", width, height));
        }
        width_ = width;
        height_ = height;
        return check();
    }

    BgraTarget target() const {
        return {reinterpret_cast<uint8_t*>(image_->data),
                static_cast<std::size_t>(image_->bytes_per_line), width_, height_};
    }

    // Puts the image and waits until the server has read it, so that the next frame may write.
    void put(Window window, GC gc) {
        if (shared_) {
            XShmPutImage(dpy_, window, gc, image_, 0, 0, 0, 0, width_, height_, False);
        } else {
            XPutImage(dpy_, window, gc, image_, 0, 0, 0, 0, width_, height_);
        }
        XSync(dpy_, False);
    }

    void set_shared(bool shared) { shared_ = shared; }
    // Counts the images made: a new one may sit at the address of the last.
    uint64_t generation() const { return generation_; }

private:
    bool make_shared(uint32_t width, uint32_t height) {
        image_ = XShmCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr,
                                 &info_, width, height);
        if (image_ == nullptr) {
            return false;
        }
        info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height,
                             IPC_CREAT | 0600);
        if (info_.shmid < 0) {
            XDestroyImage(image_);
            image_ = nullptr;
            return false;
        }
        info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        // Removed now: the segment lives until both sides have detached, and no later crash
        // can leave it behind.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            XDestroyImage(image_);
            image_ = nullptr;
            return false;
        }
        image_->data = info_.shmaddr;
        info_.readOnly = False;
        // A server that cannot reach our memory answers the attach with an error, which
        // Xlib's default handler would turn into the end of the process.
        t_attach_error = 0;
        XErrorHandler previous = XSetErrorHandler(record_attach_error);
        const Bool attached = XShmAttach(dpy_, &info_);
        XSync(dpy_, False);
        XSetErrorHandler(previous);
        if (attached == False || t_attach_error != 0) {
            shmdt(info_.shmaddr);
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
            return false;
        }
        attached_ = true;
        width_ = width;
        height_ = height;
        return true;
    }

    std::expected<void, std::string> check() const {
        // The canvas writes B, G, R, X bytes: the image must be 32 bits a pixel, least
        // significant byte first, blue in the lowest byte.
        if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst ||
            image_->red_mask != 0xFF0000 || image_->green_mask != 0xFF00 ||
            image_->blue_mask != 0xFF) {
            return std::unexpected(fmt::format("a {}-bit visual the CPU path cannot draw into",
                                               image_->bits_per_pixel));
        }
        return {};
    }

    void release() {
        if (image_ == nullptr) {
            return;
        }
        if (attached_) {
            XShmDetach(dpy_, &info_);
            XSync(dpy_, False);
            shmdt(info_.shmaddr);
            image_->data = nullptr;
            attached_ = false;
        }
        XDestroyImage(image_); // frees our own buffer when not shared
        image_ = nullptr;
    }

    Display* dpy_;
    Visual* visual_;
    int depth_;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{};
    bool shared_ = true;
    bool attached_ = false;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t generation_ = 0;
};

class CpuDrawer final : public WindowDrawer {
public:
    CpuDrawer(Display* dpy, Window window, uint32_t width, uint32_t height)
        : dpy_(dpy), window_(window), image_(dpy, DefaultVisual(dpy, DefaultScreen(dpy)),
                                             DefaultDepth(dpy, DefaultScreen(dpy))) {
        canvas_.resize(width, height);
        gc_ = XCreateGC(dpy, window, 0, nullptr);
        image_.set_shared(XShmQueryExtension(dpy) == True);
    }
    CpuDrawer(const CpuDrawer&) = delete;
    CpuDrawer& operator=(const CpuDrawer&) = delete;
    ~CpuDrawer() override { XFreeGC(dpy_, gc_); }

    std::expected<void, std::string> open() {
        return image_.ensure(canvas_.client_width(), canvas_.client_height());
    }

    void resize(uint32_t width, uint32_t height) override { canvas_.resize(width, height); }
    std::expected<void, std::string> upload_frame(kt_video::DecodedPicture&& picture) override {
        return canvas_.upload_frame(std::move(picture));
    }
    std::expected<void, std::string> set_cursor_image(const std::vector<uint8_t>& rgba,
                                                      uint32_t width, uint32_t height,
                                                      int32_t hot_x, int32_t hot_y) override {
        return canvas_.set_cursor_image(rgba, width, height, hot_x, hot_y);
    }
    void set_sprite(uint32_t id, const PointerSprite& sprite) override {
        canvas_.set_sprite(id, sprite);
    }
    void remove_sprite(uint32_t id) override { canvas_.remove_sprite(id); }
    bool has_sprite(uint32_t id) const override { return canvas_.has_sprite(id); }
    uint32_t picture_width() const override { return canvas_.picture_width(); }
    uint32_t picture_height() const override { return canvas_.picture_height(); }
    const DrawOutcome& outcome() const override { return canvas_.outcome(); }
    void set_sharpening(uint8_t level) override { canvas_.set_sharpening(level); }
    void set_cursor_reference_width(uint32_t width) override {
        canvas_.set_cursor_reference_width(width);
    }
    std::expected<void, std::string> present(std::optional<std::pair<float, float>> cursor,
                                             const DrawView& view) override {
        if (auto ok = image_.ensure(canvas_.client_width(), canvas_.client_height()); !ok) {
            return ok;
        }
        if (image_.generation() != drawn_generation_) {
            canvas_.forget_target();
            drawn_generation_ = image_.generation();
        }
        canvas_.draw(cursor, view, image_.target());
        image_.put(window_, gc_);
        return {};
    }

private:
    Display* dpy_;
    Window window_;
    GC gc_ = nullptr;
    WindowImage image_;
    uint64_t drawn_generation_ = 0;
    CpuCanvas canvas_;
};

} // namespace

std::expected<std::unique_ptr<WindowDrawer>, std::string>
make_cpu_drawer(Display* dpy, Window window, uint32_t width, uint32_t height) {
    auto drawer = std::make_unique<CpuDrawer>(dpy, window, width, height);
    if (auto ok = drawer->open(); !ok) {
        return std::unexpected(ok.error());
    }
    return drawer;
}

} // namespace kt_render
