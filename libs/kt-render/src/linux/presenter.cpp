/*
 * Draws the decoded picture, letterboxed and scaled, with the cursor, sprites, zoom navigator and
 * drop marker over it, using OpenGL ES. An upload fills plane textures, and a picture with an
 * AVC444 tag is first recombined into one texture. A draw renders the picture into a cached layer,
 * through the FSR passes or one scaling quad, copies the layer to the window and blends the
 * overlays on top. Every step uses the context current on the calling thread, and the helpers rely
 * on bindings that earlier calls set.
 */
#include "linux/presenter.hpp"

#include "kt_core/log.hpp"
#include "kt_render/picture.hpp"
#include "linux/shaders.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <string>

namespace kt_render {

namespace {

constexpr std::string_view kTarget = "kt_render::d3d";
// Passed to the picture shader only when the chroma planes are smaller than the luma plane;
// otherwise 0 is passed.
constexpr float kChromaSitingX = 0.125F;

// On success the caller owns the shader. On failure it is deleted here and the driver's log, cut
// at 4096 bytes, becomes the error text.
std::expected<GLuint, std::string> compile(GLenum kind, std::string source) {
    const GLuint shader = glCreateShader(kind);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == 0) {
        std::string log(4096, '\0');
        GLsizei length = 0;
        glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), &length, log.data());
        log.resize(static_cast<std::size_t>(length));
        KT_LOG_ERROR(kTarget, "shader: {}", log);
        glDeleteShader(shader);
        return std::unexpected("shader: " + log);
    }
    return shader;
}

// The source with `#define name` on the line after its #version, which must come first.
std::string with_define(std::string source, std::string_view name) {
    // With no newline, find returns npos and adding 1 wraps to 0, so the define would go at the
    // very start.
    const std::size_t line_end = source.find('\n') + 1;
    return source.insert(line_end, fmt::format("#define {}\n", name));
}

// Builds a program from the shared vertex shader and the given fragment source. The caller owns
// the result, which is also left as the current program.
std::expected<GLuint, std::string> link(const std::string& fragment) {
    auto vs = compile(GL_VERTEX_SHADER, shaders::kVertex);
    if (!vs) {
        return std::unexpected(vs.error());
    }
    auto fs = compile(GL_FRAGMENT_SHADER, fragment);
    if (!fs) {
        glDeleteShader(*vs);
        return std::unexpected(fs.error());
    }
    const GLuint program = glCreateProgram();
    glAttachShader(program, *vs);
    glAttachShader(program, *fs);
    glLinkProgram(program);
    // Attached shaders are only marked for deletion and go away with the program, so this is right
    // whether or not the link worked.
    glDeleteShader(*vs);
    glDeleteShader(*fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == 0) {
        glDeleteProgram(program);
        return std::unexpected(std::string("shader program does not link"));
    }
    // glUniform1i writes to the current program, so the program must be in use before its texture
    // units are assigned.
    glUseProgram(program);
    // The index is the texture unit: t0 to t2 read units 0 to 2 and the "l" names units 3 to 5,
    // the layout bind_planes fills. A name the shader lacks has location -1, which GL ignores.
    const char* names[] = {"t0", "t1", "t2", "t0l", "t1l", "t2l"};
    for (int i = 0; i < 6; ++i) {
        glUniform1i(glGetUniformLocation(program, names[i]), i);
    }
    glUniform1i(glGetUniformLocation(program, "tin"), 0);
    return program;
}

// Clamps at the edges so that filtering at a picture's border does not fetch texels from the
// opposite side.
GLuint make_sampler(GLint filter) {
    GLuint s = 0;
    glGenSamplers(1, &s);
    glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, filter);
    glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, filter);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return s;
}

// The storage is immutable, so a new size needs a new texture. The texture stays bound to the
// active unit, and callers upload into it without binding it again.
GLuint make_texture(GLenum internal, uint32_t w, uint32_t h) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexStorage2D(GL_TEXTURE_2D, 1, internal, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    return t;
}

// Zeroes the caller's name, so a second release of the same texture does nothing.
void delete_texture(GLuint& t) {
    if (t != 0) {
        glDeleteTextures(1, &t);
        t = 0;
    }
}

void release_target(GLuint& texture, GLuint& fbo) {
    delete_texture(texture);
    if (fbo != 0) {
        glDeleteFramebuffers(1, &fbo);
        fbo = 0;
    }
}

// Turns a pixel rectangle with y downwards into device coordinates as left, top, right, bottom. In
// an 800x600 target, x 200, y 150, w 400, h 300 gives -0.5, 0.5, 0.5, -0.5. W and H must not be 0.
std::array<float, 4> ndc_rect(float x, float y, float w, float h, uint32_t W, uint32_t H) {
    const auto fw = static_cast<float>(W);
    const auto fh = static_cast<float>(H);
    return {2 * x / fw - 1, 1 - 2 * y / fh, 2 * (x + w) / fw - 1, 1 - 2 * (y + h) / fh};
}

} // namespace

