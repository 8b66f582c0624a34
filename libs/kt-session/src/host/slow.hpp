#pragma once
// The "kt-host-slow" thread and the worker's side of it: the requests the tick sends (at most
// one of each kind in flight), the results the loop takes back (a fresh display list, the DAW's
// windows, a started feed relay), which displays show the DAW, and whether DAW-only streaming
// hides the DAW from each guest and from the shell. Everything but the thread's body runs on the
// worker; the thread shares nothing with it but the two channels.

#include "kt_core/channel.hpp"
#include "kt_daw/region.hpp"
#include "kt_daw/region_thread.hpp"
#include "kt_session/host/slow_queries.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

namespace kt_session::host {

struct HostState;

// The virtual desktop as the DAW's windows are listed over it.
struct DesktopRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

namespace slow_request {
struct ListDisplays {};
struct ListDawWindows {
    std::uint32_t display = 0;
    DesktopRect desktop;
};
struct OpenFeedRelay {
    std::uint16_t bridge_port = 0;
};
} // namespace slow_request
using SlowRequest = std::variant<slow_request::ListDisplays, slow_request::ListDawWindows,
                                 slow_request::OpenFeedRelay>;

// One per request, of the request's kind (the same variant index).
namespace slow_result {
struct ListDisplays {
    std::vector<kt_video::DisplayInfo> displays;
};
struct ListDawWindows {
    std::vector<kt_daw::DawWindowInfo> windows;
    std::uint32_t display = 0;
    DesktopRect desktop;
};
struct OpenFeedRelay {
    std::unique_ptr<RunningFeedRelay> relay;
};
} // namespace slow_result
using SlowResult = std::variant<slow_result::ListDisplays, slow_result::ListDawWindows,
                                slow_result::OpenFeedRelay>;

void host_slow_thread_main(std::shared_ptr<SlowQueries> queries,
                           kt_core::Receiver<SlowRequest> requests,
                           kt_core::Sender<SlowResult> results);

// What the worker last told one guest connection about DAW-only streaming.
struct DawViewSent {
    std::uint64_t connection = 0;
    bool daw_only = false;
    bool daw_visible = false;
    bool operator==(const DawViewSent&) const = default;
};

struct HostSlow {
    // Empty when the thread could not be started or the state has no queries: nothing is
    // then ever asked.
    kt_core::Sender<SlowRequest> requests;
    kt_core::Receiver<SlowResult> results;
    std::array<bool, std::variant_size_v<SlowRequest>> outstanding{};
    kt_core::Instant windows_asked; // H
    kt_core::Instant relay_asked;   // G
    std::vector<kt_daw::DawWindowInfo> daw_windows;
    std::set<std::uint32_t> daw_displays;
    std::unique_ptr<RunningFeedRelay> feed_relay;
    // The DAW's visible region, kept current by its poller while DAW-only streaming is on.
    std::shared_ptr<kt_daw::DawRegion> region;
    kt_daw::DawRegionThread region_poller;
    // The region as the DAW-only report last read it: the report runs on every tick and reads
    // the region again only when it has changed.
    kt_daw::RegionCopy region_copy;
    std::map<std::uint32_t, DawViewSent> views_sent;
    // The last (daw_only, daw_visible) reported to the shell; none before the first tick.
    std::optional<std::pair<bool, bool>> state_sent;
};

// Start-up: the thread with its two channels, and the DAW region with its poller.
void start_slow(HostState& s);
// End of session: the relay stops and the poller is joined; the thread ends once the request
// channel closes.
void stop_slow(HostState& s);

// False when a request of that kind is still unanswered or the thread is gone.
bool send_slow_request(HostSlow& slow, SlowRequest request);
void on_slow_result(HostState& s, SlowResult result);
// The tick's periodic requests (display list, feed relay, DAW windows) and the DAW-only report.
void slow_tick(HostState& s, kt_core::Instant now);

void publish_daw_state(HostState& s);
// The DAW region as it stands, read again only when its generation has moved; none without a
// region.
const kt_daw::DawRegion::Snapshot* daw_region_now(HostSlow& slow);
void set_daw_only(HostState& s, bool on);

// Pixels of the desktop from 1/65535 units of it, rounded to the nearest pixel, per axis.
std::int64_t desktop_pixel(std::uint16_t v, std::int32_t size);

} // namespace kt_session::host
