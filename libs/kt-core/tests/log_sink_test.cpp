#include "kt_core/log.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kt_core::log {
namespace {

class CountingSink final : public Sink {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void write(const Record&) override { count.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> count{0};
};

// Threads keep their own reference to the sink; replacing it while they log must neither lose
// nor duplicate a record, and later records must reach the new sink.
TEST(LogSink, ReplacingTheSinkWhileThreadsLog) {
    auto first = std::make_shared<CountingSink>();
    auto second = std::make_shared<CountingSink>();
    auto previous = set_sink(first);
    constexpr int kThreads = 4;
    constexpr int kRecords = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < kRecords; ++i) {
                KT_LOG_INFO("kt_test", "record {}", i);
            }
        });
    }
    go = true;
    for (int swap = 0; swap < 50; ++swap) {
        set_sink(swap % 2 == 0 ? second : first);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(first->count + second->count, kThreads * kRecords);
    set_sink(first);
    const int before = first->count;
    KT_LOG_INFO("kt_test", "after");
    EXPECT_EQ(first->count, before + 1);
    set_sink(previous);
}

} // namespace
} // namespace kt_core::log
