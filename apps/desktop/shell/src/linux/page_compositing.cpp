/*
 * Chooses whether WebKit composites pages, given two switch strings and an OpenGL driver name, and
 * can ask EGL for that name. egl_driver_name opens a surfaceless Mesa display just long enough to
 * read the driver, and returns an empty string whenever a step fails. An empty name contains no
 * "swrast", so choose_page_compositing then keeps WebKit's default.
 */
#include "kt_desktop/shell/page_compositing.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <cstring>

namespace kt_desktop::shell {

PageCompositing choose_page_compositing(const char* disable_switch, const char* force_switch,
                                        std::string_view gl_driver) {
    // Only presence counts: a switch set to "" or "0" is not null, so it skips the driver test
    // too.
    if (disable_switch != nullptr || force_switch != nullptr) {
        return PageCompositing::webkit_default;
    }
    // Mesa's software drivers: "swrast" (llvmpipe, softpipe) and "kms_swrast" on a display
    // device that has no 3D engine.
    if (gl_driver.find("swrast") != std::string_view::npos) {
        return PageCompositing::off;
    }
    return PageCompositing::webkit_default;
}

std::string egl_driver_name() {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (client == nullptr || std::strstr(client, "EGL_MESA_platform_surfaceless") == nullptr) {
        return {};
    }
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    auto driver_name = reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(
        eglGetProcAddress("eglGetDisplayDriverName"));
    if (get_display == nullptr || driver_name == nullptr) {
        return {};
    }
    EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
        return {};
    }
    std::string name;
    const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
    if (extensions != nullptr && std::strstr(extensions, "EGL_MESA_query_driver") != nullptr) {
        const char* got = driver_name(display);
        // Copied into name before eglTerminate, so the result does not depend on the display
        // staying initialised.
        name = got != nullptr ? got : "";
    }
    eglTerminate(display);
    return name;
}

} // namespace kt_desktop::shell
