/*
 * Keeps the threads and sockets of a transport's streams together and ends them within a bounded
 * time. spawn and watch add to the set until stop has run; after that both refuse. m_ guards the
 * lists and the stopped flag, count_m_ the number of running bodies, and where both are held m_ is
 * taken first. stop waits for the bodies to end, then shuts the sockets down and waits again, and
 * finally detaches what still runs.
 */
#include "kt_core/log.hpp"
#include "kt_core/text.hpp"
#include "kt_transport/stream.hpp"
#include "socket_io.hpp"

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport::stream";

} // namespace

StreamThreads::~StreamThreads() {
    // Each running body holds a shared pointer to the set, so the last one can bring this
    // destructor onto its own thread, where a join would wait for itself.
    for (auto& e : threads_) {
        e.thread.detach();
    }
}

std::expected<void, std::string> StreamThreads::spawn(std::string name,
                                                      std::move_only_function<void()> body) {
    std::lock_guard lock(m_);
    if (stopped_) {
        return std::unexpected("transport closed");
    }
    // Counted out when the thread lets go of its body, even one that threw, or here when the
    // thread could not start.
    struct Done {
        std::shared_ptr<StreamThreads> set;
        std::shared_ptr<std::atomic<bool>> ended;
        Done(std::shared_ptr<StreamThreads> s, std::shared_ptr<std::atomic<bool>> e)
            : set(std::move(s)), ended(std::move(e)) {}
        Done(Done&&) noexcept = default;
        Done& operator=(Done&&) = delete;
        ~Done() {
            // A moved-from Done has an empty pointer and must not count, or one thread would lower
            // running_ several times.
            if (!set) {
                return;
            }
            std::lock_guard count_lock(set->count_m_);
            ended->store(true);
            --set->running_;
            set->ended_cv_.notify_all();
        }
    };
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard count_lock(count_m_);
        // Counted before the thread exists, as its body may end before kt_core::spawn returns.
        // ~Done takes count_m_ but not m_, because after a failed start it runs with m_ already
        // held here.
        ++running_;
    }
    auto thread = kt_core::spawn(
        std::move(name),
        [body = std::move(body), done = Done(shared_from_this(), ended)]() mutable { body(); });
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    threads_.push_back(Entry{std::move(*thread), std::move(ended)});
    return {};
}

bool StreamThreads::watch(const std::shared_ptr<Socket>& socket) {
    std::lock_guard lock(m_);
    if (stopped_) {
        return false;
    }
    // Drops sockets that are already closed, so the list does not grow with each reconnect.
    std::erase_if(sockets_, [](const auto& s) { return s.expired(); });
    sockets_.push_back(socket);
    return true;
}

std::vector<std::string> StreamThreads::stop(kt_core::Duration grace, kt_core::Duration limit) {
    std::vector<Entry> threads;
    std::vector<std::weak_ptr<Socket>> sockets;
    {
        std::lock_guard lock(m_);
        stopped_ = true;
        // Moved out under the lock and handled without it, so a late spawn or watch is refused at
        // once instead of waiting for the stop to finish.
        threads = std::move(threads_);
        threads_.clear();
        sockets = std::move(sockets_);
        sockets_.clear();
    }
    {
        std::unique_lock lock(count_m_);
        if (!ended_cv_.wait_for(lock, grace, [&] { return running_ == 0; })) {
            lock.unlock();
            // A blocked send or receive returns at once; the sockets stay open until their
            // owners let go, so no descriptor number is reused under us.
            for (const auto& weak : sockets) {
                if (auto socket = weak.lock()) {
                    shutdown_both(socket->get());
                }
            }
            lock.lock();
            ended_cv_.wait_for(lock, limit, [&] { return running_ == 0; });
        }
    }
    std::vector<std::string> left;
    for (auto& e : threads) {
        if (e.ended->load()) {
            // Only the thread's exit is left: its thread-local state is freed by then.
            (void)e.thread.join();
            continue;
        }
        KT_LOG_WARN(kTarget, "thread '{}' did not stop within {}; left running", e.thread.name(),
                    kt_core::duration_text(grace + limit));
        left.push_back(e.thread.name());
        e.thread.detach();
    }
    return left;
}

StreamThreadsOwner& StreamThreadsOwner::operator=(StreamThreadsOwner&& other) noexcept {
    if (this != &other) {
        // The old set is stopped before it is replaced, which can block until its threads end or
        // the limits run out.
        if (threads_) {
            (void)threads_->stop();
        }
        threads_ = std::move(other.threads_);
    }
    return *this;
}

StreamThreadsOwner::~StreamThreadsOwner() {
    if (threads_) {
        (void)threads_->stop();
    }
}

} // namespace kt_transport
