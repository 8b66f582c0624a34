#pragma once
// Hands formatted lines to one writer thread through a bounded queue, so that no logging thread
// (audio, transport and MIDI threads among them) ever waits on the disk. The lock is held only
// to append a line or to take the whole queue, never across file output; a full queue drops the
// new line and counts it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune_lib::logging {

// Where the writer thread puts lines; only that thread calls it.
class LineWriter {
public:
    virtual ~LineWriter() = default;
    virtual void write_line(std::chrono::system_clock::time_point time, std::string_view line) = 0;
    // After each batch of lines.
    virtual void flush() {}
};

class NonBlockingWriter {
public:
    static constexpr size_t kQueueLines = 128'000;

    explicit NonBlockingWriter(std::unique_ptr<LineWriter> out, size_t capacity = kQueueLines);
    ~NonBlockingWriter();
    NonBlockingWriter(const NonBlockingWriter&) = delete;
    NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

    // False when the writer thread could not be started; every line is then dropped.
    bool running() const { return started_; }

    // Never waits for the writer. False when the line was dropped (queue full or writer
    // stopped).
    bool push(std::chrono::system_clock::time_point time, std::string line);

    // Waits until every line pushed before the call is written, at most `limit`. For a process
    // about to abort, where the writer thread cannot be joined safely.
    void flush(std::chrono::milliseconds limit);

    // Writes what is queued, then stops and joins the writer thread. Later lines are dropped.
    void shutdown();

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::chrono::system_clock::time_point time;
        std::string line;
    };

    void run();

    std::unique_ptr<LineWriter> out_;
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::vector<Entry> queue_;
    uint64_t pushed_count_ = 0;
    uint64_t written_count_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    std::atomic<uint64_t> dropped_{0};
    bool started_ = false;
    std::once_flag join_once_;
    std::thread thread_;
    std::atomic<std::thread::id> writer_id_{}; // apart from thread_, which join() changes
};

} // namespace kestrune_lib::logging
