#include "render_window.hpp"

#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/mmcss.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace kt_session::guest {

namespace {

constexpr const char* kTarget = "kt_session::guest_window";

namespace re = kt_render::event;
namespace we = window_event;

// The window's methods only fail once its thread is gone; the session notices that through the
// closed event channel, so a refusal here is worth a log line and nothing more.
void note(const std::expected<void, std::string>& result, const char* what) {
    if (!result) {
        KT_LOG_DEBUG(kTarget, "stream window refused {}: {}", what, result.error());
    }
}

class RenderWindow final : public StreamWindow {
public:
    explicit RenderWindow(kt_render::StreamWindow window) : window_(std::move(window)) {}

    void submit_frame(kt_video::DecodedPicture picture) override {
        picture_size_.store((std::uint64_t{picture.shown_width()} << 32U) | picture.shown_height(),
                            std::memory_order_relaxed);
        note(window_.submit_frame(std::move(picture)), "a picture");
    }
    void set_cursor_shape(const CursorImage& image) override {
        note(window_.set_cursor_shape(image.pixels, image.id, image.width, image.height,
                                      image.hot_x, image.hot_y),
             "a cursor image");
    }
    void set_title(const std::string& title) override { note(window_.set_title(title), "a title"); }
    std::vector<PresentedFrame> take_present_log() override {
        std::vector<PresentedFrame> out;
        for (const auto& record : window_.take_present_log()) {
            out.push_back({record.frame_id, record.presented});
        }
        return out;
    }
    void set_shortcuts(const std::vector<ShortcutBinding>& shortcuts) override {
        window_.set_shortcuts(shortcuts);
    }
    void set_cursor_flag(std::uint32_t value) override {
        note(window_.set_cursor_flag(value), "the cursor value");
    }
    void push_cursor_sample(std::vector<LabelledPointer> pointers) override {
        std::vector<kt_render::PointerEntry> entries;
        entries.reserve(pointers.size());
        for (LabelledPointer& p : pointers) {
            entries.push_back({std::move(p.name), p.id, p.x, p.y,
                               static_cast<std::uint8_t>(p.flag0 ? 1 : 0),
                               static_cast<std::uint8_t>(p.controller ? 1 : 0)});
        }
        // The batch is stamped on arrival: the guest's pointer list carries no host time.
        const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                kt_core::Clock::now().time_since_epoch())
                                .count();
        note(window_.push_cursor_sample(0, now_us, std::move(entries)), "pointers");
    }
    void set_cursor_state(const CursorState& state) override {
        note(window_.set_remote_cursor({state.x, state.y, state.visible,
                                        static_cast<std::uint8_t>(state.captured ? 1 : 0),
                                        state.value}),
             "the cursor state");
    }
    void set_control_held(bool held) override { note(window_.set_control_active(held), "control"); }
    // While other participants' pointers are drawn, the guest's own arrow stays hidden so the
    // host cursor and the labels are not doubled by a local one.
    void set_pointers_shown(bool shown) override {
        note(window_.set_local_cursor(!shown), "the local cursor");
    }
    void set_fullscreen(bool on) override {
        fullscreen_.store(on, std::memory_order_relaxed);
        note(window_.set_fullscreen(on), "full screen");
    }
    bool fullscreen() const override { return fullscreen_.load(std::memory_order_relaxed); }
    void set_placement(std::optional<WindowRect> rect) override {
        if (rect) {
            note(window_.place({rect->x, rect->y, rect->width, rect->height}), "a placement");
        }
    }
    void set_sharpening(std::uint8_t level) override {
        note(window_.set_sharpening(level), "sharpening");
    }
    void set_view_option(bool on) override { window_.set_wheel_zoom(on); }
    void set_follow_region(std::optional<WindowRect> region) override {
        const std::uint64_t size = picture_size_.load(std::memory_order_relaxed);
        std::optional<kt_render::RectF> fractions;
        if (region) {
            fractions = follow_fractions(*region, static_cast<std::uint32_t>(size >> 32U),
                                         static_cast<std::uint32_t>(size));
            if (!fractions) {
                return; // nothing shown yet to follow a region in
            }
        }
        note(window_.follow_region(fractions), "a view region");
    }

private:
    kt_render::StreamWindow window_;
    std::atomic<std::uint64_t> picture_size_{0};
    std::atomic<bool> fullscreen_{false};
};

