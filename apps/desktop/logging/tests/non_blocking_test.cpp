/*
 * Checks the queue that stands between logging threads and a slow file, using two fake writers in
 * place of the real one. StalledWriter holds the writer thread inside its first write, which lets
 * the test fill the queue to an exact count; CollectingWriter gathers lines so that order and
 * completeness can be compared. Both hand their lines back through storage the test keeps, because
 * the NonBlockingWriter takes ownership of the writer itself. The tests read that storage after
 * shutdown or after the writer's scope has ended.
 */
#include "src/non_blocking.hpp"
#include "support.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune_lib::logging {
namespace {

using namespace std::chrono_literals;

// A disk that hangs: the first write waits until the test opens the gate.
class StalledWriter final : public LineWriter {
public:
    // Shared by the test and the writer thread, with `mutex` guarding the other fields; `entered`
    // tells the test that a write has begun, `open` lets that write finish.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        std::vector<std::string> lines;
    };

    explicit StalledWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void write_line(std::chrono::system_clock::time_point, std::string_view line) override {
        std::unique_lock lock(state_->mutex);
        state_->entered = true;
        state_->changed.notify_all();
        // Waiting releases the mutex, so the test can still lock it to read `entered` and set
        // `open`. Once `open` is true, later writes pass straight through.
        state_->changed.wait(lock, [&] { return state_->open; });
        state_->lines.emplace_back(line);
    }

private:
    std::shared_ptr<State> state_;
};

TEST(NonBlockingWriter, AStalledDiskNeverBlocksALoggingThread) {
    auto state = std::make_shared<StalledWriter::State>();
    NonBlockingWriter writer(std::make_unique<StalledWriter>(state));
    const auto now = std::chrono::system_clock::now();

    ASSERT_TRUE(writer.push(now, "line 0"));
    {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->entered; });
    }

    // The writer thread is stuck inside the file write. A logging thread fills the queue and
    // goes past it; if a push waited for the writer, this would not finish before the gate
    // opens.
    constexpr size_t kOver = 10;
    auto logging = std::async(std::launch::async, [&] {
        size_t accepted = 0;
        for (size_t i = 1; i <= NonBlockingWriter::kQueueLines + kOver; ++i) {
            accepted += writer.push(now, "line " + std::to_string(i)) ? 1 : 0;
        }
        return accepted;
    });
    // The result is kept and asserted after the gate is open. A failed assertion here would return
    // at once, and the destructor of the std::async future would then wait for a logging thread
    // that may itself be stuck.
    const bool finished = logging.wait_for(60s) == std::future_status::ready;
    {
        std::lock_guard lock(state->mutex);
        state->open = true;
    }
    state->changed.notify_all();
    ASSERT_TRUE(finished) << "a logging thread waited for the stalled writer";
    EXPECT_EQ(logging.get(), NonBlockingWriter::kQueueLines);
    EXPECT_EQ(writer.dropped(), kOver);

    // Everything accepted is written in order when the writer stops; the dropped tail is not.
    writer.shutdown();
    std::lock_guard lock(state->mutex);
    ASSERT_EQ(state->lines.size(), NonBlockingWriter::kQueueLines + 1);
    EXPECT_EQ(state->lines.front(), "line 0");
    EXPECT_EQ(state->lines.back(), "line " + std::to_string(NonBlockingWriter::kQueueLines));
}

class CollectingWriter final : public LineWriter {
public:
    // The vector is borrowed and filled without a lock, so it must outlive the writer and be read
    // once the writer thread has stopped.
    explicit CollectingWriter(std::vector<std::string>* lines) : lines_(lines) {}
    void write_line(std::chrono::system_clock::time_point, std::string_view line) override {
        lines_->emplace_back(line);
    }

private:
    std::vector<std::string>* lines_;
};

// Many threads at once: every line arrives once, each thread's lines in their order.
TEST(NonBlockingWriter, ConcurrentProducersLoseNothingBelowCapacity) {
    std::vector<std::string> lines;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    {
        NonBlockingWriter writer(std::make_unique<CollectingWriter>(&lines));
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&writer, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    writer.push(std::chrono::system_clock::now(), fmt::format("{} {}", t, i));
                }
            });
        }
        for (auto& producer : producers) {
            producer.join();
        }
        writer.flush(10s);
        EXPECT_EQ(writer.dropped(), 0u);
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    // `next[t]` is the number expected next from producer t: after "2 0" and "2 1", the next line
    // starting with 2 must be "2 2". A lost, repeated or swapped line breaks the match. Reading t
    // from one character needs kThreads to stay at ten or below.
    int next[kThreads] = {};
    for (const std::string& line : lines) {
        const int t = line[0] - '0';
        EXPECT_EQ(line, fmt::format("{} {}", t, next[t]));
        ++next[t];
    }
}

TEST(NonBlockingWriter, LinesAfterShutdownAreDroppedAndCounted) {
    std::vector<std::string> lines;
    NonBlockingWriter writer(std::make_unique<CollectingWriter>(&lines));
    writer.push(std::chrono::system_clock::now(), "kept");
    writer.shutdown();
    EXPECT_FALSE(writer.push(std::chrono::system_clock::now(), "late"));
    EXPECT_EQ(writer.dropped(), 1u);
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});
}

} // namespace
} // namespace kestrune_lib::logging