// Needs a current context. The picture and AVC444 programs are required, while FSR is optional. On
// an early return the destructor of `p` frees what has been built so far.
std::expected<Presenter, std::string> Presenter::create(uint32_t width, uint32_t height) {
    Presenter p;
    const std::string picture = std::string(shaders::kCommon) + shaders::kPicture;
    // Both programs come from the same source; the Reduce one is compiled with an extra define.
    // The enum value is the index into pictures_.
    for (const PictureProgram which : {PictureProgram::Direct, PictureProgram::Reduce}) {
        auto program =
            link(which == PictureProgram::Reduce ? with_define(picture, "KT_REDUCE") : picture);
        if (!program) {
            return std::unexpected(program.error());
        }
        p.pictures_[static_cast<std::size_t>(which)] = {*program,
                                                        glGetUniformLocation(*program, "dc")};
    }
    auto avc = link(std::string(shaders::kCommon) + shaders::kAvc444);
    if (!avc) {
        return std::unexpected(avc.error());
    }
    p.program_avc444_ = *avc;
    p.constants_loc_avc444_ = glGetUniformLocation(p.program_avc444_, "dc");
    glGenVertexArrays(1, &p.vao_);
    p.point_sampler_ = make_sampler(GL_NEAREST);
    p.linear_sampler_ = make_sampler(GL_LINEAR);
    // At least 1, because ndc_rect divides by the client size.
    p.client_w_ = std::max(width, 1U);
    p.client_h_ = std::max(height, 1U);
    if (auto fsr = p.build_fsr(); !fsr) {
        KT_LOG_WARN(kTarget, "FSR shaders unavailable ({}): bilinear upscaling", fsr.error());
    }
    // GL keeps an error flag until it is read, so this one check covers the object creation above.
    if (glGetError() != GL_NO_ERROR) {
        return std::unexpected(std::string("OpenGL ES set-up failed"));
    }
    return p;
}

// The members have to start at their empty defaults, since the assignment first releases whatever
// they name.
Presenter::Presenter(Presenter&& other) noexcept {
    *this = std::move(other);
}

// Frees this object's own GL names, then takes the other's. Names are exchanged for empty values
// so that the other's destructor does not delete them a second time; plain settings are simply
// copied.
Presenter& Presenter::operator=(Presenter&& other) noexcept {
    if (this != &other) {
        release();
        pictures_ = std::exchange(other.pictures_, {});
        in_use_ = other.in_use_;
        pinned_ = other.pinned_;
        program_avc444_ = std::exchange(other.program_avc444_, 0);
        constants_loc_avc444_ = other.constants_loc_avc444_;
        vao_ = std::exchange(other.vao_, 0);
        point_sampler_ = std::exchange(other.point_sampler_, 0);
        linear_sampler_ = std::exchange(other.linear_sampler_, 0);
        planes_ = std::exchange(other.planes_, {});
        layout_ = other.layout_;
        has_picture_ = std::exchange(other.has_picture_, false);
        full_range_ = other.full_range_;
        matrix_ = other.matrix_;
        avc444_target_ = std::exchange(other.avc444_target_, {});
        avc444_fbo_ = std::exchange(other.avc444_fbo_, 0);
        recombined_current_ = other.recombined_current_;
        picture_w_ = other.picture_w_;
        picture_h_ = other.picture_h_;
        client_w_ = other.client_w_;
        client_h_ = other.client_h_;
        cursor_ = std::exchange(other.cursor_, {});
        cursor_hot_x_ = other.cursor_hot_x_;
        cursor_hot_y_ = other.cursor_hot_y_;
        cursor_reference_w_ = other.cursor_reference_w_;
        sprites_ = std::exchange(other.sprites_, {});
        sharpening_ = other.sharpening_;
        easu_ = std::exchange(other.easu_, {});
        rcas_ = std::exchange(other.rcas_, {});
        conversion_ = std::exchange(other.conversion_, {});
        sharpen_ = std::exchange(other.sharpen_, {});
        conversion_needed_ = other.conversion_needed_;
        outcome_ = other.outcome_;
        layer_ = std::exchange(other.layer_, {});
        layer_key_ = std::exchange(other.layer_key_, std::nullopt);
        layer_failed_ = other.layer_failed_;
        generation_ = other.generation_;
    }
    return *this;
}

Presenter::~Presenter() {
    release();
}

// Must run with the context that made the objects still current. Names are zeroed or their holders
// cleared as they go, so a repeated call finds nothing to delete.
void Presenter::release() {
    release_fsr();
    release_target(layer_.texture.id, layer_.fbo);
    layer_ = {};
    for (Texture& t : planes_) {
        delete_texture(t.id);
    }
    planes_.clear();
    for (auto& [id, sprite] : sprites_) {
        delete_texture(sprite.texture.id);
    }
    sprites_.clear();
    delete_texture(cursor_.id);
    delete_texture(avc444_target_.id);
    if (avc444_fbo_ != 0) {
        glDeleteFramebuffers(1, &avc444_fbo_);
        avc444_fbo_ = 0;
    }
    if (point_sampler_ != 0) {
        glDeleteSamplers(1, &point_sampler_);
        point_sampler_ = 0;
    }
    if (linear_sampler_ != 0) {
        glDeleteSamplers(1, &linear_sampler_);
        linear_sampler_ = 0;
    }
    if (vao_ != 0) {
        glDeleteVertexArrays(1, &vao_);
        vao_ = 0;
    }
    for (PictureStage& stage : pictures_) {
        if (stage.program != 0) {
            glDeleteProgram(stage.program);
        }
        stage = {};
    }
    if (program_avc444_ != 0) {
        glDeleteProgram(program_avc444_);
        program_avc444_ = 0;
    }
}

