/*
 * Works out which parts of the screen show DAW windows and shares the result between threads.
 * Rectangles are half-open: left and top belong to them, right and bottom do not.
 * compute_visible_region walks the windows front to back, cuts each DAW window by what already
 * covers it, and keeps its lists free of overlaps so that areas can simply be added up. DawRegion
 * then holds the published rectangles, pids and mode under a shared lock, with a generation
 * counter that moves when they change.
 */
#include "kt_daw/region.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>

namespace kt_daw {

namespace {

// Compares all four edges, so different rectangles never tie and a given set has one sorted order.
// DawRegion::publish compares lists element by element and would take a mere reordering for a
// change.
bool by_position(const ScreenRect& a, const ScreenRect& b) {
    return std::tie(a.top, a.left, a.bottom, a.right) < std::tie(b.top, b.left, b.bottom, b.right);
}

bool contains(const ScreenRect& outer, const ScreenRect& r) {
    return outer.left <= r.left && outer.right >= r.right && outer.top <= r.top &&
           outer.bottom >= r.bottom;
}

// The rectangle that a and b form together when they share a whole edge.
std::optional<ScreenRect> merged(const ScreenRect& a, const ScreenRect& b) {
    // Equal edges mean touching without a gap, as right is exclusive: left 0 to right 10 and left
    // 10 to right 20, with the same top and bottom, become 0 to 20.
    if (a.top == b.top && a.bottom == b.bottom && (a.right == b.left || b.right == a.left)) {
        return ScreenRect{std::min(a.left, b.left), a.top, std::max(a.right, b.right), a.bottom};
    }
    if (a.left == b.left && a.right == b.right && (a.bottom == b.top || b.bottom == a.top)) {
        return ScreenRect{a.left, std::min(a.top, b.top), a.right, std::max(a.bottom, b.bottom)};
    }
    return std::nullopt;
}

} // namespace

std::int64_t ScreenRect::area() const {
    // Widened before subtracting, so far-apart coordinates don't overflow. An inverted rectangle
    // counts as zero instead of giving a negative side.
    const std::int64_t w = std::max<std::int64_t>(0, std::int64_t{right} - left);
    const std::int64_t h = std::max<std::int64_t>(0, std::int64_t{bottom} - top);
    return w * h;
}

// Rectangles that don't meet give an inverted result, such as left 20 and right 10 for spans 0 to
// 10 and 20 to 30, so callers test empty() before using it.
ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
}

namespace {

// a minus b, appended to `out` in the band order of subtract_rect. The region thread runs this
// for every pair of piece and covering window; appending into reused storage keeps that pass
// free of allocations.
void append_difference(const ScreenRect& a, const ScreenRect& b, std::vector<ScreenRect>& out) {
    if (a.empty()) {
        return;
    }
    const ScreenRect i = intersect(a, b);
    if (i.empty()) {
        out.push_back(a);
        return;
    }
    // Above and below take the full width of `a`, left and right just the height of the overlap,
    // so no corner is counted twice. Cutting a 6 by 6 hole out of the middle of a 10 by 10 square
    // leaves areas 20, 20, 12 and 12, together 64.
    const ScreenRect bands[] = {
        {a.left, a.top, a.right, i.top},       // above
        {a.left, i.bottom, a.right, a.bottom}, // below
        {a.left, i.top, i.left, i.bottom},     // left
        {i.right, i.top, a.right, i.bottom},   // right
    };
    for (const ScreenRect& band : bands) {
        if (!band.empty()) {
            out.push_back(band);
        }
    }
}

// subtract_from_all in place; `scratch` is storage the caller keeps between calls.
void subtract_in_place(std::vector<ScreenRect>& pieces, const ScreenRect& b,
                       std::vector<ScreenRect>& scratch) {
    if (b.empty()) {
        return;
    }
    scratch.clear();
    for (const ScreenRect& p : pieces) {
        append_difference(p, b, scratch);
    }
    // Swapping hands the result to `pieces` and its old storage to `scratch`, so the two must be
    // different vectors and `scratch` holds nothing useful afterwards.
    pieces.swap(scratch);
}

// Appends just the parts of `r` that no rectangle in `list` covers. If `list` had no overlaps
// before, it has none after, which the area sum in compute_visible_region depends on.
void add_disjoint(std::vector<ScreenRect>& list, const ScreenRect& r,
                  std::vector<ScreenRect>& pieces, std::vector<ScreenRect>& scratch) {
    if (r.empty()) {
        return;
    }
    for (const ScreenRect& m : list) {
        if (contains(m, r)) {
            return;
        }
    }
    pieces.assign(1, r);
    for (const ScreenRect& m : list) {
        subtract_in_place(pieces, m, scratch);
        if (pieces.empty()) {
            return;
        }
    }
    list.insert(list.end(), pieces.begin(), pieces.end());
}

} // namespace

std::vector<ScreenRect> subtract_rect(const ScreenRect& a, const ScreenRect& b) {
    std::vector<ScreenRect> out;
    append_difference(a, b, out);
    return out;
}

