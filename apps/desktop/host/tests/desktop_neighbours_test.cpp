// The program's desktop neighbours on a real desktop, Xvfb managed by openbox: a guest's focus
// request brings the window of a program named like a DAW (a renamed copy of xlogo) to the front
// and refuses another program's; the host user's own key press is seen as the host's input.

#include "kt_desktop/host/real_engine.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace kt_desktop::host {
namespace {

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;

bool has_property(Display* dpy, Window w, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                       &data);
    if (data != nullptr) {
        XFree(data);
    }
    return type != None;
}

// The client window whose WM_CLASS instance is `name`, anywhere below `w`.
Window find_client(Display* dpy, Window w, const std::string& name) {
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint) != 0) {
        const bool match = hint.res_name != nullptr && name == hint.res_name;
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (match) {
            return w;
        }
    }
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (XQueryTree(dpy, w, &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count && found == None; ++i) {
            found = find_client(dpy, children[i], name);
        }
        XFree(children);
    }
    return found;
}

std::expected<ChildProcess, std::string> spawn(std::vector<std::string> argv) {
    kt_test_support::ChildOptions o;
    o.argv = std::move(argv);
    o.pipe_stdin = false;
    o.pipe_stdout = false;
    o.discard_output = true;
    return ChildProcess::spawn(std::move(o));
}

class DesktopNeighbours : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_.running()) {
            GTEST_SKIP() << "Xvfb did not start";
        }
        setenv("DISPLAY", xvfb_.name().c_str(), 1);
        dpy_ = XOpenDisplay(xvfb_.name().c_str());
        ASSERT_NE(dpy_, nullptr);
        auto wm = spawn({"openbox"});
        ASSERT_TRUE(wm) << wm.error();
        wm_.emplace(std::move(*wm));
        // The limit only bounds a hang: a loaded machine takes seconds over the start.
        const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
        for (int i = 0; i < 600 && !has_property(dpy_, DefaultRootWindow(dpy_), check); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(has_property(dpy_, DefaultRootWindow(dpy_), check)) << "openbox did not start";
        daw_exe_ = std::filesystem::temp_directory_path() /
                   ("kt-focus-test-" + std::to_string(getpid())) / "bitwig-studio";
        std::filesystem::create_directories(daw_exe_.parent_path());
        std::filesystem::copy_file("/usr/bin/xlogo", daw_exe_,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    void TearDown() override {
        clients_.clear();
        wm_.reset();
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
        std::error_code ec;
        std::filesystem::remove_all(daw_exe_.parent_path(), ec);
    }

    // A mapped window of `program` named `name`, marked with its process id as toolkits that
    // follow the window-manager conventions do.
    Window start(const std::string& program, const std::string& name) {
        auto process = spawn({program, "-name", name, "-geometry", "400x300+50+50"});
        EXPECT_TRUE(process) << name << ": " << process.error();
        if (!process) {
            return None;
        }
        const auto pid = static_cast<unsigned long>(process->pid());
        clients_.push_back(std::move(*process));
        Window window = None;
        // A map request that reaches openbox while it is still setting up is lost; asking again
        // maps the window.
        for (int i = 0; i < 600 && window == None; ++i) {
            const Window w = find_client(dpy_, DefaultRootWindow(dpy_), name);
            XWindowAttributes a{};
            if (w != None && XGetWindowAttributes(dpy_, w, &a) != 0) {
                if (a.map_state == IsViewable) {
                    window = w;
                    break;
                }
                if (i % 20 == 19) {
                    XMapWindow(dpy_, w);
                    XSync(dpy_, False);
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_NE(window, None) << name;
        if (window != None) {
            XChangeProperty(dpy_, window, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
            XSync(dpy_, False);
        }
        return window;
    }

    Window active() {
        Atom type = None;
        int format = 0;
        unsigned long n = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy_, DefaultRootWindow(dpy_),
                           XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                           &type, &format, &n, &after, &data);
        Window w = None;
        if (data != nullptr && n == 1) {
            w = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
        }
        if (data != nullptr) {
            XFree(data);
        }
        return w;
    }

    kt_test_support::XvfbServer xvfb_{800, 600};
    Display* dpy_ = nullptr;
    std::optional<ChildProcess> wm_;
    std::vector<ChildProcess> clients_;
    std::filesystem::path daw_exe_;
};

TEST_F(DesktopNeighbours, TheDawsWindowComesToTheFrontAndNoOtherOne) {
    const Window daw = start(daw_exe_.string(), "daw");
    const Window other = start("/usr/bin/xlogo", "other");
    ASSERT_NE(daw, None);
    ASSERT_NE(other, None);
    ASSERT_NE(active(), daw) << "the later window should be in front before the request";

    auto neighbours = desktop_neighbours();
    EXPECT_EQ(neighbours->focus_window(other), std::optional<std::string>("not a DAW window"));
    const auto refused = neighbours->focus_window(daw);
    EXPECT_FALSE(refused.has_value()) << *refused;
    EXPECT_EQ(active(), daw);
}

// The host user's key press is not the program's own injected input: it is what lets the host
// take control back from a guest.
TEST_F(DesktopNeighbours, TheHostUsersOwnKeyPressIsSeen) {
    auto neighbours = desktop_neighbours();
    ASSERT_TRUE(neighbours->start());
    const auto before = kt_core::Clock::now();
    const KeyCode key = XKeysymToKeycode(dpy_, XK_a);
    // The hook thread listens once it has started; until then a press goes unseen, so the press
    // is repeated until one is seen (the limit only bounds a hang).
    std::optional<kt_core::Instant> seen;
    for (int i = 0; i < 100 && !(seen && *seen >= before - 50ms); ++i) {
        XTestFakeKeyEvent(dpy_, key, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, key, False, CurrentTime);
        XSync(dpy_, False);
        std::this_thread::sleep_for(100ms);
        seen = neighbours->last_host_input();
    }
    ASSERT_TRUE(seen.has_value()) << "the host's key press was not seen";
    EXPECT_GE(*seen, before - 50ms) << "an input older than the press";
    EXPECT_LE(*seen, kt_core::Clock::now());
    neighbours->stop();
}

} // namespace
} // namespace kt_desktop::host
