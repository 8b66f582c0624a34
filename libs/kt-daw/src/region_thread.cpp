#include "kt_daw/region_thread.hpp"

#include "kt_core/log.hpp"
#include "kt_daw/process.hpp"
#include "region_windows.hpp"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace kt_daw {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kIdleSleep = 50ms;
constexpr auto kActiveWait = 8ms;
constexpr auto kScanPeriod = 1s;
constexpr auto kRegionFloor = 100ms;
constexpr std::string_view kTarget = "kt_daw::daw_region";

struct RegionState {
    std::shared_ptr<DawRegion> region;
    std::unique_ptr<RegionWindowSource> windows;
    std::set<std::uint32_t> daw_set;
    std::optional<Clock::time_point> last_scan;
    Clock::time_point last_region = Clock::now() - kRegionFloor;
    bool dirty = false;
    std::uint32_t self_pid = static_cast<std::uint32_t>(getpid());
};

void scan_processes(RegionState& s, Clock::time_point now) {
    if (s.last_scan && now - *s.last_scan < kScanPeriod) {
        return;
    }
    s.last_scan = now;
    const auto procs = snapshot_processes();
    auto set = collect_daw_processes(procs, s.self_pid);
    if (set == s.daw_set) {
        return;
    }
    if (kt_core::log::enabled(kt_core::log::Level::Debug, kTarget)) {
        std::string names;
        for (const ProcessEntry& p : procs) {
            if (set.contains(p.pid)) {
                names += (names.empty() ? "\"" : ", \"") + p.exe_name + "\"";
            }
        }
        KT_LOG_DEBUG(kTarget, "DAW processes: [{}]", names);
    }
    s.daw_set = std::move(set);
    s.dirty = true;
}

void compute_region(RegionState& s, Clock::time_point now) {
    const bool due =
        (s.dirty && now - s.last_region >= kActiveWait) || now - s.last_region >= kRegionFloor;
    if (!due) {
        return;
    }
    s.dirty = false;
    s.last_region = now;
    std::vector<ScreenRect> rects;
    if (auto listed = s.windows->list()) {
        rects = compute_visible_region(classify_region_windows(listed->windows, s.daw_set),
                                       listed->bounds);
    }
    s.region->publish(std::move(rects),
                      std::vector<std::uint32_t>(s.daw_set.begin(), s.daw_set.end()));
}

void daw_region_thread(RegionState s, std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load(std::memory_order_acquire)) {
        if (!s.region->daw_only()) {
            (void)s.windows->changed();
            s.last_scan.reset();
            std::this_thread::sleep_for(kIdleSleep);
            continue;
        }
        const auto now = Clock::now();
        scan_processes(s, now);
        if (s.windows->changed()) {
            s.dirty = true;
        }
        compute_region(s, now);
        std::this_thread::sleep_for(kActiveWait);
    }
}

} // namespace

std::vector<RegionEntry> classify_region_windows(const std::vector<RegionWindow>& front_to_back,
                                                 const std::set<std::uint32_t>& daw_pids) {
    std::vector<RegionEntry> out;
    out.reserve(front_to_back.size());
    for (const RegionWindow& w : front_to_back) {
        const bool is_daw = w.daw_class || daw_pids.contains(w.pid) ||
                            (w.owner_elsewhere && daw_pids.contains(w.root_owner_pid));
        if (!is_daw && w.click_through) {
            continue;
        }
        out.push_back({w.rect, is_daw});
    }
    return out;
}

DawRegionThread::~DawRegionThread() {
    if (stop_) {
        stop_->store(true, std::memory_order_release);
    }
    if (thread_.joinable()) {
        (void)thread_.join();
    }
}

DawRegionThread start_daw_region_thread(std::shared_ptr<DawRegion> region) {
    DawRegionThread handle;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    RegionState state;
    state.region = std::move(region);
    state.windows = open_region_window_source();
    auto thread = kt_core::spawn("kt-daw-region", [s = std::move(state), stop]() mutable {
        daw_region_thread(std::move(s), std::move(stop));
    });
    if (!thread) {
        return handle;
    }
    handle.stop_ = std::move(stop);
    handle.thread_ = std::move(*thread);
    return handle;
}

} // namespace kt_daw
