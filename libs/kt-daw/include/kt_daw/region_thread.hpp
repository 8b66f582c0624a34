#pragma once
// The thread "kt-daw-region": while the record's daw_only is set it keeps the DAW's process set
// and visible rectangles current in the shared `DawRegion` (processes scanned at most once a
// second, the region recomputed every 100 ms, and 8 ms after a window moved, appeared, went or
// was restacked, or the DAW's process set changed). The
// host session engine holds the handle for the session; dropping it stops the thread and waits.

#include "kt_core/thread.hpp"
#include "kt_daw/region.hpp"

#include <atomic>
#include <memory>
#include <set>
#include <vector>

namespace kt_daw {

// One top-level window as the desktop's window list reports it.
struct RegionWindow {
    bool owner_elsewhere = false;     // owned by a window of another process
    std::uint32_t root_owner_pid = 0; // that owner's process, when owner_elsewhere
    ScreenRect rect;
    std::uint32_t pid = 0;
    bool click_through = false;
    // Its WM_CLASS, or its root owner's, names a DAW: a DAW window whatever its process.
    bool daw_class = false;
};

// DAW windows (their own process, or an owner's process, in the set, or a DAW's window class)
// show; click-through windows of others are left out; every other window hides what lies behind
// it.
std::vector<RegionEntry> classify_region_windows(const std::vector<RegionWindow>& front_to_back,
                                                 const std::set<std::uint32_t>& daw_pids);

class DawRegionThread {
public:
    DawRegionThread() = default;
    DawRegionThread(DawRegionThread&&) noexcept = default;
    DawRegionThread& operator=(DawRegionThread&&) noexcept = default;
    ~DawRegionThread();

    bool running() const { return thread_.joinable(); }

private:
    friend DawRegionThread start_daw_region_thread(std::shared_ptr<DawRegion> region);
    std::shared_ptr<std::atomic<bool>> stop_;
    kt_core::JoinHandle thread_;
};

// Without a thread (it could not be started) the handle is empty and the record keeps its lists.
DawRegionThread start_daw_region_thread(std::shared_ptr<DawRegion> region);

} // namespace kt_daw
