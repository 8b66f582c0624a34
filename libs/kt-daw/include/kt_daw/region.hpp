#pragma once
// The DAW's visible region: the geometry that turns the desktop's windows (front to back) into
// the rectangles where the DAW can be seen, and the shared record through which the region thread
// hands them to the video capture's mask and the host session engine. The geometry functions are
// pure and allocate; `DawRegion` may be read from any thread.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

namespace kt_daw {

// Virtual-screen pixels; right and bottom exclusive.
struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    bool empty() const { return left >= right || top >= bottom; }
    std::int64_t area() const;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct RegionEntry {
    ScreenRect rect;
    bool is_daw = false;
};

inline constexpr std::size_t kMaxRegionRects = 64;

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b);
// Up to four bands covering exactly a outside b: above, below, left, right.
std::vector<ScreenRect> subtract_rect(const ScreenRect& a, const ScreenRect& b);
std::vector<ScreenRect> subtract_from_all(const std::vector<ScreenRect>& pieces,
                                          const ScreenRect& b);
// Appends the parts of r that no member of the (disjoint) list covers yet.
void add_disjoint(std::vector<ScreenRect>& list, const ScreenRect& r);
// Merges rectangles that share a whole edge, then sorts by top, left, bottom, right.
void coalesce_rects(std::vector<ScreenRect>& list);
// The non-empty intersections with `bounds`, in the list's order.
std::vector<ScreenRect> clip_rects(const std::vector<ScreenRect>& list, const ScreenRect& bounds);
// At most 64 disjoint rectangles, sorted by position.
std::vector<ScreenRect> compute_visible_region(const std::vector<RegionEntry>& front_to_back,
                                               const ScreenRect& bounds);

// Shared (by shared_ptr) between the host session engine, the region thread and the capture
// pipelines. The region thread alone publishes rectangles and pids; the host session engine alone
// sets daw_only.
class DawRegion {
public:
    struct Snapshot {
        std::vector<ScreenRect> rects;
        std::vector<std::uint32_t> pids;
        bool daw_only = false;
    };

    explicit DawRegion(bool daw_only) : daw_only_(daw_only) {}

    // Moves the generation only when the rectangles or the pids differ from the last ones.
    void publish(std::vector<ScreenRect> rects, std::vector<std::uint32_t> pids);
    void set_daw_only(bool daw_only);
    Snapshot read() const;
    bool daw_only() const;
    // 1 at creation; readers compare it without the lock to skip unchanged regions.
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex lock_;
    std::vector<ScreenRect> rects_;
    std::vector<std::uint32_t> pids_;
    bool daw_only_;
    std::atomic<std::uint64_t> generation_{1};
};

// Whether (x, y) lies in one of the rectangles.
bool contains_point(const std::vector<ScreenRect>& rects, std::int32_t x, std::int32_t y);

// A reader's own copy of a region, taken again under the region's lock only when its generation
// has moved: a reader on a hot path neither locks nor allocates while the DAW stands still.
class RegionCopy {
public:
    const DawRegion::Snapshot& refresh(const DawRegion& region) {
        const std::uint64_t generation = region.generation();
        if (generation != generation_) {
            copy_ = region.read();
            generation_ = generation;
        }
        return copy_;
    }

private:
    DawRegion::Snapshot copy_;
    std::uint64_t generation_ = 0; // generations start at 1
};

} // namespace kt_daw
