/*
 * Exercises waiting on several channels at once. A test adds receivers to a Select and keeps the
 * Branch that each add returns; a select call then reports the index of a ready branch, and take
 * with that Branch receives the message or the channel's error. Selecting alone consumes nothing,
 * so a branch that is reported but not taken is reported again. The tests cover fairness,
 * disconnection, deadlines, timers and rendezvous channels, and end with two producers racing
 * against very short timeouts.
 */
#include "kt_core/select.hpp"

#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kt_core::Channel;
using kt_core::RecvError;

// Each channel is filled with as many messages as there are rounds, so none can run dry even if it
// won every time, and all four compete in each round. An even split is 2500 of 10000; the bounds
// allow 2000 to 3000, far wider than random choice strays.
TEST(Select, ChoosesFairlyAmongReadyReceivers) {
    constexpr int kRounds = 10'000;
    kt_core::Select sel;
    std::vector<kt_core::Sender<int>> senders;
    std::array<kt_core::Branch<int>, 4> branches{};
    for (auto& branch : branches) {
        auto [tx, rx] = Channel<int>::unbounded();
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(tx.send(i));
        }
        senders.push_back(tx);
        // The local rx ends with this iteration, so the Select must keep the receiver usable by
        // itself.
        branch = sel.add(rx);
    }
    std::array<int, 4> chosen{};
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t fired = sel.select();
        ASSERT_TRUE(sel.take(branches.at(fired)));
        ++chosen.at(fired);
    }
    for (int count : chosen) {
        EXPECT_GE(count, kRounds * 20 / 100);
        EXPECT_LE(count, kRounds * 30 / 100);
    }
}

TEST(Select, ReportsWhichFiredAndKeepsAnUntakenMessage) {
    auto [tx_a, rx_a] = Channel<int>::unbounded();
    auto [tx_b, rx_b] = Channel<std::string>::bounded(1);
    kt_core::Select sel;
    const auto a = sel.add(rx_a);
    const auto b = sel.add(rx_b);
    ASSERT_TRUE(tx_b.send("hello"));
    const std::size_t fired = sel.select();
    EXPECT_TRUE(fired == b);
    EXPECT_FALSE(fired == a);
    // Not taken yet: the next select returns it again instead of dropping it.
    EXPECT_EQ(sel.select(), b.index);
    EXPECT_EQ(sel.take(b).value(), "hello");
    // Both senders are still alive, so a drained channel reports Empty and not Disconnected.
    EXPECT_EQ(sel.take(b).error(), RecvError::Empty);
    EXPECT_FALSE(sel.try_select());
}

TEST(Select, DisconnectedReceiverIsReadyUntilRemoved) {
    auto [tx_live, rx_live] = Channel<int>::unbounded();
    auto [tx_dead, rx_dead] = Channel<int>::unbounded();
    kt_core::Select sel;
    sel.add(rx_live);
    const auto dead = sel.add(rx_dead);
    rx_dead.reset();
    // The thread owns the only sender of this channel, so its reset is what disconnects it, while
    // the main thread is already blocked in select.
    std::thread dropper([tx = std::move(tx_dead)]() mutable {
        std::this_thread::sleep_for(10ms);
        tx.reset();
    });
    // Blocked select wakes for the disconnection.
    EXPECT_EQ(sel.select_timeout(30s), dead.index);
    EXPECT_EQ(sel.take(dead).error(), RecvError::Disconnected);
    // Taking the error does not clear the branch: it fires again at once, and a loop that never
    // removed it would spin.
    EXPECT_EQ(sel.select_timeout(1s), dead.index);
    sel.remove(dead);
    EXPECT_EQ(sel.select_timeout(10ms), std::nullopt);
    dropper.join();
}

TEST(Select, DeadlinesAndTimers) {
    auto [tx, rx] = Channel<int>::unbounded();
    kt_core::Select sel;
    sel.add(rx);
    // This branch stays in the set for the rest of the test, so each timeout below also shows that
    // it does not fire.
    const auto nothing = sel.add(kt_core::never<kt_core::Instant>());
    auto start = kt_core::Clock::now();
    EXPECT_EQ(sel.select_until(start + 20ms), std::nullopt);
    EXPECT_GE(kt_core::Clock::now(), start + 20ms);
    EXPECT_EQ(sel.select_until(start - 1s), std::nullopt); // a past deadline polls once

    // The clock is read before after() is called, so the timer cannot rightly fire before start +
    // 10ms.
    start = kt_core::Clock::now();
    const auto soon = sel.add(kt_core::after(10ms));
    EXPECT_EQ(sel.select_timeout(30s), soon.index);
    const auto fired_at = sel.take(soon);
    ASSERT_TRUE(fired_at);
    EXPECT_GE(*fired_at, start + 10ms);
    EXPECT_EQ(sel.select_timeout(20ms), std::nullopt); // after() fires once
    (void)nothing;

    // A tick read late gives one tick, not the missed ones.
    const auto ticks = sel.add(kt_core::tick(2ms));
    // About ten periods of 2ms pass unread here, yet a single take must leave the branch empty.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sel.try_select(), ticks.index);
    ASSERT_TRUE(sel.take(ticks));
    EXPECT_EQ(sel.try_select(), std::nullopt);
}

