#pragma once
// Whether the web views composite their pages with OpenGL. WebKit does by default; where OpenGL
// is a software rasteriser (no GPU, a virtual machine, a remote desktop) every new kind of layer
// costs seconds of shader compiling on the CPU the first time it is drawn, so there the pages
// are drawn without compositing. Plain functions, any thread; egl_driver_name loads the driver.

#include <string>
#include <string_view>

namespace kt_desktop::shell {

enum class PageCompositing { webkit_default, off };

// From WebKit's own switches as the environment holds them (null when unset), which the user's
// choice wins over ours, and the name of the OpenGL driver (empty when it could not be asked).
PageCompositing choose_page_compositing(const char* disable_switch, const char* force_switch,
                                        std::string_view gl_driver);

// The driver behind an EGL display without a window system, as Mesa names it ("swrast",
// "iris"...): the one WebKit's web process draws with. Empty where EGL cannot tell.
std::string egl_driver_name();

} // namespace kt_desktop::shell