// Drops the FSR programs and both of their targets together, for teardown and when a pass fails
// while drawing.
void Presenter::release_fsr() {
    for (FsrProgram* pass : {&easu_, &rcas_}) {
        if (pass->program != 0) {
            glDeleteProgram(pass->program);
        }
        *pass = {};
    }
    release_target(conversion_.texture.id, conversion_.fbo);
    release_target(sharpen_.texture.id, sharpen_.fbo);
    // The cached layer may hold a picture scaled by these programs, so it must not be matched
    // again.
    layer_key_.reset();
    conversion_ = {};
    sharpen_ = {};
    // The converted picture went with its target, so any later target has to be filled anew.
    conversion_needed_ = true;
}

// Both passes or neither: the members are set only after the two programs have linked, and a
// failure of the second deletes the first.
std::expected<void, std::string> Presenter::build_fsr() {
    FsrProgram passes[2];
    const char* mains[2] = {shaders::kEasu, shaders::kRcas};
    for (int i = 0; i < 2; ++i) {
        auto program = link(std::string(shaders::kFsrCommon) + mains[i]);
        if (!program) {
            if (passes[0].program != 0) {
                glDeleteProgram(passes[0].program);
            }
            return std::unexpected(program.error());
        }
        passes[i] = {*program, glGetUniformLocation(*program, "dc"),
                     glGetUniformLocation(*program, "fc"), glGetUniformLocation(*program, "flip")};
    }
    easu_ = passes[0];
    rcas_ = passes[1];
    return {};
}

// Makes `target` w x h (10 bits a channel, as the conversion needs to keep the picture's
// gradations through two passes); true when it was (re)made and holds nothing yet.
std::expected<bool, std::string> Presenter::ensure_target(Target& target, uint32_t w, uint32_t h,
                                                          GLenum format) {
    w = std::max(w, 1U);
    h = std::max(h, 1U);
    // Only the size is compared, so a given target has to be requested with the same format each
    // time.
    if (target.texture.id != 0 && target.texture.width == w && target.texture.height == h) {
        return false;
    }
    release_target(target.texture.id, target.fbo);
    target.texture = {make_texture(format, w, h), w, h, format};
    glGenFramebuffers(1, &target.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture.id,
                           0);
    // The status belongs to the framebuffer bound now, so it is read before the binding goes back
    // to 0. The GL error is checked separately below because allocating the storage can fail too.
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        return std::unexpected(fmt::format("{}x{} target: GL error 0x{:x}", w, h, error));
    }
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        return std::unexpected(fmt::format("{}x{} target incomplete (0x{:x})", w, h, status));
    }
    return true;
}