TEST(Select, RendezvousHandOffWorksBothWays) {
    auto [tx, rx] = Channel<int>::rendezvous();
    auto [other_tx, other_rx] = Channel<int>::rendezvous();
    kt_core::Select sel;
    const auto branch = sel.add(rx);
    sel.add(other_rx);

    // The sender arrives first and blocks: select takes from it.
    std::atomic<bool> sent{false};
    // The sender is copied, not moved, because the loop below sends on the same channel again.
    std::thread sender([&, tx = tx] {
        ASSERT_TRUE(tx.send(1));
        sent = true;
    });
    EXPECT_EQ(sel.select_timeout(30s), branch.index);
    EXPECT_EQ(sel.take(branch).value(), 1);
    sender.join();
    EXPECT_TRUE(sent.load());

    // The select waits first: a blocking send hands over to it, and a try_send succeeds only
    // once the select is waiting.
    for (const bool use_try : {false, true}) {
        std::thread late([&, tx = tx] {
            if (!use_try) {
                std::this_thread::sleep_for(10ms);
                ASSERT_TRUE(tx.send(2));
                return;
            }
            // The limit ends the retries if the hand-over never works, so that the join below
            // cannot hang.
            const auto give_up = kt_core::Clock::now() + 30s;
            while (!tx.try_send(2) && kt_core::Clock::now() < give_up) {
                std::this_thread::yield();
            }
        });
        EXPECT_EQ(sel.select_timeout(30s), branch.index);
        EXPECT_EQ(sel.take(branch).value(), 2);
        late.join();
    }
    // Nothing was left behind in either channel.
    EXPECT_EQ(sel.try_select(), std::nullopt);
}

// Short deadlines racing with senders: every message is received once, none is lost when a
// timeout and a delivery meet.
TEST(Select, TimeoutsRacingWithSendersLoseNothing) {
    constexpr int kPerProducer = 3000;
    auto [tx_a, rx_a] = Channel<int>::bounded(4);
    auto [tx_b, rx_b] = Channel<int>::rendezvous();
    kt_core::Select sel;
    const auto a = sel.add(rx_a);
    const auto b = sel.add(rx_b);
    // From here only the Select refers to the receivers, and the channels must stay open for the
    // producers.
    rx_a.reset();
    rx_b.reset();
    // The closure owns the sender, so the channel disconnects when the producer is done; the loop
    // below counts on that to end.
    std::thread pa([tx = std::move(tx_a)] {
        for (int i = 0; i < kPerProducer; ++i) {
            ASSERT_TRUE(tx.send(i));
        }
    });
    std::thread pb([tx = std::move(tx_b)] {
        for (int i = 0; i < kPerProducer; ++i) {
            ASSERT_TRUE(tx.send(i));
        }
    });
    std::array<int, 2> next{0, 0};
    int open = 2;
    while (open > 0) {
        // A wait of 50us expires often while a sender is in the middle of a delivery, which is the
        // meeting under test.
        const auto fired = sel.select_timeout(std::chrono::microseconds(50));
        if (!fired) {
            continue;
        }
        const int which = *fired == a ? 0 : 1;
        auto v = which == 0 ? sel.take(a) : sel.take(b);
        if (!v) {
            ASSERT_EQ(v.error(), RecvError::Disconnected);
            which == 0 ? sel.remove(a) : sel.remove(b);
            --open;
            continue;
        }
        // Each producer counts up from 0, so a lost message shows as a value too high and a
        // repeated one as a value too low.
        ASSERT_EQ(*v, next[which]) << "branch " << which;
        ++next[which];
    }
    pa.join();
    pb.join();
    // The order check cannot notice messages missing at the very end; the totals do.
    EXPECT_EQ(next[0], kPerProducer);
    EXPECT_EQ(next[1], kPerProducer);
}

} // namespace
