// The stream display on Mesa's software renderer under a private Xvfb: upload plus draw of one
// 1080p and one 4K 4:2:0 picture (finished on the GPU side with glFinish), upload plus FSR
// enlargement of a 1080p picture to 4K at each sharpening level, the time from
// StreamWindow::submit_frame to the picture's present-log record, and the CPU reference
// renderer for scale. Run from a release build:
//   build/release/bench/kt_render_bench --benchmark_counters_tabular=true

#include "kt_render/picture.hpp"
#include "kt_render/reference.hpp"
#include "kt_render/window.hpp"
#include "kt_test_support/xvfb.hpp"
#include "linux/presenter.hpp"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kt_video::DecodedPicture;
using kt_video::PlaneLayout;

kt_test_support::XvfbServer& xvfb() {
    static kt_test_support::XvfbServer server(3840, 2160);
    static const bool exported = [] {
        if (server.running()) {
            setenv("DISPLAY", server.name().c_str(), 1);
        }
        return true;
    }();
    (void)exported;
    return server;
}

DecodedPicture picture(uint32_t w, uint32_t h) {
    DecodedPicture p;
    p.width = w;
    p.height = h;
    p.layout = PlaneLayout::I420;
    for (const auto& d : kt_render::plane_descriptors(w, h, PlaneLayout::I420, 3)) {
        std::vector<uint8_t> plane(std::size_t{d.row_bytes} * d.height);
        for (std::size_t i = 0; i < plane.size(); ++i) {
            plane[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
        }
        p.planes.push_back(std::move(plane));
    }
    return p;
}

// An EGL pbuffer the size of the output, current on this thread, with a presenter on it.
struct OffscreenPresenter {
    Display* dpy = nullptr;
    EGLDisplay egl = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    std::optional<kt_render::Presenter> presenter;

    OffscreenPresenter(uint32_t w, uint32_t h) {
        dpy = XOpenDisplay(nullptr);
        egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(dpy));
        eglInitialize(egl, nullptr, nullptr);
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                EGL_OPENGL_ES3_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        eglChooseConfig(egl, attrs, &config, 1, &count);
        const EGLint size[] = {EGL_WIDTH, static_cast<EGLint>(w), EGL_HEIGHT,
                               static_cast<EGLint>(h), EGL_NONE};
        surface = eglCreatePbufferSurface(egl, config, size);
        const EGLint context_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        context = eglCreateContext(egl, config, EGL_NO_CONTEXT, context_attrs);
        eglMakeCurrent(egl, surface, surface, context);
        if (auto p = kt_render::Presenter::create(w, h)) {
            presenter.emplace(std::move(*p));
        }
    }
    ~OffscreenPresenter() {
        presenter.reset();
        eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(egl, context);
        eglDestroySurface(egl, surface);
        eglTerminate(egl);
        XCloseDisplay(dpy);
    }
};

void BM_UploadDraw(benchmark::State& state) {
    if (!xvfb().running()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const auto w = static_cast<uint32_t>(state.range(0));
    const auto h = static_cast<uint32_t>(state.range(1));
    OffscreenPresenter off(w, h);
    if (!off.presenter) {
        state.SkipWithError("no OpenGL ES 3");
        return;
    }
    const DecodedPicture p = picture(w, h);
    for (auto _ : state) {
        (void)off.presenter->upload_frame(p);
        off.presenter->draw(std::nullopt, {});
        glFinish();
    }
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " 4:2:0, one to one");
}
BENCHMARK(BM_UploadDraw)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// Each iteration is a new picture, so it pays the conversion to RGB as well as EASU (and RCAS).
void BM_UploadDrawFsr(benchmark::State& state) {
    if (!xvfb().running()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const auto sharpening = static_cast<uint8_t>(state.range(0));
    OffscreenPresenter off(3840, 2160);
    if (!off.presenter) {
        state.SkipWithError("no OpenGL ES 3");
        return;
    }
    if (!off.presenter->fsr_available()) {
        state.SkipWithError("no FSR programs");
        return;
    }
    off.presenter->set_sharpening(sharpening);
    const DecodedPicture p = picture(1920, 1080);
    for (auto _ : state) {
        (void)off.presenter->upload_frame(p);
        off.presenter->draw(std::nullopt, {});
        glFinish();
    }
    if (off.presenter->outcome().scale_path != static_cast<uint8_t>(kt_render::ScalePath::Fsr)) {
        state.SkipWithError("the draw did not take the FSR path");
        return;
    }
    state.SetLabel("1920x1080 4:2:0 to 3840x2160 by FSR, sharpening " + std::to_string(sharpening));
}
BENCHMARK(BM_UploadDrawFsr)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SubmitToPresent(benchmark::State& state) {
    if (!xvfb().running()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const auto w = static_cast<int32_t>(state.range(0));
    const auto h = static_cast<int32_t>(state.range(1));
    kt_render::StreamWindowConfig config = kt_render::stream_window_defaults();
    config.placement = kt_render::WindowRect{0, 0, w, h};
    auto window = kt_render::spawn_stream_window(config);
    if (!window) {
        state.SkipWithError(window.error().c_str());
        return;
    }
    DecodedPicture p = picture(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    uint64_t id = 0;
    auto show = [&] {
        p.id = ++id;
        const auto start = kt_core::Clock::now();
        (void)window->submit_frame(p);
        while (true) {
            const auto log = window->take_present_log();
            if (!log.empty() && log.back().frame_id == id) {
                return log.back().presented - start;
            }
            std::this_thread::sleep_for(100us);
        }
    };
    show(); // the first draw compiles the renderer's shader variants
    for (auto _ : state) {
        const auto took = show();
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    state.SetLabel("submit_frame to swap, " + std::to_string(w) + "x" + std::to_string(h));
}
BENCHMARK(BM_SubmitToPresent)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReferenceDraw(benchmark::State& state) {
    const DecodedPicture p = picture(640, 360);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            kt_render::reference_draw(p, 800, 450, kt_render::ZoomView::identity()));
    }
    state.SetLabel("CPU oracle, 640x360 enlarged to 800x450");
}
BENCHMARK(BM_ReferenceDraw)->Unit(benchmark::kMillisecond);

} // namespace
