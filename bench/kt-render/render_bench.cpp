// The stream window's CPU per fresh picture at 1080p and 4K on both drawing paths (GL on Mesa's
// software rasteriser, and the CPU canvas into MIT-SHM images), beside libswscale's I420 to BGRA
// plus XShmPutImage of the same picture, all counted as the CPU time of the thread doing the
// work. Then, on Mesa's software renderer under a private Xvfb: upload plus draw of one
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
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

extern "C" {
#include <libswscale/swscale.h>
}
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

// Two pictures that differ everywhere, so that every present shows a fresh one.
DecodedPicture fresh_picture(uint32_t w, uint32_t h, uint8_t salt) {
    DecodedPicture p = picture(w, h);
    for (auto& plane : p.planes) {
        for (auto& b : plane) {
            b = static_cast<uint8_t>(b + salt);
        }
    }
    p.full_range = true;
    p.matrix = kt_video::ColourMatrix::Bt709;
    return p;
}

// CPU nanoseconds of the whole process: the window thread, and on the GL path the software
// rasteriser's own worker threads, which do most of its drawing.
int64_t process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The anchor, measured the same way: libswscale's I420 (full-range BT.709) to BGRA into a
// shared-memory image, XShmPutImage and a round trip until the server has read it. `next`
// reports whether to show another picture; the result is this thread's CPU per picture in ms.
template <typename Next>
double anchor_cpu_ms(int w, int h, Next next) {
    Display* dpy = XOpenDisplay(nullptr);
    const int screen = DefaultScreen(dpy);
    const Window window =
        XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), 0, 0, 0);
    XMapWindow(dpy, window);
    XSync(dpy, False);
    XShmSegmentInfo info{};
    XImage* image =
        XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                        nullptr, &info, static_cast<unsigned>(w), static_cast<unsigned>(h));
    info.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * h, IPC_CREAT | 0600);
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    shmctl(info.shmid, IPC_RMID, nullptr);
    XShmAttach(dpy, &info);
    const GC gc = XCreateGC(dpy, window, 0, nullptr);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
    const DecodedPicture pictures[2] = {
        fresh_picture(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0),
        fresh_picture(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 77)};
    int64_t cpu = 0;
    int64_t shown = 0;
    while (next()) {
        const DecodedPicture& p = pictures[shown % 2];
        const int64_t start = thread_cpu_ns();
        const uint8_t* src[3] = {p.planes[0].data(), p.planes[1].data(), p.planes[2].data()};
        const int src_stride[3] = {w, (w + 1) / 2, (w + 1) / 2};
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(image->data)};
        const int dst_stride[1] = {image->bytes_per_line};
        sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
        XShmPutImage(dpy, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
                     static_cast<unsigned>(h), False);
        XSync(dpy, False);
        cpu += thread_cpu_ns() - start;
        ++shown;
    }
    sws_freeContext(sws);
    XFreeGC(dpy, gc);
    XShmDetach(dpy, &info);
    XSync(dpy, False);
    shmdt(info.shmaddr);
    image->data = nullptr;
    XDestroyImage(image);
    XDestroyWindow(dpy, window);
    XCloseDisplay(dpy);
    return shown == 0 ? 0 : static_cast<double>(cpu) / 1e6 / static_cast<double>(shown);
}

// The window's CPU per fresh picture: each iteration submits a new picture and waits for its
// present; the figure is the process's CPU time over those pictures less this thread's own (the
// copy of the fixture that stands for the decoder's new picture, and the polling for its
// present), which the window does not spend.
void BM_WindowCpuPerPicture(benchmark::State& state) {
    if (!xvfb().running()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const bool cpu_path = state.range(0) == 1;
    const auto w = static_cast<int32_t>(state.range(1));
    const auto h = static_cast<int32_t>(state.range(2));
    // The picture's size when it differs from the window's: a scaled draw.
    const auto pw = static_cast<uint32_t>(state.range(3) != 0 ? state.range(3) : w);
    const auto ph = static_cast<uint32_t>(state.range(4) != 0 ? state.range(4) : h);
    setenv("KT_PRESENTER", cpu_path ? "cpu" : "gl", 1);
    kt_render::StreamWindowConfig config = kt_render::stream_window_defaults();
    config.placement = kt_render::WindowRect{0, 0, w, h};
    auto window = kt_render::spawn_stream_window(config);
    unsetenv("KT_PRESENTER");
    if (!window) {
        state.SkipWithError(window.error().c_str());
        return;
    }
    const DecodedPicture pictures[2] = {fresh_picture(pw, ph, 0), fresh_picture(pw, ph, 77)};
    uint64_t id = 0;
    auto show = [&] {
        DecodedPicture p = pictures[id % 2];
        p.id = ++id;
        (void)window->submit_frame(std::move(p));
        while (true) {
            const auto log = window->take_present_log();
            if (!log.empty() && log.back().frame_id == id) {
                return;
            }
            std::this_thread::sleep_for(200us);
        }
    };
    show(); // the window's first present sets up its targets (and compiles GL's programs)
    show();
    const int64_t before = process_cpu_ns() - thread_cpu_ns();
    int64_t shown = 0;
    for (auto _ : state) {
        show();
        ++shown;
    }
    const int64_t after = process_cpu_ns() - thread_cpu_ns();
    const double cpu_ms = static_cast<double>(after - before) / 1e6 / static_cast<double>(shown);
    state.counters["scale_path"] = window->presentation_info().scale_path;
    state.counters["cpu_ms_per_picture"] = cpu_ms;
    // Beside it, in the same run, the anchor for the window's size: as many pictures as the
    // window showed, up to 300.
    if (pw == static_cast<uint32_t>(w) && ph == static_cast<uint32_t>(h)) {
        int64_t left = std::min<int64_t>(shown, 300);
        const double anchor_ms = anchor_cpu_ms(w, h, [&] { return left-- > 0; });
        state.counters["anchor_ms_per_picture"] = anchor_ms;
        state.counters["times_anchor"] = anchor_ms > 0 ? cpu_ms / anchor_ms : 0;
    }
    state.SetLabel(std::string(cpu_path ? "CPU canvas + XShmPutImage" : "GL (llvmpipe) + swap") +
                   ", " + std::to_string(pw) + "x" + std::to_string(ph) + " 4:2:0 " +
                   (pw == static_cast<uint32_t>(w) && ph == static_cast<uint32_t>(h)
                        ? std::string("one to one")
                        : "in a " + std::to_string(w) + "x" + std::to_string(h) + " window"));
}
BENCHMARK(BM_WindowCpuPerPicture)
    ->Args({1, 1920, 1080, 0, 0})
    ->Args({0, 1920, 1080, 0, 0})
    ->Args({1, 3840, 2160, 0, 0})
    ->Args({0, 3840, 2160, 0, 0})
    // The window smaller than the picture (reduction) and larger (enlargement, bilinear on the
    // CPU, FSR on GL).
    ->Args({1, 1280, 720, 1920, 1080})
    ->Args({1, 2560, 1440, 1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

void BM_SwscaleXShmPerPicture(benchmark::State& state) {
    if (!xvfb().running()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const auto w = static_cast<int>(state.range(0));
    const auto h = static_cast<int>(state.range(1));
    state.counters["cpu_ms_per_picture"] = anchor_cpu_ms(w, h, [&] { return state.KeepRunning(); });
    state.SetLabel("anchor: libswscale I420 to BGRA + XShmPutImage, " + std::to_string(w) + "x" +
                   std::to_string(h));
}
BENCHMARK(BM_SwscaleXShmPerPicture)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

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
