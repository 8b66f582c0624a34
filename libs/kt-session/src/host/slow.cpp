// The "kt-host-slow" thread, the worker's requests to it and what the worker does with its
// answers: the display list, the displays that show the DAW, the feed relay, and the DAW-only
// report to guests and shell.

#include "slow.hpp"

#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_daw/adapter.hpp"
#include "state.hpp"

#include <algorithm>
#include <limits>

namespace kt_session::host {

namespace cm = kt_proto::cm;

namespace {

using namespace std::chrono_literals;

constexpr auto kDisplaysEvery = 2s;
constexpr auto kRelayEvery = 5s;
constexpr auto kWindowsEvery = 1s;
constexpr std::int64_t kMarkOverlap = 9; // pixels, each way, for a display to show the DAW

SlowResult answer(SlowQueries& q, SlowRequest request) {
    return std::visit(
        [&](auto& r) -> SlowResult {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, slow_request::ListDisplays>) {
                return slow_result::ListDisplays{q.enumerate_displays()};
            } else if constexpr (std::is_same_v<R, slow_request::ListDawWindows>) {
                const kt_daw::DisplayArea area{r.desktop.x, r.desktop.y,
                                               static_cast<std::uint32_t>(r.desktop.width),
                                               static_cast<std::uint32_t>(r.desktop.height)};
                return slow_result::ListDawWindows{q.list_daw_windows(area, r.display), r.display,
                                                   r.desktop};
            } else {
                return slow_result::OpenFeedRelay{q.open_feed_relay(r.bridge_port)};
            }
        },
        request);
}

DesktopRect current_desktop(const HostState& s) {
    const auto area = current_input_layout(s).target;
    const auto to_i32 = [](std::uint32_t v) {
        return static_cast<std::int32_t>(
            std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
    };
    return {area.left, area.top, to_i32(area.width), to_i32(area.height)};
}

std::int32_t sat_i32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

kt_daw::ScreenRect display_rect(const DisplayRow& d) {
    return {d.x, d.y, sat_i32(std::int64_t{d.x} + d.width), sat_i32(std::int64_t{d.y} + d.height)};
}

std::set<std::uint32_t> displays_showing(const std::vector<kt_daw::DawWindowInfo>& windows,
                                         const DesktopRect& desktop,
                                         const std::vector<DisplayRow>& displays) {
    std::set<std::uint32_t> out;
    for (const auto& w : windows) {
        const std::int64_t left = desktop.x + desktop_pixel(w.rect.left, desktop.width);
        const std::int64_t top = desktop.y + desktop_pixel(w.rect.top, desktop.height);
        const std::int64_t right = left + desktop_pixel(w.rect.width, desktop.width);
        const std::int64_t bottom = top + desktop_pixel(w.rect.height, desktop.height);
        for (const auto& d : displays) {
            const std::int64_t dl = d.x, dt = d.y;
            const std::int64_t dr = dl + d.width, db = dt + d.height;
            const std::int64_t across = std::min(right, dr) - std::max(left, dl);
            const std::int64_t down = std::min(bottom, db) - std::max(top, dt);
            if (across >= kMarkOverlap && down >= kMarkOverlap) {
                out.insert(d.index);
            }
        }
    }
    return out;
}

void take_displays(HostState& s, slow_result::ListDisplays result) {
    // An enumeration that found nothing failed (no X server for a moment): the guests keep the
    // displays they know rather than being told there are none, and the next request tries again.
    if (result.displays.empty()) {
        return;
    }
    std::vector<DisplayRow> rows;
    rows.reserve(result.displays.size());
    for (const auto& d : result.displays) {
        rows.push_back({d.name, d.index, d.left, d.top, d.width, d.height, d.primary});
    }
    s.displays = std::move(rows);
    s.services.displays->host_displays(std::move(result.displays), s);
}

void take_windows(HostState& s, slow_result::ListDawWindows result) {
    // A list asked before the display or the desktop changed describes neither any more.
    if (s.guests.empty() || result.display != s.selected_display ||
        result.desktop != current_desktop(s)) {
        return;
    }
    s.slow.daw_windows = std::move(result.windows);
    std::vector<kt_proto::WindowEntry> entries;
    entries.reserve(s.slow.daw_windows.size());
    for (const auto& w : s.slow.daw_windows) {
        kt_proto::WindowEntry e;
        e.window = w.window;
        e.title = w.title;
        e.process = w.process;
        e.kind.value = w.secondary ? 1 : 0;
        e.rect = {w.rect.left, w.rect.top, w.rect.width, w.rect.height};
        e.display = w.display;
        entries.push_back(std::move(e));
    }
    s.services.displays->daw_windows(std::move(entries), s);
    auto showing = displays_showing(s.slow.daw_windows, result.desktop, s.displays);
    if (showing == s.slow.daw_displays) {
        return;
    }
    s.slow.daw_displays = std::move(showing);
    s.services.displays->daw_displays(s.slow.daw_displays, s);
}

void take_relay(HostState& s, slow_result::OpenFeedRelay result) {
    // A relay that comes back after the bridge went, or beside a running one, is dropped, which
    // stops it.
    if (!result.relay || !s.daw.adapter || s.slow.feed_relay) {
        return;
    }
    s.slow.feed_relay = std::move(result.relay);
    KT_LOG_INFO(kLogTarget, "FL Studio relay on MIDI port {}", s.slow.feed_relay->port_name());
}

// Whether the DAW shows on a display: always without DAW-only streaming, else when some of its
// visible region lies on the display.
bool daw_visible_on(const HostState& s, const kt_daw::DawRegion::Snapshot* region,
                    std::uint32_t display) {
    if (region == nullptr || !region->daw_only) {
        return true;
    }
    const auto d = std::find_if(s.displays.begin(), s.displays.end(),
                                [&](const DisplayRow& row) { return row.index == display; });
    if (d == s.displays.end()) {
        return false;
    }
    const auto bounds = display_rect(*d);
    return std::any_of(
        region->rects.begin(), region->rects.end(),
        [&](const kt_daw::ScreenRect& r) { return !kt_daw::intersect(r, bounds).empty(); });
}

} // namespace

const kt_daw::DawRegion::Snapshot* daw_region_now(HostSlow& slow) {
    if (!slow.region) {
        return nullptr;
    }
    return &slow.region_copy.refresh(*slow.region);
}

std::int64_t desktop_pixel(std::uint16_t v, std::int32_t size) {
    const std::int64_t span = size > 0 ? std::int64_t{size} - 1 : 0;
    return (std::int64_t{v} * span + 32767) / 65535;
}

void host_slow_thread_main(std::shared_ptr<SlowQueries> queries,
                           kt_core::Receiver<SlowRequest> requests,
                           kt_core::Sender<SlowResult> results) {
    queries->lower_priority();
    while (auto request = requests.recv()) {
        if (!results.send(answer(*queries, std::move(*request)))) {
            return; // the worker is gone; a relay in the result stops with it
        }
    }
}

void start_slow(HostState& s) {
    if (s.services.slow_queries) {
        auto [request_tx, request_rx] = kt_core::Channel<SlowRequest>::unbounded();
        auto [result_tx, result_rx] = kt_core::Channel<SlowResult>::unbounded();
        auto thread = kt_core::spawn("kt-host-slow", [queries = s.services.slow_queries,
                                                      rx = std::move(request_rx),
                                                      tx = std::move(result_tx)]() mutable {
            host_slow_thread_main(std::move(queries), std::move(rx), std::move(tx));
        });
        if (thread) {
            // Never joined: it ends on its own once the request channel closes.
            thread->detach();
            s.slow.requests = std::move(request_tx);
            s.slow.results = std::move(result_rx);
        } else {
            KT_LOG_WARN(kLogTarget, "host worker thread: {}", thread.error().display());
        }
    }
    const auto now = s.now();
    s.slow.windows_asked = now - 5s;
    s.slow.relay_asked = now - 60s;
    s.slow.region = s.services.daw_region;
    if (s.slow.region && s.services.daw_region_poller) {
        s.slow.region_poller = s.services.daw_region_poller(s.slow.region);
    }
}

void stop_slow(HostState& s) {
    s.slow.feed_relay.reset();
    {
        auto poller = std::move(s.slow.region_poller); // stopped and joined here
    }
    s.slow.requests.reset();
    s.slow.results.reset();
}

bool send_slow_request(HostSlow& slow, SlowRequest request) {
    const std::size_t kind = request.index();
    if (slow.outstanding[kind] || !slow.requests) {
        return false;
    }
    if (!slow.requests.send(std::move(request))) {
        return false;
    }
    slow.outstanding[kind] = true;
    return true;
}

void on_slow_result(HostState& s, SlowResult result) {
    s.slow.outstanding[result.index()] = false;
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, slow_result::ListDisplays>) {
                take_displays(s, std::move(r));
            } else if constexpr (std::is_same_v<R, slow_result::ListDawWindows>) {
                take_windows(s, std::move(r));
            } else {
                take_relay(s, std::move(r));
            }
        },
        result);
}

