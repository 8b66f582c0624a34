#pragma once
// The GLES 3 half of a stream window: picture planes as textures, the YUV-to-RGB program (built
// with its area reduction for reducing draws and without it for the rest) and its luma-guided
// chroma, the stacked 4:4:4 recombination pass, FSR 1 enlargement and sharpening, the remote
// cursor, pointer sprites, navigator and drop marker. Window thread only, with its EGL context
// current.

#include "kt_render/cpu_canvas.hpp"
#include "kt_render/fsr.hpp"
#include "kt_render/geometry.hpp"
#include "kt_render/pointers.hpp"
#include "kt_render/window.hpp"
#include "kt_video/decoder.hpp"

#include <GLES3/gl3.h>
#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kt_render {

// The picture program's two builds: Reduce carries the area filter and is used only by draws
// that reduce; Direct serves every other draw, the overlays' included.
enum class PictureProgram : uint8_t { Direct = 0, Reduce = 1 };

class Presenter {
public:
    static std::expected<Presenter, std::string> create(uint32_t width, uint32_t height);
    Presenter(Presenter&&) noexcept;
    Presenter& operator=(Presenter&&) noexcept;
    ~Presenter();

    void resize(uint32_t width, uint32_t height);
    std::expected<void, std::string> upload_frame(const kt_video::DecodedPicture& picture);
    std::expected<void, std::string> set_cursor_image(const std::vector<uint8_t>& rgba,
                                                      uint32_t width, uint32_t height,
                                                      int32_t hot_x, int32_t hot_y);
    void set_sprite(uint32_t id, const PointerSprite& sprite);
    void remove_sprite(uint32_t id);
    bool has_sprite(uint32_t id) const { return sprites_.contains(id); }

    void draw(std::optional<std::pair<float, float>> cursor, const DrawView& view);

    uint32_t picture_width() const { return picture_w_; }
    uint32_t picture_height() const { return picture_h_; }
    uint32_t client_width() const { return client_w_; }
    uint32_t client_height() const { return client_h_; }
    const DrawOutcome& outcome() const { return outcome_; }
    void set_sharpening(uint8_t level) { sharpening_ = level; }
    void set_cursor_reference_width(uint32_t width) { cursor_reference_w_ = width; }
    // Without both FSR programs every enlargement is bilinear.
    bool fsr_available() const { return easu_.program != 0 && rcas_.program != 0; }
    // Bilinear enlargement from now on, as after an FSR failure.
    void release_fsr();
    // Draws the picture through the one program given whatever the scale (tests compare the
    // two); nullopt chooses by the scale again.
    void pin_picture_program(std::optional<PictureProgram> program) { pinned_ = program; }
    // How many times the picture part has been drawn: once per picture and geometry.
    uint64_t layer_draws() const { return layer_draws_; }

private:
    Presenter() = default;
    struct Texture {
        GLuint id = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        GLenum format = 0;
    };
    struct Constants {
        float v[7][4] = {};
    };
    // An intermediate RGB target of the FSR passes, drawn into through its framebuffer.
    struct Target {
        Texture texture;
        GLuint fbo = 0;
    };
    struct PictureStage {
        GLuint program = 0;
        GLint constants = -1;
    };
    struct FsrProgram {
        GLuint program = 0;
        GLint draw_constants = -1;
        GLint fsr_constants = -1;
        GLint flip = -1;
    };
    void release();
    void use_picture_program(PictureProgram program);
    void write_constants(const Constants& c) const;
    std::expected<void, std::string> build_fsr();
    std::expected<bool, std::string> ensure_target(Target& target, uint32_t w, uint32_t h,
                                                   GLenum format = GL_RGB10_A2);
    void draw_picture_layer(const DrawPlan& plan, const ZoomView& view);
    std::expected<void, std::string> draw_fsr(const DrawPlan& plan, const ZoomView& view);
    void run_fsr_pass(const FsrProgram& pass, GLuint source, const FsrConstants& constants,
                      const std::array<float, 4>& rect, bool into_window, uint32_t target_h);
    void bind_planes(const std::vector<Texture>& planes, GLuint sampler0) const;
    void draw_picture_quad(uint32_t w, uint32_t h, float x, float y, float dw, float dh,
                           const RectF& source, bool into_texture = false);
    void fill_rect(float x, float y, float w, float h, const float colour[4]);
    void draw_texture(GLuint texture, float x, float y, float w, float h, float mode, float alpha,
                      GLuint sampler);
    std::expected<void, std::string> recombine(const kt_video::DecodedPicture& picture);
    void draw_navigator(const ZoomView& view);
    void draw_marker(float mx, float my);

    std::array<PictureStage, 2> pictures_;
    PictureProgram in_use_ = PictureProgram::Direct;
    std::optional<PictureProgram> pinned_;
    GLuint program_avc444_ = 0;
    GLint constants_loc_avc444_ = -1;
    GLuint vao_ = 0;
    GLuint point_sampler_ = 0;
    GLuint linear_sampler_ = 0;
    std::vector<Texture> planes_;
    kt_video::PlaneLayout layout_ = kt_video::PlaneLayout::I420;
    bool has_picture_ = false;
    bool full_range_ = false;
    kt_video::ColourMatrix matrix_ = kt_video::ColourMatrix::Bt601;
    Texture avc444_target_;
    GLuint avc444_fbo_ = 0;
    bool recombined_current_ = false;
    uint32_t picture_w_ = 0;
    uint32_t picture_h_ = 0;
    uint32_t client_w_ = 1;
    uint32_t client_h_ = 1;
    Texture cursor_;
    int32_t cursor_hot_x_ = 0;
    int32_t cursor_hot_y_ = 0;
    uint32_t cursor_reference_w_ = 0;
    struct Sprite {
        Texture texture;
        int32_t anchor_x = 0;
        int32_t anchor_y = 0;
    };
    std::map<uint32_t, Sprite> sprites_;
    uint8_t sharpening_ = 1;
    FsrProgram easu_;
    FsrProgram rcas_;
    Target conversion_;
    Target sharpen_;
    bool conversion_needed_ = true;
    DrawOutcome outcome_;
    // The window's picture part, drawn once per picture and geometry.
    struct LayerKey {
        uint64_t picture = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        ZoomView view;
        uint8_t sharpening = 0;
        bool fsr = false;
        std::optional<PictureProgram> pinned;
        bool operator==(const LayerKey&) const = default;
    };
    Target layer_;
    std::optional<LayerKey> layer_key_;
    bool layer_failed_ = false;
    uint64_t generation_ = 0;
    GLuint window_fbo_ = 0; // what the picture part draws into: the layer, or the window
    uint64_t layer_draws_ = 0;
};

} // namespace kt_render
