// Pages are composited unless OpenGL is a software rasteriser, and WebKit's own switches, when
// the user set one, are left to decide.

#include "kt_desktop/shell/page_compositing.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using kt_desktop::shell::choose_page_compositing;
using kt_desktop::shell::egl_driver_name;
using kt_desktop::shell::PageCompositing;

TEST(PageCompositing, OffOnlyForSoftwareOpenGlWhenTheUserChoseNothing) {
    struct Case {
        const char* disable;
        const char* force;
        const char* driver;
        PageCompositing expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, "swrast", PageCompositing::off},
        {nullptr, nullptr, "kms_swrast", PageCompositing::off},
        {nullptr, nullptr, "iris", PageCompositing::webkit_default},
        {nullptr, nullptr, "radeonsi", PageCompositing::webkit_default},
        // EGL could not tell (another vendor's library): WebKit's default stands.
        {nullptr, nullptr, "", PageCompositing::webkit_default},
        // WebKit reads "0" as "composite": a set switch is the user's choice, whatever it says.
        {"0", nullptr, "swrast", PageCompositing::webkit_default},
        {"1", nullptr, "swrast", PageCompositing::webkit_default},
        {nullptr, "1", "swrast", PageCompositing::webkit_default},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_page_compositing(c.disable, c.force, c.driver), c.expected)
            << (c.disable ? c.disable : "-") << " " << (c.force ? c.force : "-") << " " << c.driver;
    }
}

TEST(PageCompositing, MachineWithoutAGpuReportsTheSoftwareDriver) {
    if (std::filesystem::exists("/dev/dri")) {
        GTEST_SKIP() << "this machine has a display device; its driver may be a GPU's";
    }
    // Without a display device Mesa can only draw on the CPU, so anything else means the query
    // asked the wrong display or read the wrong name.
    EXPECT_NE(egl_driver_name().find("swrast"), std::string::npos) << egl_driver_name();
}

} // namespace