// Draws one pass into the framebuffer and viewport the caller has bound. `rect` is in device
// coordinates, and the vertex array must already be bound.
void Presenter::run_fsr_pass(const FsrProgram& pass, GLuint source, const FsrConstants& constants,
                             const std::array<float, 4>& rect, bool into_window,
                             uint32_t target_h) {
    glUseProgram(pass.program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, source);
    glBindSampler(0, point_sampler_);
    Constants c;
    std::copy(rect.begin(), rect.end(), c.v[0]);
    // Right and bottom of the source rectangle; with left and top at their defaults the pass
    // covers the whole source texture.
    c.v[2][2] = 1;
    c.v[2][3] = 1;
    glUniform4fv(pass.draw_constants, 7, &c.v[0][0]);
    std::array<float, 24> block{};
    // The order is the shader's: row i lands in vec4 number i of the uniform array, so swapping
    // two rows would swap their meaning.
    const std::array<const std::array<float, 4>*, 6> rows{&constants.con0,  &constants.con1,
                                                          &constants.con2,  &constants.con3,
                                                          &constants.frame, &constants.lim};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::copy(rows[i]->begin(), rows[i]->end(),
                  block.begin() + static_cast<std::ptrdiff_t>(4 * i));
    }
    glUniform4fv(pass.fsr_constants, 6, block.data());
    // `into_window` also holds for the cached layer, which stands in for the window and has the
    // same orientation.
    glUniform2f(pass.flip, into_window ? 1.0F : 0.0F, static_cast<float>(target_h));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Leaves unit 0 empty, so the source is not still bound for sampling when it next becomes a
    // render target.
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Converts the picture to a texture of its own size, then runs EASU from it to the destination
// size. With sharpening, EASU goes to an intermediate target and RCAS draws that into the window.
// On an error the caller falls back to bilinear.
std::expected<void, std::string> Presenter::draw_fsr(const DrawPlan& plan, const ZoomView& view) {
    const FsrPlan fsr = plan_fsr(plan.dest, picture_w_, picture_h_, view, sharpening_);
    auto made = ensure_target(conversion_, picture_w_, picture_h_);
    if (!made) {
        return std::unexpected(made.error());
    }
    // A remade target holds nothing, so it forces a conversion; a flag already set by a new upload
    // has to survive when the target is reused.
    conversion_needed_ = conversion_needed_ || *made;
    if (fsr.rcas) {
        if (auto ok = ensure_target(sharpen_, fsr.out_w, fsr.out_h); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (conversion_needed_) {
        // Once per picture, however many frames show it.
        glBindFramebuffer(GL_FRAMEBUFFER, conversion_.fbo);
        glViewport(0, 0, static_cast<GLsizei>(picture_w_), static_cast<GLsizei>(picture_h_));
        // Source and target are the same size, so draw_picture_quad takes its 1:1 branch and only
        // converts the colours.
        draw_picture_quad(picture_w_, picture_h_, 0, 0, static_cast<float>(picture_w_),
                          static_cast<float>(picture_h_), {0, 0, 1, 1}, true);
        // Clears all six units that bind_planes filled before the FSR passes run.
        for (GLuint unit = 0; unit < 6; ++unit) {
            glActiveTexture(GL_TEXTURE0 + unit);
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        conversion_needed_ = false;
    }
    const auto letterbox = ndc_rect(
        static_cast<float>(plan.dest.x), static_cast<float>(plan.dest.y),
        static_cast<float>(plan.dest.w), static_cast<float>(plan.dest.h), client_w_, client_h_);
    if (!fsr.rcas) {
        glBindFramebuffer(GL_FRAMEBUFFER, window_fbo_);
        glViewport(0, 0, static_cast<GLsizei>(client_w_), static_cast<GLsizei>(client_h_));
        run_fsr_pass(easu_, conversion_.texture.id, fsr.easu, letterbox, true, client_h_);
        return {};
    }
    glBindFramebuffer(GL_FRAMEBUFFER, sharpen_.fbo);
    glViewport(0, 0, static_cast<GLsizei>(fsr.out_w), static_cast<GLsizei>(fsr.out_h));
    // The corners span the whole intermediate target, which is already the size of the output, so
    // the letterbox offset is applied only by the last pass.
    run_fsr_pass(easu_, conversion_.texture.id, fsr.easu, {-1, 1, 1, -1}, false, fsr.out_h);
    glBindFramebuffer(GL_FRAMEBUFFER, window_fbo_);
    glViewport(0, 0, static_cast<GLsizei>(client_w_), static_cast<GLsizei>(client_h_));
    run_fsr_pass(rcas_, sharpen_.texture.id, fsr.sharpen, letterbox, true, client_h_);
    return {};
}

void Presenter::resize(uint32_t width, uint32_t height) {
    // Only the size is stored. It is part of the layer key, so the next draw remakes the layer by
    // itself.
    client_w_ = std::max(width, 1U);
    client_h_ = std::max(height, 1U);
}

std::expected<void, std::string> Presenter::upload_frame(const kt_video::DecodedPicture& picture) {
    // Raised before the checks, so even a refused picture makes the next draw render the layer
    // again.
    ++generation_;
    recombined_current_ = false;
    if (auto ok = check_picture(picture); !ok) {
        if (picture.avc444_tag) {
            has_picture_ = false; // nothing is drawn until the next good picture
        }
        return ok;
    }
    const auto descriptors =
        plane_descriptors(picture.width, picture.height, picture.layout, picture.planes.size());
    // Textures are kept from picture to picture while plane count, layout, sizes and formats all
    // match; one difference remakes them all.
    bool reuse = planes_.size() == descriptors.size() && layout_ == picture.layout;
    for (std::size_t i = 0; reuse && i < descriptors.size(); ++i) {
        const GLenum format = descriptors[i].channels == 2 ? GL_RG8 : GL_R8;
        reuse = planes_[i].width == descriptors[i].width &&
                planes_[i].height == descriptors[i].height && planes_[i].format == format;
    }
    if (!reuse) {
        for (Texture& t : planes_) {
            delete_texture(t.id);
        }
        planes_.clear();
        for (const auto& d : descriptors) {
            const GLenum format = d.channels == 2 ? GL_RG8 : GL_R8;
            planes_.push_back({make_texture(format, d.width, d.height), d.width, d.height, format});
        }
    }
    // Plane rows are packed without padding. With GL's default alignment of 4, a one-channel plane
    // 1366 wide would be read as 1368 bytes a row and come out slanted.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        glBindTexture(GL_TEXTURE_2D, planes_[i].id);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(descriptors[i].width),
                        static_cast<GLsizei>(descriptors[i].height),
                        descriptors[i].channels == 2 ? GL_RG : GL_RED, GL_UNSIGNED_BYTE,
                        picture.planes[i].data());
    }
    layout_ = picture.layout;
    has_picture_ = true;
    // The FSR conversion still holds the previous picture.
    conversion_needed_ = true;
    full_range_ = picture.full_range;
    matrix_ = picture.matrix;
    picture_w_ = picture.width;
    picture_h_ = picture.height;
    // The recombination reads the planes just uploaded, so it has to come after them; it then
    // replaces the picture size with the tag's.
    if (picture.avc444_tag) {
        return recombine(picture);
    }
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        return std::unexpected(fmt::format("texture upload failed (GL error 0x{:x})", error));
    }
    return {};
}

