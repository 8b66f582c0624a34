/*
 * Runs callables on named pthreads, turns escaping exceptions into panic reports, and builds a
 * join handle, a stoppable worker and a thread pool on top of that. A shared ThreadState carries
 * the name, the done flag and the panic text from the thread to its handle, so it outlives
 * whichever side finishes first. Pool threads are detached; the pool tracks them through a live
 * count in its own shared state instead of joining them.
 */
#include "kt_core/thread.hpp"

#include "kt_core/log.hpp"
#include "kt_core/os_thread_name.hpp"
#include "kt_core/panic.hpp"
#include "kt_core/text.hpp"

#include <exception>
#include <pthread.h>
#include <system_error>

namespace kt_core {

namespace detail {

// Shared by the running thread and its JoinHandle. The mutex guards done and panic; name is set
// before the thread is created and not changed afterwards, so it is read without the lock.
struct ThreadState {
    pthread_t thread{};
    std::string name;
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<std::string> panic;
};

} // namespace detail

namespace {

constexpr std::string_view kTarget = "kt_core::thread";

struct Start {
    std::shared_ptr<detail::ThreadState> state;
    std::move_only_function<void()> body;
};

// An exception must not leave a thread's entry function, since that would terminate the process.
// The text returned is the panic message; nullopt means a normal return.
std::optional<std::string> run_caught(std::move_only_function<void()>& body) {
    try {
        body();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown exception");
    }
}

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // Taken out of start so that the state survives the reset below.
    auto state = std::move(start->state);
    set_current_thread_name(state->name);
    pthread_setname_np(pthread_self(), os_thread_name(state->name).c_str());
    std::optional<std::string> panic = run_caught(start->body);
    start.reset(); // the body's captures go before the joiner hears the thread is done
    if (panic) {
        report_panic(*panic);
    }
    // The panic text is stored before done is set, both under the lock, so a joiner that sees done
    // also sees the text.
    std::lock_guard lock(state->m);
    state->panic = std::move(panic);
    state->done = true;
    state->done_cv.notify_all();
    return nullptr;
}

} // namespace

std::string JoinError::display() const {
    if (kind == Kind::TimedOut) {
        return fmt::format("thread '{}' did not stop in time", thread);
    }
    return fmt::format("thread '{}' panicked: {}", thread, what);
}

// Linux limits a thread name to 16 bytes including the terminator, and a longer one would be
// refused. For 14 ASCII letters followed by a two-byte character, byte 15 is a continuation byte,
// so the cut moves back to 14.
std::string os_thread_name(std::string_view name) {
    constexpr std::size_t kMax = 15;
    if (name.size() <= kMax) {
        return std::string(name);
    }
    std::size_t cut = kMax;
    // Back up over continuation bytes so a multi-byte character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(name.substr(0, cut));
}

void set_os_thread_name(std::string_view name) {
    (void)pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

std::expected<JoinHandle, SpawnError> spawn(std::string name, std::move_only_function<void()> body,
                                            ThreadOptions options) {
    auto state = std::make_shared<detail::ThreadState>();
    state->name = std::move(name);
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) {
        return std::unexpected(SpawnError{err});
    }
    if (options.stack_size != 0) {
        if (int err = pthread_attr_setstacksize(&attr, options.stack_size); err != 0) {
            pthread_attr_destroy(&attr);
            return std::unexpected(SpawnError{err});
        }
    }
    auto start = std::make_unique<Start>(Start{state, std::move(body)});
    JoinHandle handle;
    // On failure start still owns the body and frees it. On success the new thread takes ownership
    // of the same pointer, which is why it is released below and not read again.
    const int err = pthread_create(&state->thread, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (err != 0) {
        return std::unexpected(SpawnError{err});
    }
    start.release(); // owned by the thread now
    handle.state_ = std::move(state);
    handle.joinable_ = true;
    return handle;
}

JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : state_(std::move(other.state_)), joinable_(std::exchange(other.joinable_, false)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
        // Overwriting a handle to a running thread would lose it, so the old thread is joined
        // first, and the assignment can block.
        if (joinable_) {
            (void)join();
        }
        state_ = std::move(other.state_);
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

JoinHandle::~JoinHandle() {
    if (joinable_) {
        (void)join();
    }
}

const std::string& JoinHandle::name() const {
    static const std::string kNone;
    return state_ ? state_->name : kNone;
}

// An empty handle counts as finished. True means the body has returned and its captures are gone;
// the thread itself may still be exiting.
bool JoinHandle::finished() const {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->m);
    return state_->done;
}

// Once the handle has been joined or detached this returns success at once, so a panic is reported
// by the first join only.
std::expected<void, JoinError> JoinHandle::join() {
    if (!joinable_) {
        return {};
    }
    pthread_join(state_->thread, nullptr);
    joinable_ = false;
    std::lock_guard lock(state_->m);
    if (state_->panic) {
        return std::unexpected(JoinError{JoinError::Kind::Panicked, state_->name, *state_->panic});
    }
    return {};
}

// On timeout the thread is detached and keeps running, and later joins on this handle succeed
// immediately. If done is set in time, join() only waits for the thread's last steps.
std::expected<void, JoinError> JoinHandle::join_for(Duration limit) {
    if (!joinable_) {
        return {};
    }
    {
        std::unique_lock lock(state_->m);
        if (!state_->done_cv.wait_for(lock, limit, [&] { return state_->done; })) {
            lock.unlock();
            detach();
            return std::unexpected(JoinError{JoinError::Kind::TimedOut, state_->name, {}});
        }
    }
    return join();
}

void JoinHandle::detach() {
    if (joinable_) {
        pthread_detach(state_->thread);
        joinable_ = false;
    }
}

Worker::Worker(JoinHandle thread, std::move_only_function<void()> stop,
               std::optional<Duration> join_limit)
    : thread_(std::move(thread)), stop_(std::move(stop)), join_limit_(join_limit) {}

// A moved-from function is only "valid but unspecified": empty it explicitly, so that the
// moved-from worker's destructor cannot run the stop a second time.
Worker::Worker(Worker&& other) noexcept
    : thread_(std::move(other.thread_)), stop_(std::exchange(other.stop_, nullptr)),
      join_limit_(other.join_limit_) {}

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        (void)stop_and_join();
        thread_ = std::move(other.thread_);
        stop_ = std::exchange(other.stop_, nullptr);
        join_limit_ = other.join_limit_;
    }
    return *this;
}

