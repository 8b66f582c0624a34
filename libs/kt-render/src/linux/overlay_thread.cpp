// "kt-pointer-overlay" on X11. An X window cannot be kept out of what a screen capture sees, so
// showing the guests' pointers here would put them into the host's own stream: the first sprite
// the overlay would create takes the failure path instead (one warning, overlay disabled), while
// updates are still received and coalesced until Stop.

#include "kt_core/log.hpp"
#include "kt_render/overlay.hpp"

namespace kt_render {

namespace {

constexpr std::string_view kTarget = "kt_render::overlay::win";
constexpr auto kRedrawGap = std::chrono::milliseconds(16);
constexpr auto kIdleWait = std::chrono::milliseconds(250);

struct OverlayState {
    PointerState pointers;
    std::optional<PointerOverlay::Update> pending;
    std::map<uint32_t, SpriteRecord> records;
    kt_core::Instant last_redraw;
    bool disabled = false;
};

// Returns false when the loop is to end.
bool take_messages(OverlayState& s, const kt_core::Receiver<PointerOverlay::Message>& rx,
                   kt_core::Instant deadline) {
    auto first = rx.recv_deadline(deadline);
    if (!first) {
        return first.error() == kt_core::RecvError::Timeout;
    }
    for (auto message = std::move(first); message; message = rx.try_recv()) {
        if (std::holds_alternative<PointerOverlay::Stop>(*message)) {
            return false;
        }
        s.pending = std::get<PointerOverlay::Update>(std::move(*message));
    }
    return true;
}

void redraw(OverlayState& s, kt_core::Instant now) {
    const auto labels = s.pointers.labels();
    const auto visible = s.pointers.visible(now);
    const auto positions = sprite_positions(visible, s.pointers.rect(), {});
    const auto ops = plan_sprite_ops(s.records, labels, positions);
    const bool creates = std::ranges::any_of(
        ops, [](const SpriteOp& op) { return std::holds_alternative<sprite_op::Create>(op); });
    if (creates) {
        KT_LOG_WARN(kTarget, "guest pointers: cannot keep the overlay out of the screen capture, "
                             "pointers not shown");
        s.records.clear();
        s.disabled = true;
        return;
    }
    record_sprite_ops(s.records, ops);
}

void run_pointer_overlay(kt_core::Receiver<PointerOverlay::Message> rx) {
    OverlayState s;
    s.last_redraw = kt_core::Clock::now() - kRedrawGap;
    while (true) {
        const auto now = kt_core::Clock::now();
        const auto wake = s.pointers.next_deadline(now, kRedrawGap);
        auto deadline = wake ? std::max(*wake, now) : now + kIdleWait;
        if (s.pending) {
            deadline = std::min(deadline, std::max(s.last_redraw + kRedrawGap, now));
        }
        deadline = std::min(deadline, now + kIdleWait);
        if (!take_messages(s, rx, deadline)) {
            return;
        }
        const auto t = kt_core::Clock::now();
        if (t - s.last_redraw < kRedrawGap) {
            continue;
        }
        bool changed = false;
        if (s.pending) {
            // X11 has no per-monitor DPI query: sprites keep the scale 1.
            changed = s.pointers.update(s.pending->rect, s.pending->pointers, t);
            s.pending.reset();
        }
        const bool due = changed || (wake && *wake <= t);
        if (!due) {
            continue;
        }
        s.last_redraw = t;
        if (!s.disabled) {
            redraw(s, t);
        }
    }
}

} // namespace

PointerOverlay::~PointerOverlay() {
    if (!thread_.joinable()) {
        return;
    }
    (void)tx_.send(Stop{});
    (void)thread_.join();
}

void PointerOverlay::update(std::vector<OverlayPointer> pointers, DesktopRect rect) {
    (void)tx_.send(Update{std::move(pointers), rect});
}

std::expected<PointerOverlay, std::string> spawn_pointer_overlay() {
    auto [tx, rx] = kt_core::Channel<PointerOverlay::Message>::unbounded();
    auto thread = kt_core::spawn("kt-pointer-overlay", [rx = std::move(rx)]() mutable {
        run_pointer_overlay(std::move(rx));
    });
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    return PointerOverlay(std::move(tx), std::move(*thread));
}

} // namespace kt_render
