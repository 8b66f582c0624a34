#include "row_slices.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <kt_core/log.hpp>

namespace kt_video {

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
        const int index = static_cast<int>(threads_.size()) + 1;
        auto thread = kt_core::spawn(fmt::format("kt-video-rows-{}", index),
                                     [this, index] { helper_main(index); });
        if (!thread) {
            KT_LOG_WARN("kt_video::encoder", "colour conversion helper: {}; {} band(s)",
                        thread.error().display(), index);
            break;
        }
        threads_.push_back(std::move(*thread));
    }
    std::lock_guard lock(m_);
    bands_ = static_cast<int>(threads_.size()) + 1;
}

RowSlices::~RowSlices() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (auto& thread : threads_) {
        (void)thread.join();
    }
}

void RowSlices::helper_main(int index) {
    uint64_t seen = 0;
    while (true) {
        int rows = 0;
        int align = 1;
        int bands = 1;
        void* job = nullptr;
        Thunk thunk = nullptr;
        {
            std::unique_lock lock(m_);
            work_cv_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
            rows = rows_;
            align = align_;
            bands = bands_;
            job = job_;
            thunk = thunk_;
        }
        const RowBand band = row_band(rows, align, bands, index);
        if (band.end > band.begin) {
            thunk(job, band.begin, band.end);
        }
        bool last = false;
        {
            std::lock_guard lock(m_);
            last = --pending_ == 0;
        }
        if (last) {
            done_cv_.notify_one();
        }
    }
}

void RowSlices::run_erased(int rows, int align, void* job, Thunk thunk) {
    if (threads_.empty()) {
        if (rows > 0) {
            thunk(job, 0, rows);
        }
        return;
    }
    {
        std::lock_guard lock(m_);
        rows_ = rows;
        align_ = align;
        job_ = job;
        thunk_ = thunk;
        pending_ = static_cast<int>(threads_.size());
        ++generation_;
    }
    work_cv_.notify_all();
    const RowBand band = row_band(rows, align, bands_, 0);
    if (band.end > band.begin) {
        thunk(job, band.begin, band.end);
    }
    std::unique_lock lock(m_);
    done_cv_.wait(lock, [&] { return pending_ == 0; });
}

} // namespace kt_video