void slow_tick(HostState& s, kt_core::Instant now) {
    if (now - s.timers.display_list > kDisplaysEvery) {
        s.timers.display_list = now;
        send_slow_request(s.slow, slow_request::ListDisplays{});
    }
    publish_daw_state(s);
    if (s.daw.adapter && !s.slow.feed_relay && now - s.slow.relay_asked > kRelayEvery) {
        s.slow.relay_asked = now;
        send_slow_request(s.slow, slow_request::OpenFeedRelay{kt_daw::kBridgePort});
    }
    if (!s.guests.empty() && now - s.slow.windows_asked > kWindowsEvery) {
        s.slow.windows_asked = now;
        send_slow_request(s.slow,
                          slow_request::ListDawWindows{s.selected_display, current_desktop(s)});
    }
}

void publish_daw_state(HostState& s) {
    const kt_daw::DawRegion::Snapshot* region = daw_region_now(s.slow);
    const bool daw_only = region != nullptr && region->daw_only;
    std::erase_if(s.slow.views_sent, [&](const auto& e) { return !s.guests.contains(e.first); });
    for (auto& [id, g] : s.guests) {
        if (!g.ready()) {
            continue;
        }
        const std::uint32_t display =
            g.watched_displays.empty() ? s.selected_display : g.watched_displays.front();
        const DawViewSent view{g.connection, daw_only, daw_visible_on(s, region, display)};
        auto sent = s.slow.views_sent.find(id);
        if (sent != s.slow.views_sent.end() && sent->second == view) {
            continue;
        }
        s.slow.views_sent[id] = view;
        s.send_ctrl_to_guest(id, cm::DawView{view.daw_only, view.daw_visible});
    }
    auto captured = s.services.displays->captured_displays();
    if (captured.empty()) {
        captured.push_back(s.selected_display);
    }
    const bool visible = std::any_of(captured.begin(), captured.end(),
                                     [&](std::uint32_t d) { return daw_visible_on(s, region, d); });
    const std::pair state{s.config.daw_only, visible};
    if (s.slow.state_sent != state) {
        s.slow.state_sent = state;
        s.emit(host_event::DawState{state.first, state.second});
    }
}

void set_daw_only(HostState& s, bool on) {
    if (s.config.daw_only == on) {
        return;
    }
    s.config.daw_only = on;
    if (s.slow.region) {
        s.slow.region->set_daw_only(on);
    }
    publish_daw_state(s);
}

} // namespace kt_session::host