std::vector<ScreenRect> subtract_from_all(const std::vector<ScreenRect>& pieces,
                                          const ScreenRect& b) {
    if (b.empty()) {
        return pieces;
    }
    std::vector<ScreenRect> out;
    for (const ScreenRect& p : pieces) {
        append_difference(p, b, out);
    }
    return out;
}

void add_disjoint(std::vector<ScreenRect>& list, const ScreenRect& r) {
    std::vector<ScreenRect> pieces;
    std::vector<ScreenRect> scratch;
    add_disjoint(list, r, pieces, scratch);
}

void coalesce_rects(std::vector<ScreenRect>& list) {
    bool again = true;
    while (again) {
        again = false;
        // After a merge the search starts over, because the grown rectangle may now fit one that
        // was passed earlier. Each merge shortens the list by one, so the loop ends. Filling the
        // gap from the back upsets the order, hence the sort at the end.
        for (std::size_t i = 0; i < list.size() && !again; ++i) {
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                if (auto m = merged(list[i], list[j])) {
                    list[i] = *m;
                    list[j] = list.back();
                    list.pop_back();
                    again = true;
                    break;
                }
            }
        }
    }
    if (list.size() >= 2) {
        std::sort(list.begin(), list.end(), by_position);
    }
}

std::vector<ScreenRect> clip_rects(const std::vector<ScreenRect>& list, const ScreenRect& bounds) {
    std::vector<ScreenRect> out;
    for (const ScreenRect& r : list) {
        const ScreenRect c = intersect(r, bounds);
        if (!c.empty()) {
            out.push_back(c);
        }
    }
    return out;
}

// Entries must come front to back, as `covered` stands for everything in front of the current one.
// On a 100 by 100 screen with another window over the left half and a full-screen DAW behind it,
// the DAW keeps left 50 to right 100; the covered area then reaches 10000 and the walk stops.
std::vector<ScreenRect> compute_visible_region(const std::vector<RegionEntry>& front_to_back,
                                               const ScreenRect& bounds) {
    const std::int64_t screen = bounds.area();
    std::vector<ScreenRect> visible;
    std::vector<ScreenRect> covered;
    std::vector<ScreenRect> pieces;
    std::vector<ScreenRect> work;
    std::vector<ScreenRect> scratch;
    for (const RegionEntry& e : front_to_back) {
        const ScreenRect clipped = intersect(e.rect, bounds);
        if (clipped.empty()) {
            continue;
        }
        if (e.is_daw) {
            pieces.assign(1, clipped);
            for (const ScreenRect& c : covered) {
                subtract_in_place(pieces, c, scratch);
            }
            for (const ScreenRect& p : pieces) {
                add_disjoint(visible, p, work, scratch);
            }
        }
        // Added after the DAW's pieces are cut, or the window would hide itself. Windows of other
        // programs are added too, since they cover what lies behind them.
        add_disjoint(covered, clipped, work, scratch);
        std::int64_t sum = 0;
        for (const ScreenRect& c : covered) {
            sum += c.area();
        }
        // Nothing further back can show once the whole screen is covered.
        if (sum >= screen) {
            break;
        }
    }
    coalesce_rects(visible);
    if (visible.size() > kMaxRegionRects) {
        // Over the limit, the largest rectangles are kept and the smaller ones dropped, so the
        // region then understates what is visible. Sorting by area breaks the positional order,
        // which is restored afterwards.
        std::stable_sort(
            visible.begin(), visible.end(),
            [](const ScreenRect& a, const ScreenRect& b) { return a.area() > b.area(); });
        visible.resize(kMaxRegionRects);
        std::sort(visible.begin(), visible.end(), by_position);
    }
    return visible;
}

void DawRegion::publish(std::vector<ScreenRect> rects, std::vector<std::uint32_t> pids) {
    std::unique_lock guard(lock_);
    // Compared before the moves below overwrite the old values. Publishing equal content leaves
    // the generation as it was.
    const bool same = rects == rects_ && pids == pids_;
    rects_ = std::move(rects);
    pids_ = std::move(pids);
    if (!same) {
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
}

void DawRegion::set_daw_only(bool daw_only) {
    std::unique_lock guard(lock_);
    if (daw_only != daw_only_) {
        daw_only_ = daw_only;
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Copies all three under one lock, so a snapshot doesn't mix the rectangles of one publish with
// the pids of another.
DawRegion::Snapshot DawRegion::read() const {
    std::shared_lock guard(lock_);
    return {rects_, pids_, daw_only_};
}

bool DawRegion::daw_only() const {
    std::shared_lock guard(lock_);
    return daw_only_;
}

bool contains_point(const std::vector<ScreenRect>& rects, std::int32_t x, std::int32_t y) {
    return std::any_of(rects.begin(), rects.end(), [&](const ScreenRect& r) {
        // With exclusive right and bottom edges, a point on the border between two adjoining
        // rectangles belongs to one of them only.
        return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
    });
}

} // namespace kt_daw