void forward_events(kt_core::Receiver<kt_render::WindowEvent> in,
                    kt_core::Sender<WindowEvent> out) {
    // Every click and key of the guest passes here: in the class of the window thread that reads
    // them and of the session thread after it, not behind ordinary busy threads.
    const auto registration = kt_rt::join_mmcss("Pro Audio", false);
    for (;;) {
        auto event = in.recv();
        if (!event || !out.send(from_render_event(std::move(*event)))) {
            return;
        }
    }
}

// Owns the window and the thread that hands its events on; the window goes first, which closes
// its event channel and so ends the thread.
class ForwardedWindow final : public StreamWindow {
public:
    ForwardedWindow(std::unique_ptr<RenderWindow> window, kt_core::JoinHandle forwarder)
        : forwarder_(std::move(forwarder)), window_(std::move(window)) {}
    ~ForwardedWindow() override {
        window_.reset();
        (void)forwarder_.join();
    }
    ForwardedWindow(const ForwardedWindow&) = delete;
    ForwardedWindow& operator=(const ForwardedWindow&) = delete;

    void submit_frame(kt_video::DecodedPicture picture) override {
        window_->submit_frame(std::move(picture));
    }
    void set_cursor_shape(const CursorImage& image) override { window_->set_cursor_shape(image); }
    void set_title(const std::string& title) override { window_->set_title(title); }
    std::vector<PresentedFrame> take_present_log() override { return window_->take_present_log(); }
    void set_shortcuts(const std::vector<ShortcutBinding>& shortcuts) override {
        window_->set_shortcuts(shortcuts);
    }
    void set_cursor_flag(std::uint32_t value) override { window_->set_cursor_flag(value); }
    void push_cursor_sample(std::vector<LabelledPointer> pointers) override {
        window_->push_cursor_sample(std::move(pointers));
    }
    void set_cursor_state(const CursorState& state) override { window_->set_cursor_state(state); }
    void set_control_held(bool held) override { window_->set_control_held(held); }
    void set_pointers_shown(bool shown) override { window_->set_pointers_shown(shown); }
    void set_fullscreen(bool on) override { window_->set_fullscreen(on); }
    bool fullscreen() const override { return window_->fullscreen(); }
    void set_placement(std::optional<WindowRect> rect) override { window_->set_placement(rect); }
    void set_sharpening(std::uint8_t level) override { window_->set_sharpening(level); }
    void set_view_option(bool on) override { window_->set_view_option(on); }
    void set_follow_region(std::optional<WindowRect> region) override {
        window_->set_follow_region(region);
    }

private:
    kt_core::JoinHandle forwarder_;
    std::unique_ptr<RenderWindow> window_;
};

} // namespace