// Draws the uploaded planes through the AVC444 program into one RGBA texture that later draws use
// in their place. The picture must carry the tag and have at least two planes, as planes_[1] is
// read.
std::expected<void, std::string> Presenter::recombine(const kt_video::DecodedPicture& picture) {
    const auto& tag = *picture.avc444_tag;
    // The texture is remade only when the tag's size changes; the framebuffer object is kept and
    // attached to the new texture.
    if (avc444_target_.id == 0 || avc444_target_.width != tag.width ||
        avc444_target_.height != tag.height) {
        delete_texture(avc444_target_.id);
        avc444_target_ = {make_texture(GL_RGBA8, tag.width, tag.height), tag.width, tag.height,
                          GL_RGBA8};
        if (avc444_fbo_ == 0) {
            glGenFramebuffers(1, &avc444_fbo_);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, avc444_fbo_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                               avc444_target_.id, 0);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            has_picture_ = false;
            return std::unexpected(std::string("AVC444 target cannot be drawn into"));
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, avc444_fbo_);
    glViewport(0, 0, static_cast<GLsizei>(tag.width), static_cast<GLsizei>(tag.height));
    // A draw leaves blending on for its overlays; here the result must replace what the target
    // held, not mix with it.
    glDisable(GL_BLEND);
    glUseProgram(program_avc444_);
    glBindVertexArray(vao_);
    bind_planes(planes_, point_sampler_);
    Constants c;
    const bool nv12 = planes_.size() == 2;
    c.v[0][0] = -1;
    c.v[0][1] = 1;
    c.v[0][2] = 1;
    c.v[0][3] = -1;
    // Tells the shader how chroma is stored: 1 for two planes with interleaved chroma, 0 for
    // separate planes.
    c.v[1][0] = nv12 ? 1.0F : 0.0F;
    c.v[2][2] = 1;
    c.v[2][3] = 1;
    c.v[4][0] = static_cast<float>(planes_[0].width);
    c.v[4][1] = static_cast<float>(planes_[0].height);
    c.v[4][2] = static_cast<float>(planes_[1].width);
    c.v[4][3] = static_cast<float>(tag.height / 2);
    c.v[5][0] = 1;
    c.v[5][1] = 1;
    c.v[5][3] = 0.25F;
    c.v[6][0] = static_cast<float>(tag.aux_top);
    c.v[6][1] = 0.25F;
    c.v[6][2] = tag.aux_valid ? 1.0F : 0.0F;
    c.v[6][3] = static_cast<float>(planes_[1].width);
    glUniform4fv(constants_loc_avc444_, 7, &c.v[0][0]);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // From here draw_picture_quad samples the combined texture instead of the planes, until the
    // next upload clears the flag.
    recombined_current_ = true;
    picture_w_ = tag.width;
    picture_h_ = tag.height;
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        return std::unexpected(fmt::format("AVC444 recombination failed (GL error 0x{:x})", error));
    }
    return {};
}

std::expected<void, std::string> Presenter::set_cursor_image(const std::vector<uint8_t>& rgba,
                                                             uint32_t width, uint32_t height,
                                                             int32_t hot_x, int32_t hot_y) {
    // An image that cannot be drawn removes the cursor and counts as success; draw skips a cursor
    // whose texture name is 0.
    if (!drawable_rgba(rgba.size(), width, height)) {
        delete_texture(cursor_.id);
        return {};
    }
    const GLuint t = make_texture(GL_RGBA8, width, height);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width),
                    static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // The old texture has to be deleted before cursor_ is overwritten, or its name would be lost.
    delete_texture(cursor_.id);
    cursor_ = {t, width, height, GL_RGBA8};
    cursor_hot_x_ = hot_x;
    cursor_hot_y_ = hot_y;
    return {};
}

// Adds or replaces the sprite under `id`. One that cannot be drawn removes any earlier sprite with
// that id.
void Presenter::set_sprite(uint32_t id, const PointerSprite& sprite) {
    if (!drawable_rgba(sprite.pixels.size(), sprite.width, sprite.height)) {
        remove_sprite(id);
        return;
    }
    const GLuint t = make_texture(GL_RGBA8, sprite.width, sprite.height);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(sprite.width),
                    static_cast<GLsizei>(sprite.height), GL_RGBA, GL_UNSIGNED_BYTE,
                    sprite.pixels.data());
    // Frees the old texture first; assigning over the map entry would drop its name without
    // deleting it.
    remove_sprite(id);
    sprites_[id] = {{t, sprite.width, sprite.height, GL_RGBA8},
                    static_cast<int32_t>(sprite.hot_x),
                    static_cast<int32_t>(sprite.hot_y)};
}

