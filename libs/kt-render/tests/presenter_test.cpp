// The presenter's two picture programs on Mesa's software EGL, drawing into a pbuffer on a private
// Xvfb: the build without the area filter draws every picture that is not reduced to exactly the
// pixels of the full build, and reducing draws still go through the full build.

#include "kt_render/geometry.hpp"
#include "kt_render/picture.hpp"
#include "kt_test_support/xvfb.hpp"
#include "linux/presenter.hpp"
#include "pictures.hpp"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

namespace kt_render {
namespace {

using kt_video::DecodedPicture;
using kt_video::PlaneLayout;

constexpr EGLint kSurfaceSide = 256; // room for the largest case below

// An EGL pbuffer current on this thread with a presenter on it; empty where either is missing.
class Offscreen {
public:
    explicit Offscreen(Display* dpy) {
        egl_ = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(dpy));
        if (egl_ == EGL_NO_DISPLAY || eglInitialize(egl_, nullptr, nullptr) == EGL_FALSE) {
            egl_ = EGL_NO_DISPLAY;
            return;
        }
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint attrs[] = {EGL_SURFACE_TYPE,
                                EGL_PBUFFER_BIT,
                                EGL_RENDERABLE_TYPE,
                                EGL_OPENGL_ES3_BIT,
                                EGL_RED_SIZE,
                                8,
                                EGL_GREEN_SIZE,
                                8,
                                EGL_BLUE_SIZE,
                                8,
                                EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (eglChooseConfig(egl_, attrs, &config, 1, &count) == EGL_FALSE || count == 0) {
            return;
        }
        const EGLint size[] = {EGL_WIDTH, kSurfaceSide, EGL_HEIGHT, kSurfaceSide, EGL_NONE};
        surface_ = eglCreatePbufferSurface(egl_, config, size);
        const EGLint context_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        context_ = eglCreateContext(egl_, config, EGL_NO_CONTEXT, context_attrs);
        if (surface_ == EGL_NO_SURFACE || context_ == EGL_NO_CONTEXT ||
            eglMakeCurrent(egl_, surface_, surface_, context_) == EGL_FALSE) {
            return;
        }
        if (auto p = Presenter::create(1, 1)) {
            presenter.emplace(std::move(*p));
        }
    }
    ~Offscreen() {
        presenter.reset(); // its GL objects go while the context is current
        if (egl_ == EGL_NO_DISPLAY) {
            return;
        }
        eglMakeCurrent(egl_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_ != EGL_NO_CONTEXT) {
            eglDestroyContext(egl_, context_);
        }
        if (surface_ != EGL_NO_SURFACE) {
            eglDestroySurface(egl_, surface_);
        }
        eglTerminate(egl_);
    }
    Offscreen(const Offscreen&) = delete;
    Offscreen& operator=(const Offscreen&) = delete;

    std::optional<Presenter> presenter;

private:
    EGLDisplay egl_ = EGL_NO_DISPLAY;
    EGLSurface surface_ = EGL_NO_SURFACE;
    EGLContext context_ = EGL_NO_CONTEXT;
};

// The bottom-left w x h of the surface, rows bottom first.
std::vector<uint8_t> read_back(uint32_t w, uint32_t h) {
    std::vector<uint8_t> out(std::size_t{w} * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE,
                 out.data());
    return out;
}

// How many channel values two read-backs of one size differ in.
std::size_t differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        n += a[i] != b[i];
    }
    return n;
}

using test::detailed;
using test::texture_at;

DecodedPicture stacked(uint32_t w, uint32_t h) {
    std::vector<uint8_t> planes[3];
    for (uint32_t i = 0; i < 3; ++i) {
        planes[i].resize(std::size_t{w} * h);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                planes[i][std::size_t{y} * w + x] = texture_at(x, y, i);
            }
        }
    }
    // The auxiliary picture starts on the next 16-row boundary below the main one.
    return test::stack_444(planes[0], planes[1], planes[2], w, h, (h + 15) / 16 * 16,
                           PlaneLayout::I420);
}

class PresenterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new kt_test_support::XvfbServer(640, 480);
        if (xvfb_->running()) {
            display_ = XOpenDisplay(xvfb_->name().c_str());
        }
    }
    static void TearDownTestSuite() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (display_ == nullptr) {
            GTEST_SKIP() << "no Xvfb";
        }
    }

    static inline kt_test_support::XvfbServer* xvfb_ = nullptr;
    static inline Display* display_ = nullptr;
};

