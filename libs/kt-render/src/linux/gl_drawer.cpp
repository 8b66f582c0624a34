/*
 * Puts the GL presenter behind the drawer interface the window thread uses. Calls other than the
 * frame itself are forwarded unchanged, so picture, cursor and sprite state stays in the
 * presenter; this layer adds the EGL display and surface needed to show a frame. The EGL context
 * must be current on the calling thread from creation to destruction, because the presenter makes
 * and deletes GL objects at both ends.
 */
#include "linux/drawer.hpp"
#include "linux/presenter.hpp"

#include <EGL/egl.h>
#include <fmt/format.h>

namespace kt_render {

namespace {

class GlDrawer final : public WindowDrawer {
public:
    // The display and surface are kept as plain handles and are not destroyed here, so they must
    // outlive the drawer.
    GlDrawer(Presenter presenter, EGLDisplay display, EGLSurface surface)
        : presenter_(std::move(presenter)), display_(display), surface_(surface) {}

    void resize(uint32_t width, uint32_t height) override { presenter_.resize(width, height); }
    std::expected<void, std::string> upload_frame(kt_video::DecodedPicture&& picture) override {
        // The presenter takes the picture by const reference and copies its planes into textures,
        // so nothing is moved out of it.
        return presenter_.upload_frame(picture);
    }
    std::expected<void, std::string> set_cursor_image(const std::vector<uint8_t>& rgba,
                                                      uint32_t width, uint32_t height,
                                                      int32_t hot_x, int32_t hot_y) override {
        return presenter_.set_cursor_image(rgba, width, height, hot_x, hot_y);
    }
    void set_sprite(uint32_t id, const PointerSprite& sprite) override {
        presenter_.set_sprite(id, sprite);
    }
    void remove_sprite(uint32_t id) override { presenter_.remove_sprite(id); }
    bool has_sprite(uint32_t id) const override { return presenter_.has_sprite(id); }
    uint32_t picture_width() const override { return presenter_.picture_width(); }
    uint32_t picture_height() const override { return presenter_.picture_height(); }
    const DrawOutcome& outcome() const override { return presenter_.outcome(); }
    void set_sharpening(uint8_t level) override { presenter_.set_sharpening(level); }
    void set_cursor_reference_width(uint32_t width) override {
        presenter_.set_cursor_reference_width(width);
    }
    std::expected<void, std::string> present(std::optional<std::pair<float, float>> cursor,
                                             const DrawView& view) override {
        presenter_.draw(cursor, view);
        // The swap must follow the draw, since it is what shows the finished back buffer.
        // eglGetError is read at once, before another EGL call can replace the code.
        if (eglSwapBuffers(display_, surface_) == EGL_FALSE) {
            return std::unexpected(
                fmt::format("EGL error 0x{:x}", static_cast<unsigned>(eglGetError())));
        }
        return {};
    }

private:
    Presenter presenter_;
    EGLDisplay display_;
    EGLSurface surface_;
};

} // namespace

std::expected<std::unique_ptr<WindowDrawer>, std::string>
make_gl_drawer(uint32_t width, uint32_t height, void* egl_display, void* egl_surface) {
    auto presenter = Presenter::create(width, height);
    if (!presenter) {
        return std::unexpected(presenter.error());
    }
    return std::make_unique<GlDrawer>(std::move(*presenter), static_cast<EGLDisplay>(egl_display),
                                      static_cast<EGLSurface>(egl_surface));
}

bool is_software_renderer(std::string_view renderer) {
    // A case-sensitive search anywhere in the string, so text after the rasteriser's name does not
    // matter.
    return renderer.find("llvmpipe") != std::string_view::npos ||
           renderer.find("softpipe") != std::string_view::npos;
}

} // namespace kt_render
