/*
 * Splits a picture's rows into bands and runs a job over them on helper threads and the caller.
 * run_erased publishes the job under the mutex with a new generation number, which wakes the
 * helpers; all threads then draw band indexes from one counter, and the caller waits until the
 * count of finished bands is complete.
 */
#include "row_slices.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <kt_core/log.hpp>

namespace kt_video {

// Ten rows with align 2 and 4 bands make 5 groups, giving bands 0-4, 4-6, 6-8 and 8-10.
RowBand row_band(int rows, int align, int bands, int index) {
    const int unit = std::max(align, 1);
    const int groups = (std::max(rows, 0) + unit - 1) / unit;
    const int n = std::max(bands, 1);
    // Whole groups shared out as evenly as they go; the first bands take the remainder.
    const auto group_start = [&](int i) { return i * (groups / n) + std::min(i, groups % n); };
    return RowBand{std::min(group_start(index) * unit, rows),
                   std::min(group_start(index + 1) * unit, rows)};
}

RowSlices::RowSlices(unsigned helpers) {
    threads_.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
        auto thread =
            kt_core::spawn(fmt::format("kt-video-rows-{}", i + 1), [this] { helper_main(); });
        if (!thread) {
            KT_LOG_WARN("kt_video::encoder", "colour conversion helper: {}; {} thread(s)",
                        thread.error().display(), threads_.size() + 1);
            break;
        }
        threads_.push_back(std::move(*thread));
    }
}

RowSlices::~RowSlices() {
    {
        // Set under the mutex, so a helper about to wait cannot miss it.
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& thread : threads_) {
        (void)thread.join();
    }
}

// The lock is held on entry and on return and released only around the job. Job fields are copied
// first, while it is still held.
void RowSlices::take_bands(std::unique_lock<std::mutex>& lock, uint64_t generation) {
    const int total = bands();
    while (generation_ == generation && next_band_ < total) {
        const int index = next_band_++;
        const int rows = rows_;
        const int align = align_;
        void* job = job_;
        Thunk thunk = thunk_;
        lock.unlock();
        const RowBand band = row_band(rows, align, total, index);
        if (band.end > band.begin) {
            thunk(job, band.begin, band.end);
        }
        lock.lock();
        if (++done_bands_ == total) {
            done_cv_.notify_one();
        }
    }
}

void RowSlices::helper_main() {
    uint64_t seen = 0;
    std::unique_lock lock(m_);
    while (true) {
        work_cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) {
            return;
        }
        // A helper that slept through several runs joins only the latest.
        seen = generation_;
        take_bands(lock, seen);
    }
}

void RowSlices::run_erased(int rows, int align, void* job, Thunk thunk) {
    // Without helpers the job gets all rows in one call.
    if (threads_.empty()) {
        if (rows > 0) {
            thunk(job, 0, rows);
        }
        return;
    }
    std::unique_lock lock(m_);
    rows_ = rows;
    align_ = align;
    job_ = job;
    thunk_ = thunk;
    next_band_ = 0;
    done_bands_ = 0;
    const uint64_t generation = ++generation_;
    work_cv_.notify_all();
    take_bands(lock, generation);
    // Bands a helper took are still running on it: the job must outlive them.
    done_cv_.wait(lock, [&] { return done_bands_ == bands(); });
}

} // namespace kt_video