Worker::~Worker() {
    (void)stop_and_join();
}

// Safe to repeat: the stop function is emptied before it is called and the handle stops being
// joinable, so a second call does nothing and returns success. The stop must come first, because
// the join waits for the body to return.
std::expected<void, JoinError> Worker::stop_and_join() {
    if (stop_) {
        // Destroying the function too lets go of whatever it captured (a sender, typically).
        auto stop = std::exchange(stop_, nullptr);
        stop();
    }
    if (!thread_.joinable()) {
        return {};
    }
    if (!join_limit_) {
        return thread_.join();
    }
    auto joined = thread_.join_for(*join_limit_);
    if (!joined && joined.error().kind == JoinError::Kind::TimedOut) {
        KT_LOG_WARN(kTarget, "thread '{}' did not stop within {}; left running",
                    joined.error().thread, duration_text(*join_limit_));
    }
    return joined;
}

namespace detail {

// Everything that changes after construction is guarded by m. live counts threads that have not
// left pool_thread, idle those inside the timed wait, and started only supplies name suffixes.
// Each thread holds a shared reference, so the state outlasts the pool object while the last
// thread unlocks.
struct PoolState {
    std::string name;
    std::size_t max_threads;
    Duration keep_alive;
    mutable std::mutex m;
    std::condition_variable work_cv;
    std::condition_variable gone_cv;
    std::deque<std::move_only_function<void()>> jobs;
    std::size_t live = 0;
    std::size_t idle = 0;
    std::size_t started = 0;
    bool closing = false;
};

} // namespace detail

namespace {

void pool_thread(const std::shared_ptr<detail::PoolState>& pool) {
    std::unique_lock lock(pool->m);
    for (;;) {
        // closing is looked at only when the queue is empty, so jobs queued before destruction
        // still run.
        while (pool->jobs.empty()) {
            if (pool->closing) {
                --pool->live;
                pool->gone_cv.notify_all();
                return;
            }
            ++pool->idle;
            const bool woke = pool->work_cv.wait_for(
                lock, pool->keep_alive, [&] { return !pool->jobs.empty() || pool->closing; });
            --pool->idle;
            // The wait returns the predicate's value, so false means keep_alive passed with no job
            // and no shutdown; the thread then retires.
            if (!woke) {
                --pool->live;
                pool->gone_cv.notify_all();
                return;
            }
        }
        auto job = std::move(pool->jobs.front());
        pool->jobs.pop_front();
        lock.unlock();
        if (auto panic = run_caught(job)) {
            report_panic(*panic);
        }
        job = nullptr; // its captures may use the pool: not under the lock
        lock.lock();
    }
}

} // namespace

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, Duration keep_alive)
    : state_(std::make_shared<detail::PoolState>()) {
    state_->name = std::move(name);
    state_->max_threads = std::max<std::size_t>(max_threads, 1);
    state_->keep_alive = keep_alive;
}

// Blocks until the queue is drained and every thread has left. It must not run inside one of the
// pool's own jobs, as that thread's count could never drop.
ThreadPool::~ThreadPool() {
    std::unique_lock lock(state_->m);
    state_->closing = true;
    state_->work_cv.notify_all();
    state_->gone_cv.wait(lock, [&] { return state_->live == 0; });
}

bool ThreadPool::execute(std::move_only_function<void()> job) {
    std::unique_lock lock(state_->m);
    if (state_->closing) {
        return false;
    }
    state_->jobs.push_back(std::move(job));
    // A thread that was notified but has not woken yet still counts as idle: compare the idle
    // threads with the queued jobs, not with zero, or two jobs queued in a row could share one
    // thread (and deadlock when the first waits for the second).
    if (state_->jobs.size() <= state_->idle || state_->live >= state_->max_threads) {
        state_->work_cv.notify_one();
        return true;
    }
    const std::string name = fmt::format("{}-{}", state_->name, ++state_->started);
    // The new thread first blocks on the pool's mutex, held here, so live is raised before that
    // thread can lower it.
    auto thread = spawn(name, [pool = state_] { pool_thread(pool); });
    if (thread) {
        ++state_->live;
        thread->detach(); // the destructor waits for `live` to drop instead
        return true;
    }
    KT_LOG_WARN(kTarget, "pool '{}' could not start a thread: {}", state_->name,
                thread.error().display());
    if (state_->live > 0) {
        return true; // a busy thread will get to it
    }
    // No thread exists to run the job, so it is taken back. It is destroyed after unlocking
    // because its captures may use the pool.
    auto dropped = std::move(state_->jobs.back());
    state_->jobs.pop_back();
    lock.unlock();
    return false;
}

std::size_t ThreadPool::threads() const {
    std::lock_guard lock(state_->m);
    return state_->live;
}

} // namespace kt_core