TEST_F(PresenterTest, OnlyReducingDrawsNeedTheAreaFilter) {
    Offscreen off(display_);
    ASSERT_TRUE(off.presenter) << "no OpenGL ES 3 pbuffer";
    Presenter& presenter = *off.presenter;
    ASSERT_TRUE(presenter.fsr_available());
    // 96 x 64 pictures; the 4:2:0 ones have 48 x 32 chroma.
    const DecodedPicture i420 = detailed(96, 64, PlaneLayout::I420);
    const DecodedPicture nv12 = detailed(96, 64, PlaneLayout::Nv12);
    const DecodedPicture i444 = detailed(96, 64, PlaneLayout::I444);
    const DecodedPicture packed = stacked(96, 64);
    const struct {
        const char* name;
        const DecodedPicture* picture;
    } pictures[] = {
        {"4:2:0", &i420}, {"NV12", &nv12}, {"4:4:4", &i444}, {"stacked 4:4:4", &packed}};
    struct Scale {
        const char* name;
        uint32_t w, h;
        ScalePath path;
    };
    // Bilinear last: it needs FSR gone.
    const Scale scales[] = {
        {"one to one", 96, 64, ScalePath::OneToOne},
        // 96 x 64 in 240 x 160: x2.5, so the conversion pass runs one to one before EASU.
        {"enlarged by FSR", 240, 160, ScalePath::Fsr},
        // In 60 x 40: 1.6 luma texels a pixel, 0.8 chroma texels: area luma, guided chroma.
        {"reduced by 1.6", 60, 40, ScalePath::Reduction},
        // In 30 x 20: 3.2 and 1.6: area luma and area chroma.
        {"reduced by 3.2", 30, 20, ScalePath::Reduction},
        {"enlarged bilinear", 150, 100, ScalePath::Bilinear},
    };
    for (const Scale& scale : scales) {
        if (scale.path == ScalePath::Bilinear) {
            presenter.release_fsr();
        }
        presenter.resize(scale.w, scale.h);
        for (const auto& pic : pictures) {
            const std::string name = std::string(pic.name) + ", " + scale.name;
            auto draw = [&](std::optional<PictureProgram> pin) {
                presenter.pin_picture_program(pin);
                EXPECT_TRUE(presenter.upload_frame(*pic.picture)) << name;
                presenter.draw(std::nullopt, {});
                return read_back(scale.w, scale.h);
            };
            const auto full = draw(PictureProgram::Reduce);
            const auto direct = draw(PictureProgram::Direct);
            const auto chosen = draw(std::nullopt);
            ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << name;
            EXPECT_EQ(presenter.outcome().scale_path, static_cast<uint8_t>(scale.path)) << name;
            EXPECT_EQ(differing(chosen, full), 0U) << name;
            if (scale.path == ScalePath::Reduction) {
                // The builds differ here, so the equality above says the full one was chosen.
                EXPECT_GT(differing(direct, full), 0U) << name;
            } else {
                EXPECT_EQ(differing(direct, full), 0U) << name;
            }
        }
    }
}

} // namespace
} // namespace kt_render

namespace kt_render {
namespace {

TEST_F(PresenterTest, APictureIsDrawnOncePerPictureAndGeometry) {
    Offscreen off(display_);
    ASSERT_TRUE(off.presenter) << "no OpenGL ES 3 pbuffer";
    Presenter& presenter = *off.presenter;
    presenter.resize(96, 64);
    const DecodedPicture picture = detailed(96, 64, PlaneLayout::I420);
    ASSERT_TRUE(presenter.upload_frame(picture));
    std::vector<uint8_t> cursor(4 * 4 * 4, 255);
    ASSERT_TRUE(presenter.set_cursor_image(cursor, 4, 4, 0, 0));
    presenter.draw(std::nullopt, {});
    const auto first = read_back(96, 64);
    // Cursor moves redraw the overlays over the same picture, without converting it again.
    presenter.draw(std::pair{10.0F, 10.0F}, {});
    presenter.draw(std::pair{50.0F, 30.0F}, {});
    presenter.draw(std::nullopt, {});
    EXPECT_EQ(presenter.layer_draws(), 1U);
    EXPECT_EQ(differing(read_back(96, 64), first), 0U);
    // A new picture, a new size and a zoom each draw it once more.
    ASSERT_TRUE(presenter.upload_frame(picture));
    presenter.draw(std::nullopt, {});
    presenter.resize(80, 60);
    presenter.draw(std::nullopt, {});
    DrawView zoomed;
    zoomed.view = {0.2F, 0.2F, 0.5F};
    presenter.draw(std::nullopt, zoomed);
    presenter.draw(std::pair{5.0F, 5.0F}, zoomed);
    EXPECT_EQ(presenter.layer_draws(), 4U);
}

} // namespace
} // namespace kt_render
