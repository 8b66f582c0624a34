#pragma once
// The desktop shell: the program's windows, each a web view showing the embedded interface,
// the command bridge from the pages to native code, and events back to the pages. The event
// loop runs on the thread that calls `run`; every other member may be called from any thread.

#include "kt_desktop/shell/bridge.hpp"
#include "kt_desktop/shell/config.hpp"
#include "kt_json/value.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::shell {

struct HostHandlers {
    // Every application command call; built-in "plugin:" commands never reach it.
    std::function<void(InvokeRequest, Reply)> invoke;
    // Once the event loop runs and the configured windows exist, before any call is served.
    std::function<void()> setup;
    // The first frame of the main window's page after its scripts ran.
    std::function<void()> first_paint;
};

// A window the program opens while it runs (the guest's toolbar), beside the configured ones.
struct ExtraWindow {
    std::string label;
    std::string url; // relative to the interface's origin: "index.html#/toolbar"
    std::string title;
    int width = 0; // logical pixels
    int height = 0;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus_on_create = true;
};

struct HostOptions {
    // Lets a WebDriver session take the main window (test and benchmark runs only).
    bool automation = false;
};

class Host {
public:
    Host(AppContext context, HostHandlers handlers, HostOptions options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // False when there is no display to open windows on.
    static bool display_available(int* argc, char*** argv);

    // Creates the configured windows, runs `setup`, then serves until the last window closes.
    int run();

    // `payload` is JSON text; to every window when `target` is nothing.
    void emit(std::string_view event, std::optional<std::string_view> target, std::string payload);
    // Runs `job` on the event loop's thread.
    void post(std::function<void()> job);
    // Fire-and-forget window requests; an unknown label is ignored.
    void minimize(std::string_view label);
    // Leaves the minimised state, shows the window and gives it the keyboard focus.
    void bring_forward(std::string_view label);
    // Event-loop thread only: whether the window exists and has the keyboard focus.
    bool has_focus(std::string_view label) const;
    // Event-loop thread only: whether the window manager's active window belongs to this
    // process (one of ours, or another window of the program such as a stream window).
    bool process_has_focus() const;

    // Event-loop thread only. An extra window does not keep the program running: closing the
    // last configured window ends it.
    bool window_exists(std::string_view label) const;
    // Nothing when a window of that label exists.
    void create_window(const ExtraWindow& options);
    void close_window(std::string_view label);
    // The outer (frame) width in physical pixels; nothing when it cannot be read.
    std::optional<int> outer_width(std::string_view label) const;
    // Moves the outer top-left corner to a physical screen position.
    void move_window(std::string_view label, int x, int y);
    // Drags `uris` (text/uri-list) out of the window with the primary button, which the user
    // holds. `done` gets whether the drag was cancelled (Escape, no target, a refusing target),
    // or why it failed; exactly once, on the event-loop thread.
    using DragDone = std::function<void(std::expected<bool, std::string>)>;
    void start_file_drag(std::string_view label, std::vector<std::string> uris, DragDone done);

    const AppContext& context() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kt_desktop::shell
