#pragma once
// What the window thread draws through: the GL presenter on an EGL window surface where the GL
// renderer is a GPU, or the CPU canvas put into MIT-SHM images where it is only a software
// rasteriser (or where KT_PRESENTER says "cpu"). Window thread only.

#include "kt_render/cpu_canvas.hpp"
#include "kt_render/pointers.hpp"
#include "kt_render/window.hpp"
#include "kt_video/decoder.hpp"

#include <X11/Xlib.h>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kt_render {

class WindowDrawer {
public:
    virtual ~WindowDrawer() = default;
    virtual void resize(uint32_t width, uint32_t height) = 0;
    // Takes the picture over: a drawer may keep its planes rather than copy them.
    virtual std::expected<void, std::string> upload_frame(kt_video::DecodedPicture&& picture) = 0;
    virtual std::expected<void, std::string> set_cursor_image(const std::vector<uint8_t>& rgba,
                                                              uint32_t width, uint32_t height,
                                                              int32_t hot_x, int32_t hot_y) = 0;
    virtual void set_sprite(uint32_t id, const PointerSprite& sprite) = 0;
    virtual void remove_sprite(uint32_t id) = 0;
    virtual bool has_sprite(uint32_t id) const = 0;
    virtual uint32_t picture_width() const = 0;
    virtual uint32_t picture_height() const = 0;
    virtual const DrawOutcome& outcome() const = 0;
    virtual void set_sharpening(uint8_t level) = 0;
    virtual void set_cursor_reference_width(uint32_t width) = 0;
    // Draws one frame and shows it in the window.
    virtual std::expected<void, std::string> present(std::optional<std::pair<float, float>> cursor,
                                                     const DrawView& view) = 0;
};

// The GL presenter on the current EGL context; `show` swaps the window surface.
std::expected<std::unique_ptr<WindowDrawer>, std::string>
make_gl_drawer(uint32_t width, uint32_t height, void* egl_display, void* egl_surface);

// The CPU canvas into an image of the window's size, put with MIT-SHM (plain XPutImage where
// the server lacks the extension). Refused for visuals that are not 32-bit BGRX.
std::expected<std::unique_ptr<WindowDrawer>, std::string>
make_cpu_drawer(Display* dpy, Window window, uint32_t width, uint32_t height);

// Whether an OpenGL renderer string names a software rasteriser.
bool is_software_renderer(std::string_view renderer);

} // namespace kt_render
