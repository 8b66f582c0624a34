#pragma once
// Runs a per-row job over a picture in a few bands at once: a 1080p colour conversion on one core
// takes a quarter of a 60 fps frame interval, and the encode thread does nothing else meanwhile.
// The helpers are started once, with the encoder, and wait between pictures. The calling thread
// takes bands too and returns when every band is done, so the encode step keeps its order
// (conversion, then submit). Bands are taken one at a time by whoever is free: on a busy machine
// a helper that wakes late finds them gone and the caller has done them itself, instead of
// waiting for it. Owned and called by one encode thread; run() does not allocate.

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

    // Threads that take bands: the helpers that started, plus the caller.
    int threads() const { return static_cast<int>(threads_.size()) + 1; }
    // Bands a run splits into: two for each thread, so a thread that is slower than the others
    // (preempted, or on a slower core) leaves the second half of its share to them.
    int bands() const { return 2 * threads(); }

private:
    using Thunk = void (*)(void*, int, int);
    void run_erased(int rows, int align, void* job, Thunk thunk);
    void helper_main();
    // Takes and runs bands of run `generation` until none is left (or a newer run began).
    void take_bands(std::unique_lock<std::mutex>& lock, uint64_t generation);

    std::mutex m_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    uint64_t generation_ = 0;
    int next_band_ = 0; // the first band nobody has taken
    int done_bands_ = 0;
    bool stopping_ = false;
    int rows_ = 0;
    int align_ = 1;
    void* job_ = nullptr;
    Thunk thunk_ = nullptr;
    std::vector<kt_core::JoinHandle> threads_;
};

} // namespace kt_video