void Presenter::remove_sprite(uint32_t id) {
    if (auto it = sprites_.find(id); it != sprites_.end()) {
        delete_texture(it->second.texture.id);
        sprites_.erase(it);
    }
}

void Presenter::use_picture_program(PictureProgram program) {
    glUseProgram(pictures_[static_cast<std::size_t>(program)].program);
    // Remembered so that write_constants uses the uniform location of the program that is really
    // current.
    in_use_ = program;
}

// Call use_picture_program first: glUniform4fv writes to the current program, and the location is
// only valid for that one.
void Presenter::write_constants(const Constants& c) const {
    glUniform4fv(pictures_[static_cast<std::size_t>(in_use_)].constants, 7, &c.v[0][0]);
}

// Binds each plane twice, with `sampler0` on units 0 to 2 and with linear filtering on units 3 to
// 5, so one shader can read the same plane both ways.
void Presenter::bind_planes(const std::vector<Texture>& planes, GLuint sampler0) const {
    for (GLuint unit = 0; unit < 3; ++unit) {
        // Units without a plane get texture 0, which removes whatever an earlier draw left there.
        const GLuint t = unit < planes.size() ? planes[unit].id : 0;
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, t);
        glBindSampler(unit, sampler0);
        glActiveTexture(GL_TEXTURE0 + unit + 3);
        glBindTexture(GL_TEXTURE_2D, t);
        glBindSampler(unit + 3, linear_sampler_);
    }
    // Later uploads and single-texture draws bind to the active unit, so unit 0 is restored.
    glActiveTexture(GL_TEXTURE0);
}

