#pragma once
// Runs a per-row job over a picture in a few bands at once: a 1080p colour conversion on one core
// takes a quarter of a 60 fps frame interval, and the encode thread does nothing else meanwhile.
// The helpers are started once, with the encoder, and wait between pictures; the calling thread
// works on the first band itself and returns when every band is done, so the encode step keeps
// its order (conversion, then submit). Owned and called by one encode thread; run() does not
// allocate.

#include <condition_variable>
#include <cstdint>
#include <kt_core/thread.hpp>
#include <mutex>
#include <vector>

namespace kt_video {

// Bands of `rows` rows for `bands` workers: band boundaries fall on multiples of `align` (the
// chroma subsampling), the last band ends at `rows`, and no band is empty unless there are more
// bands than aligned groups of rows.
struct RowBand {
    int begin = 0;
    int end = 0;
};
RowBand row_band(int rows, int align, int bands, int index);

class RowSlices {
public:
    // `helpers` threads besides the caller; a helper that cannot be started is done without.
    explicit RowSlices(unsigned helpers);
    ~RowSlices();
    RowSlices(const RowSlices&) = delete;
    RowSlices& operator=(const RowSlices&) = delete;

    // Calls job(begin, end) for every band of [0, rows) and returns when all have run.
    template <typename Job>
    void run(int rows, int align, Job& job) {
        run_erased(rows, align, &job, [](void* j, int b, int e) { (*static_cast<Job*>(j))(b, e); });
    }

    // Bands a run splits into (helpers that started, plus the caller).
    int bands() const { return bands_; }

private:
    using Thunk = void (*)(void*, int, int);
    void run_erased(int rows, int align, void* job, Thunk thunk);
    void helper_main(int index);

    std::mutex m_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    uint64_t generation_ = 0;
    int pending_ = 0;
    int bands_ = 1;
    bool stopping_ = false;
    int rows_ = 0;
    int align_ = 1;
    void* job_ = nullptr;
    Thunk thunk_ = nullptr;
    std::vector<kt_core::JoinHandle> threads_;
};

} // namespace kt_video
