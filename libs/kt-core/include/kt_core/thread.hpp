#pragma once
// Named threads whose failures are seen: spawn() keeps the full name for log lines (the OS name
// is cut to 15 bytes), catches anything that escapes the body, reports it as a panic and hands
// the fault to whoever joins. Worker owns a thread and stops it in its destructor; ThreadPool runs
// blocking jobs for the shell.

#include "kt_core/channel.hpp"
#include "kt_core/os_error.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kt_core {

using SpawnError = OsError;

struct JoinError {
    enum class Kind : uint8_t { Panicked, TimedOut };
    Kind kind;
    std::string thread;
    std::string what; // what escaped the body (Panicked)
    std::string display() const;
};

struct ThreadOptions {
    std::size_t stack_size = 0; // 0: the system default
};

namespace detail {
struct ThreadState;
}

class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&& other) noexcept;
    JoinHandle& operator=(JoinHandle&& other) noexcept;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    // Joins a thread nobody joined or detached, so that no thread outlives the state it uses
    // by accident.
    ~JoinHandle();

    const std::string& name() const;
    bool joinable() const { return joinable_; }
    bool finished() const;

    // Panicked when the body threw.
    std::expected<void, JoinError> join();
    // TimedOut when the thread is still running after `limit`: it is then detached and keeps
    // running on its own (it must hold only shared state).
    std::expected<void, JoinError> join_for(Duration limit);
    void detach();

private:
    friend std::expected<JoinHandle, SpawnError> spawn(std::string, std::move_only_function<void()>,
                                                       ThreadOptions);
    // Holds the OS thread too, so that no OS type appears here.
    std::shared_ptr<detail::ThreadState> state_;
    bool joinable_ = false;
};

std::expected<JoinHandle, SpawnError> spawn(std::string name, std::move_only_function<void()> body,
                                            ThreadOptions options = {});

// The OS thread name for a logical one: at most 15 bytes, never ending inside a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// Owns a thread. Its destructor runs `stop` once (send a stop command, or let the lambda's
// captured sender go so the thread sees its channel disconnected), then joins, within
// `join_limit` when one is given: a thread still running then is left to end on its own, with a
// warning.
class Worker {
public:
    Worker() = default;
    Worker(JoinHandle thread, std::move_only_function<void()> stop,
           std::optional<Duration> join_limit = std::nullopt);
    Worker(Worker&& other) noexcept;
    Worker& operator=(Worker&& other) noexcept;
    ~Worker();

    std::expected<void, JoinError> stop_and_join();
    const std::string& name() const { return thread_.name(); }
    bool running() const { return thread_.joinable() && !thread_.finished(); }

private:
    JoinHandle thread_;
    std::move_only_function<void()> stop_;
    std::optional<Duration> join_limit_;
};

namespace detail {
struct PoolState;
}

// The shell's pool for blocking jobs: up to `max_threads` threads named "<name>-<n>", started on
// demand and ended after `keep_alive` without work. A job that throws is reported as a panic of
// its thread; the thread carries on. The destructor runs every queued job, then waits for the
// threads.
class ThreadPool {
public:
    ThreadPool(std::string name, std::size_t max_threads,
               Duration keep_alive = std::chrono::seconds(10));
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ~ThreadPool();

    // False when the pool is shutting down or has no thread and cannot start one.
    bool execute(std::move_only_function<void()> job);

    // Runs f() on the pool; its result arrives on the returned receiver, which reports
    // Disconnected when f threw or the job could not be queued.
    template <typename F>
    auto submit(F f) -> Receiver<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_void_v<R>, "submit needs a result; use execute");
        auto [tx, rx] = Channel<R>::bounded(1);
        execute([tx = std::move(tx), f = std::move(f)]() mutable { (void)tx.try_send(f()); });
        return std::move(rx);
    }

    std::size_t threads() const;

private:
    std::shared_ptr<detail::PoolState> state_;
};

} // namespace kt_core