WindowEvent from_render_event(kt_render::WindowEvent event) {
    return std::visit(
        [](auto& e) -> WindowEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, re::Motion>) {
                // Relative counts keep their bits in the unsigned fields.
                return we::PointerMotion{static_cast<std::uint8_t>(e.relative ? 1 : 0), 0,
                                         static_cast<std::uint16_t>(e.x),
                                         static_cast<std::uint16_t>(e.y)};
            } else if constexpr (std::is_same_v<E, re::Button>) {
                return we::MouseButton{e.button, e.down, e.x, e.y};
            } else if constexpr (std::is_same_v<E, re::Wheel>) {
                return we::Wheel{e.dx, e.dy};
            } else if constexpr (std::is_same_v<E, re::Key>) {
                return we::Key{e.virtual_key, e.scan_code, static_cast<std::uint8_t>(e.extended),
                               static_cast<std::uint8_t>(e.down)};
            } else if constexpr (std::is_same_v<E, re::FocusLost>) {
                return we::FocusLost{};
            } else if constexpr (std::is_same_v<E, re::ExitFullscreen>) {
                return we::LeaveFullscreen{};
            } else if constexpr (std::is_same_v<E, re::Shortcut>) {
                if (e.action == 0) {
                    return we::LeaveFullscreen{};
                }
                return we::Shortcut{e.action};
            } else if constexpr (std::is_same_v<E, re::CloseRequested>) {
                return we::Close{};
            } else if constexpr (std::is_same_v<E, re::ClientRect>) {
                return we::ClientArea{e.x, e.y, e.width, e.height};
            } else if constexpr (std::is_same_v<E, re::Dropped>) {
                return we::FilesDropped{std::move(e.paths),
                                        (std::uint32_t{e.x} << 16U) | std::uint32_t{e.y}};
            } else if constexpr (std::is_same_v<E, re::ZoomChanged>) {
                // The window reports its zoom factor; the engine wants the share of the picture
                // in view.
                return we::ViewScale{e.factor > 0 ? 1 / e.factor : 1.0F};
            } else {
                static_assert(std::is_same_v<E, re::DragHover>);
                if (!e.over) {
                    return we::PicturePosition{};
                }
                return we::PicturePosition{std::pair{e.x, e.y}};
            }
        },
        event);
}

kt_render::StreamWindowConfig render_window_config(const StreamWindowConfig& config) {
    kt_render::StreamWindowConfig out = kt_render::stream_window_defaults();
    out.title = config.title;
    out.shortcuts = config.shortcuts;
    if (config.position) {
        out.placement = kt_render::WindowRect{config.position->x, config.position->y,
                                              config.position->width, config.position->height};
    }
    // A given position shows the window there rather than maximised.
    out.start_maximized = config.start_maximized && !config.position;
    out.sharpening = std::min<std::uint8_t>(config.sharpening, 2);
    return out;
}

std::optional<kt_render::RectF> follow_fractions(const WindowRect& region, std::uint32_t width,
                                                 std::uint32_t height) {
    if (width == 0 || height == 0) {
        return std::nullopt;
    }
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    const std::int64_t left = std::clamp<std::int64_t>(region.x, 0, w);
    const std::int64_t top = std::clamp<std::int64_t>(region.y, 0, h);
    const std::int64_t right =
        std::clamp<std::int64_t>(std::int64_t{region.x} + std::max(region.width, 0), 0, w);
    const std::int64_t bottom =
        std::clamp<std::int64_t>(std::int64_t{region.y} + std::max(region.height, 0), 0, h);
    if (right <= left || bottom <= top) {
        return std::nullopt;
    }
    const auto fw = static_cast<float>(w);
    const auto fh = static_cast<float>(h);
    return kt_render::RectF{static_cast<float>(left) / fw, static_cast<float>(top) / fh,
                            static_cast<float>(right - left) / fw,
                            static_cast<float>(bottom - top) / fh};
}

std::expected<SpawnedWindow, std::string> open_render_window(const StreamWindowConfig& config) {
    auto window = kt_render::spawn_stream_window(render_window_config(config));
    if (!window) {
        return std::unexpected(window.error());
    }
    kt_core::Receiver<kt_render::WindowEvent> render_events = window->events();
    auto [tx, rx] = kt_core::Channel<WindowEvent>::unbounded();
    auto inner = std::make_unique<RenderWindow>(std::move(*window));
    auto forwarder = kt_core::spawn("kt-stream-window-events",
                                    [in = std::move(render_events), out = std::move(tx)]() mutable {
                                        forward_events(std::move(in), std::move(out));
                                    });
    if (!forwarder) {
        return std::unexpected(forwarder.error().display());
    }
    return SpawnedWindow{std::make_shared<ForwardedWindow>(std::move(inner), std::move(*forwarder)),
                         std::move(rx)};
}

} // namespace kt_session::guest