// Draws part of the picture into a rectangle of a w x h target. `source` is in fractions of the
// picture, so {0, 0, 1, 1} is all of it. Blending, framebuffer and viewport are the caller's
// business.
void Presenter::draw_picture_quad(uint32_t w, uint32_t h, float x, float y, float dw, float dh,
                                  const RectF& source, bool into_texture) {
    const bool packed = recombined_current_ && avc444_target_.id != 0;
    const std::vector<Texture> packed_planes{avc444_target_};
    const std::vector<Texture>& planes = packed ? packed_planes : planes_;
    if (planes.empty() || !has_picture_) {
        return;
    }
    // Picture pixels per output pixel. A 1920 wide picture shown whole in 960 pixels gives 2, a
    // reduction; half of it shown in 1920 pixels gives 0.5, an enlargement.
    const float fx = source.w * static_cast<float>(picture_w_) / std::max(dw, 1.0F);
    const float fy = source.h * static_cast<float>(picture_h_) / std::max(dh, 1.0F);
    float filter = 1;
    GLuint sampler0 = linear_sampler_;
    // At 1:1 each output pixel is one picture pixel, so point sampling keeps it exact. The
    // tolerance absorbs float rounding.
    if (std::abs(fx - 1) < 0.001F && std::abs(fy - 1) < 0.001F) {
        filter = 0;
        sampler0 = point_sampler_;
    } else if (fx > 1.001F || fy > 1.001F) {
        // Shrinking in either direction is enough to choose the Reduce program, even when the
        // other axis is enlarged.
        filter = 2;
    }
    use_picture_program(
        pinned_.value_or(filter > 1.5F ? PictureProgram::Reduce : PictureProgram::Direct));
    bind_planes(planes, sampler0);
    const float mode = packed ? 5.0F : layout_ == kt_video::PlaneLayout::Nv12 ? 1.0F : 0.0F;
    // A single combined texture has no chroma plane, so it stands for itself here and the height
    // test below gives false.
    const Texture& chroma = planes.size() > 1 ? planes[1] : planes[0];
    // For a 1080 row picture, chroma planes of 540 rows count as subsampled and planes of 1080
    // rows do not.
    const bool subsampled = chroma.height < planes[0].height;
    Constants c;
    auto r = ndc_rect(x, y, dw, dh, w, h);
    if (into_texture) {
        // GL puts device y = -1 at a texture's row 0, which must hold the picture's top row.
        r[1] = -r[1];
        r[3] = -r[3];
    }
    std::copy(r.begin(), r.end(), c.v[0]);
    c.v[1][0] = mode;
    c.v[1][1] = full_range_ ? 1.0F : 0.0F;
    c.v[1][2] = matrix_ == kt_video::ColourMatrix::Bt709 ? 1.0F : 0.0F;
    c.v[1][3] = subsampled ? 1.0F : 0.0F;
    c.v[2][0] = source.x;
    c.v[2][1] = source.y;
    c.v[2][2] = source.x + source.w;
    c.v[2][3] = source.y + source.h;
    c.v[4][0] = static_cast<float>(planes[0].width);
    c.v[4][1] = static_cast<float>(planes[0].height);
    c.v[4][2] = static_cast<float>(chroma.width);
    c.v[4][3] = static_cast<float>(chroma.height);
    c.v[5][0] = fx;
    c.v[5][1] = fy;
    c.v[5][2] = filter;
    c.v[5][3] = subsampled ? kChromaSitingX : 0.0F;
    write_constants(c);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Draws a plain rectangle in window pixels with the Direct picture program. The colour's alpha
// takes effect only while blending is on, which draw arranges for the overlays.
void Presenter::fill_rect(float x, float y, float w, float h, const float colour[4]) {
    use_picture_program(PictureProgram::Direct);
    Constants c;
    const auto r = ndc_rect(x, y, w, h, client_w_, client_h_);
    std::copy(r.begin(), r.end(), c.v[0]);
    c.v[1][0] = 3;
    c.v[2][2] = 1;
    c.v[2][3] = 1;
    std::copy(colour, colour + 4, c.v[3]);
    write_constants(c);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Draws a whole texture into a rectangle of window pixels. The tint in v[3] is white, so only
// alpha changes the image; it is clamped, so 1.5 counts as 1.
void Presenter::draw_texture(GLuint texture, float x, float y, float w, float h, float mode,
                             float alpha, GLuint sampler) {
    use_picture_program(PictureProgram::Direct);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Sampler bindings outlast a draw, so each texture has to set its own or inherit the previous
    // one's filter.
    glBindSampler(0, sampler);
    Constants c;
    const auto r = ndc_rect(x, y, w, h, client_w_, client_h_);
    std::copy(r.begin(), r.end(), c.v[0]);
    c.v[1][0] = mode;
    c.v[2][2] = 1;
    c.v[2][3] = 1;
    c.v[3][0] = 1;
    c.v[3][1] = 1;
    c.v[3][2] = 1;
    c.v[3][3] = std::clamp(alpha, 0.0F, 1.0F);
    write_constants(c);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Renders background and picture into window_fbo_, which draw points at the layer or at the window
// itself.
void Presenter::draw_picture_layer(const DrawPlan& planned, const ZoomView& view) {
    // A copy, because a failed FSR pass changes the path for the rest of this call.
    DrawPlan plan = planned;
    glBindFramebuffer(GL_FRAMEBUFFER, window_fbo_);
    glViewport(0, 0, static_cast<GLsizei>(client_w_), static_cast<GLsizei>(client_h_));
    glClearColor(0.035F, 0.035F, 0.047F, 1);
    // Fills the bars around the picture, and is all that appears when there is no picture.
    glClear(GL_COLOR_BUFFER_BIT);
    if (!has_picture_ || picture_w_ == 0 || picture_h_ == 0) {
        return;
    }
    glDisable(GL_BLEND);
    if (plan.path == ScalePath::Fsr) {
        if (auto ok = draw_fsr(plan, view); !ok) {
            KT_LOG_WARN(kTarget, "FSR upscale failed ({}): bilinear from now on", ok.error());
            release_fsr();
            // The picture is still drawn in this same call, by the quad below, so a failure does
            // not cost a frame.
            plan.path = ScalePath::Bilinear;
        }
        // An FSR attempt that failed half way may have left another framebuffer and viewport
        // bound.
        glBindFramebuffer(GL_FRAMEBUFFER, window_fbo_);
        glViewport(0, 0, static_cast<GLsizei>(client_w_), static_cast<GLsizei>(client_h_));
    }
    ++layer_draws_;
    if (plan.path != ScalePath::Fsr) {
        draw_picture_quad(client_w_, client_h_, static_cast<float>(plan.dest.x),
                          static_cast<float>(plan.dest.y), static_cast<float>(plan.dest.w),
                          static_cast<float>(plan.dest.h),
                          {view.left, view.top, view.span, view.span});
    }
    // Reports the path really taken, after any fallback. Negative destination sizes become 0, as
    // the cast to unsigned would make them huge.
    outcome_ = {picture_w_,
                picture_h_,
                static_cast<uint32_t>(std::max(plan.dest.w, 0)),
                static_cast<uint32_t>(std::max(plan.dest.h, 0)),
                static_cast<uint8_t>(plan.path),
                sharpening_};
}

// Draws one frame into the window's back buffer without showing it; the caller swaps. The order is
// picture, cursor, sprites, navigator, marker, each covering the ones before.
void Presenter::draw(std::optional<std::pair<float, float>> cursor, const DrawView& dv) {
    glBindVertexArray(vao_);
    const ZoomView view = dv.view;
    const uint32_t pw = has_picture_ ? picture_w_ : 0;
    const uint32_t ph = has_picture_ ? picture_h_ : 0;
    DrawPlan plan = plan_draw(client_w_, client_h_, pw, ph, view, fsr_available());
    // The picture is converted and scaled into a layer once per picture and geometry; presents
    // that only move the cursor or pointers copy the layer and draw the overlays on it.
    const LayerKey key{generation_, client_w_,       client_h_, view,
                       sharpening_, fsr_available(), pinned_};
    if (!layer_failed_ && layer_key_ != key) {
        if (auto made = ensure_target(layer_, client_w_, client_h_, GL_RGBA8); !made) {
            KT_LOG_WARN(kTarget, "picture layer unavailable ({}): drawing each frame whole",
                        made.error());
            // Not retried on later frames: from now on every draw renders the picture straight
            // into the window.
            layer_failed_ = true;
        }
    }
    if (layer_failed_) {
        window_fbo_ = 0;
        draw_picture_layer(plan, view);
    } else {
        if (layer_key_ != key) {
            window_fbo_ = layer_.fbo;
            draw_picture_layer(plan, view);
            window_fbo_ = 0;
            // Stored after the drawing because a failed FSR pass clears the stored key. The key
            // was taken before that failure, so the next draw finds a different one and renders
            // the layer once more.
            layer_key_ = key;
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, layer_.fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        const auto w = static_cast<GLint>(client_w_);
        const auto h = static_cast<GLint>(client_h_);
        // Layer and window have the same size, so this is an exact copy, and it overwrites last
        // frame's overlays.
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, w, h);
    }
    // A failed FSR pass falls back to bilinear for good: the scale path below must follow it.
    plan = plan_draw(client_w_, client_h_, pw, ph, view, fsr_available());
    const auto dx = static_cast<float>(plan.dest.x);
    const auto dy = static_cast<float>(plan.dest.y);
    const auto dw = static_cast<float>(plan.dest.w);
    const auto dh = static_cast<float>(plan.dest.h);
    glEnable(GL_BLEND);
    // Ordinary blending for colours not multiplied by their alpha: at alpha 0.5 half the overlay
    // and half the picture show. Alpha has its own factors so that the result stays opaque over an
    // opaque layer.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    auto to_view = [&](float px, float py) { return picture_point_in_view(view, px, py, pw, ph); };
    if (pw != 0 && ph != 0 && cursor_.id != 0 && cursor) {
        // Gives a position in fractions of the visible part, or nothing when the point is outside
        // it, and then no cursor is drawn.
        if (const auto v = to_view(cursor->first, cursor->second)) {
            const float k = cursor_scale(plan.dest.w, cursor_reference_w_, pw, view.span);
            // The hot spot is scaled with the image so that it stays on the pointed pixel: at k
            // 1.5 a hot spot 4 pixels in shifts the image by 6.
            draw_texture(cursor_.id, dx + v->first * dw - static_cast<float>(cursor_hot_x_) * k,
                         dy + v->second * dh - static_cast<float>(cursor_hot_y_) * k,
                         static_cast<float>(cursor_.width) * k,
                         static_cast<float>(cursor_.height) * k, 2, 1, linear_sampler_);
        }
    }
    if (pw != 0 && ph != 0) {
        for (const SpriteDraw& p : dv.pointers) {
            const auto it = sprites_.find(p.id);
            const auto v = to_view(p.x, p.y);
            // A pointer can name a sprite that was never set or has been removed, or lie outside
            // the zoomed view; it is skipped and the others still show.
            if (it == sprites_.end() || !v) {
                continue;
            }
            // Sprites are drawn at their own size with point sampling, so the position is rounded
            // to whole pixels; a fraction could drop or double texels.
            const float sx = std::round(dx + v->first * dw);
            const float sy = std::round(dy + v->second * dh);
            const Sprite& s = it->second;
            draw_texture(s.texture.id, sx - static_cast<float>(s.anchor_x),
                         sy - static_cast<float>(s.anchor_y), static_cast<float>(s.texture.width),
                         static_cast<float>(s.texture.height), 4, p.alpha, point_sampler_);
        }
    }
    if (view.zoomed() && has_picture_ && pw != 0 && ph != 0) {
        draw_navigator(view);
    }
    // Needs no picture, unlike the overlays above, so it also shows on an empty window.
    if (dv.marker_shown) {
        draw_marker(dv.marker_x, dv.marker_y);
    }
}

// Shows the whole picture small, with a frame marking the zoomed part. The shade goes first
// because the picture and frame lie on it, and it needs blending on.
void Presenter::draw_navigator(const ZoomView& view) {
    const auto nav = navigator_rect(static_cast<float>(client_w_), static_cast<float>(client_h_),
                                    picture_w_, picture_h_);
    if (!nav) {
        return;
    }
    const FillPiece shade = navigator_shade(*nav);
    fill_rect(shade.rect.x, shade.rect.y, shade.rect.w, shade.rect.h, shade.colour.data());
    // The small picture has to replace the shade, not mix with it; blending comes back on
    // afterwards for the frame and the marker.
    glDisable(GL_BLEND);
    draw_picture_quad(client_w_, client_h_, static_cast<float>(nav->x), static_cast<float>(nav->y),
                      static_cast<float>(nav->w), static_cast<float>(nav->h), {0, 0, 1, 1});
    glEnable(GL_BLEND);
    for (const FillPiece& p : navigator_frame(*nav, view)) {
        fill_rect(p.rect.x, p.rect.y, p.rect.w, p.rect.h, p.colour.data());
    }
}

// The pieces are drawn in the order given, so later ones cover earlier ones; the position is in
// window pixels.
void Presenter::draw_marker(float mx, float my) {
    for (const FillPiece& p : drop_marker(mx, my)) {
        fill_rect(p.rect.x, p.rect.y, p.rect.w, p.rect.h, p.colour.data());
    }
}

} // namespace kt_render
