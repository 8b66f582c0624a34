/*
 * Passes log lines from many threads to one writer thread, which swaps out the whole queue under
 * the mutex and writes it with the lock released. push wakes that thread through wake_; the thread
 * reports progress through written_, on which flush waits. shutdown sets stopping_, which the
 * thread obeys once the queue is empty.
 */
#include "non_blocking.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

#include "kt_core/panic.hpp"

#include <new>
#include <system_error>
#include <utility>

namespace kestrune_lib::logging {

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineWriter> out, size_t capacity)
    : out_(std::move(out)), capacity_(capacity) {
    try {
        thread_ = std::thread([this] { run(); });
        started_ = true;
    } catch (const std::system_error&) {
        // With no thread to empty the queue, stopping_ makes push drop every line and finished_
        // lets flush return without waiting out its limit.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        finished_ = true;
    }
}

NonBlockingWriter::~NonBlockingWriter() {
    shutdown();
}

bool NonBlockingWriter::push(std::chrono::system_clock::time_point time, std::string line) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        was_empty = queue_.empty();
        try {
            queue_.push_back(Entry{time, std::move(line)});
        } catch (const std::bad_alloc&) {
            // Logging never throws into its caller, which may be a noexcept callback.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        ++pushed_count_;
    }
    // The writer only sleeps on an empty queue, so only the first line of a batch wakes it.
    if (was_empty) {
        wake_.notify_one();
    }
    return true;
}

void NonBlockingWriter::flush(std::chrono::milliseconds limit) {
    if (std::this_thread::get_id() == writer_id_.load()) {
        return; // the writer failing itself: nobody else would write the queue
    }
    std::unique_lock lock(mutex_);
    // An empty queue_ would prove nothing, as run takes the lines before writing them. With 10
    // pushed and 7 written, this waits for 10; lines pushed meanwhile do not extend the wait.
    const uint64_t target = pushed_count_;
    written_.wait_for(lock, limit, [&] { return written_count_ >= target || finished_; });
}

void NonBlockingWriter::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // Repeated calls are fine: a concurrent caller waits here until the first join is done. The id
    // check keeps the writer thread from joining itself.
    std::call_once(join_once_, [this] {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        }
    });
}

void NonBlockingWriter::run() {
    writer_id_.store(std::this_thread::get_id());
    kt_core::set_current_thread_name("kt-log-writer");
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), "kt-log-writer");
#endif
    std::vector<Entry> batch;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) {
            break;
        }
        // push gets the cleared vector back, so both buffers keep their capacity.
        batch.swap(queue_);
        lock.unlock();
        for (const Entry& entry : batch) {
            out_->write_line(entry.time, entry.line);
        }
        out_->flush();
        const size_t count = batch.size();
        batch.clear();
        lock.lock();
        written_count_ += count;
        written_.notify_all();
    }
    finished_ = true;
    written_.notify_all();
}

} // namespace kestrune_lib::logging
