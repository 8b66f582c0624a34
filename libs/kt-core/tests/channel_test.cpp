/*
 * Exercises bounded, unbounded and rendezvous channels, and the timer receivers, through their
 * public operations. Parameterised suites run the shared contract against each kind:
 * disconnection, timeouts, and delivery without loss or duplication. Separate tests cover what
 * differs, such as capacity and handover. Dropping the last copy of a sender or receiver is what
 * disconnects a channel, so the tests reset their own copies deliberately. The 30-second limits
 * turn a missed wake-up into a failed expectation instead of a hang.
 */
#include "kt_core/channel.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kt_core::Channel;
using kt_core::RecvError;
using kt_core::SendErrorKind;

enum class Kind { Bounded, Unbounded, Rendezvous };

template <typename T>
typename Channel<T>::Pair make(Kind kind) {
    switch (kind) {
    case Kind::Bounded:
        return Channel<T>::bounded(2);
    case Kind::Unbounded:
        return Channel<T>::unbounded();
    case Kind::Rendezvous:
        return Channel<T>::rendezvous();
    }
    return Channel<T>::unbounded();
}

class EveryKind : public testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Channel, EveryKind,
                         testing::Values(Kind::Bounded, Kind::Unbounded, Kind::Rendezvous));

TEST_P(EveryKind, SendWithoutReceiversFailsAndHandsTheValueBack) {
    auto [tx, rx] = make<std::unique_ptr<int>>(GetParam());
    auto rx2 = rx;
    rx.reset();
    // One receiver copy remains: still connected.
    auto still = tx.try_send(std::make_unique<int>(1));
    // A rendezvous channel has no receiver waiting and reports Full, while the other kinds accept
    // the value. Either result shows that the channel is still connected.
    EXPECT_TRUE(still || still.error().kind == SendErrorKind::Full);
    rx2.reset();
    auto sent = tx.send(std::make_unique<int>(7));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, SendErrorKind::Disconnected);
    // The value is move-only, so the error has to return the original object for the caller to
    // keep it.
    ASSERT_NE(sent.error().value, nullptr);
    EXPECT_EQ(*sent.error().value, 7);
    EXPECT_EQ(tx.try_send(std::make_unique<int>(8)).error().kind, SendErrorKind::Disconnected);
}

TEST_P(EveryKind, ReceiveWithoutSendersDrainsThenReportsDisconnection) {
    auto [tx, rx] = make<int>(GetParam());
    // Two messages fit the bounded capacity of 2. A rendezvous send would block here, since nobody
    // is receiving.
    if (GetParam() != Kind::Rendezvous) {
        ASSERT_TRUE(tx.send(1));
        ASSERT_TRUE(tx.send(2));
    }
    auto tx2 = tx;
    tx.reset();
    const auto first = rx.try_recv();
    // tx2 still keeps the channel connected, so the rendezvous case is Empty and not Disconnected.
    if (GetParam() == Kind::Rendezvous) {
        EXPECT_EQ(first.error(), RecvError::Empty);
    } else {
        EXPECT_EQ(first.value(), 1);
    }
    tx2.reset();
    if (GetParam() != Kind::Rendezvous) {
        EXPECT_EQ(rx.recv().value(), 2); // the first was taken by try_recv above
    }
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::Disconnected);
}

TEST_P(EveryKind, BlockedReceiverWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = make<int>(GetParam());
    // Moving tx into the closure leaves no sender behind in the test, so the reset drops the last
    // one.
    std::thread dropper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(10ms);
        tx.reset();
    });
    EXPECT_EQ(rx.recv_timeout(30s).error(), RecvError::Disconnected);
    dropper.join();
}

// Unbounded is left out because its sends never block, and the filling loop below would not end.
class BlockingKind : public testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Channel, BlockingKind, testing::Values(Kind::Bounded, Kind::Rendezvous));

TEST_P(BlockingKind, BlockedSenderGetsItsValueBackWhenTheLastReceiverGoes) {
    auto [tx, rx] = make<std::unique_ptr<int>>(GetParam());
    // Fills the channel until it refuses: two values for the bounded kind, none for rendezvous.
    // The send further down then has to wait.
    while (tx.try_send(std::make_unique<int>(0))) {
    }
    std::thread dropper([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(10ms);
        rx.reset();
    });
    auto sent = tx.send(std::make_unique<int>(42));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, SendErrorKind::Disconnected);
    EXPECT_EQ(*sent.error().value, 42);
    dropper.join();
}

TEST_P(EveryKind, TimesOutWhenNothingArrives) {
    auto [tx, rx] = make<int>(GetParam());
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    const auto start = kt_core::Clock::now();
    EXPECT_EQ(rx.recv_timeout(20ms).error(), RecvError::Timeout);
    EXPECT_GE(kt_core::Clock::now() - start, 20ms);
    // A limit already in the past is a Timeout, not an error of its own or an endless wait.
    EXPECT_EQ(rx.recv_timeout(-1ms).error(), RecvError::Timeout);
}

TEST(Channel, QueuedMessagesAreReleasedWithTheLastReceiver) {
    auto [tx, rx] = Channel<std::shared_ptr<int>>::unbounded();
    auto payload = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(payload));
    rx.reset();
    // The sender is still alive, so a count of 1 shows that the queue was emptied when the
    // receiver went, not when the channel was destroyed.
    EXPECT_EQ(payload.use_count(), 1);
}

TEST(Channel, BoundedIsFifoAndFullAtCapacity) {
    auto [tx, rx] = Channel<int>::bounded(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, SendErrorKind::Full);
    EXPECT_EQ(full.error().value, 3);
    // A blocked send completes as soon as room is made, behind what was queued.
    std::thread sender([tx = tx] { ASSERT_TRUE(tx.send(3)); });
    EXPECT_EQ(rx.recv().value(), 1);
    EXPECT_EQ(rx.recv().value(), 2);
    EXPECT_EQ(rx.recv().value(), 3);
    sender.join();
}

TEST(Channel, RendezvousSendCompletesOnlyWhenTaken) {
    auto [tx, rx] = Channel<int>::rendezvous();
    EXPECT_EQ(tx.try_send(1).error().kind, SendErrorKind::Full); // no receiver waiting
    std::atomic<bool> sent{false};
    std::thread sender([&, tx = tx] {
        ASSERT_TRUE(tx.send(5));
        sent = true;
    });
    std::this_thread::sleep_for(20ms);
    // The sender cannot have finished whatever the scheduling, because nothing has received yet;
    // the sleep only gives a faulty early return time to show.
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(rx.recv_timeout(30s).value(), 5);
    sender.join();
    EXPECT_TRUE(sent.load());

    // try_send succeeds exactly when a receiver is blocked on the other side.
    std::thread receiver([rx = rx] { EXPECT_EQ(rx.recv_timeout(30s).value(), 6); });
    const auto give_up = kt_core::Clock::now() + 30s;
    // Retries until the receiver thread is blocked in its receive. The Empty check after the join
    // confirms that no second value was left behind.
    while (!tx.try_send(6) && kt_core::Clock::now() < give_up) {
        std::this_thread::yield();
    }
    receiver.join();
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// Every message sent by several producers reaches exactly one of several consumers, and each
// consumer sees each producer's messages in the order they were sent.
TEST_P(EveryKind, ManyProducersManyConsumersLoseAndDuplicateNothing) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 5000;
    auto [tx, rx] = make<int>(GetParam());
    std::vector<std::vector<int>> got(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c, rx = rx] {
            for (;;) {
                // Even-numbered consumers block without limit and odd ones use short timeouts, so
                // abandoned waits are mixed with real deliveries.
                auto v = (c % 2 == 0) ? rx.recv() : rx.recv_timeout(1ms);
                if (!v && v.error() == RecvError::Timeout) {
                    continue;
                }
                if (!v) {
                    return;
                }
                got[c].push_back(*v);
            }
        });
    }
    // Only the consumers' own copies remain, and after the matching tx.reset() only the
    // producers'. Without that second reset the consumers would never see Disconnected and the
    // joins would hang.
    rx.reset();
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([p, tx = tx] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Encodes producer and sequence in one number: 12,345 is message 2,345 of producer
                // 2, and dividing by kPerProducer recovers the producer.
                const int v = p * kPerProducer + i;
                if (i % 3 == 0) {
                    auto r = tx.try_send(v);
                    // Only Full falls through to the blocking send, so each message is sent once.
                    // A disconnection is skipped here and would show up as a missing message in
                    // the final count.
                    if (r || r.error().kind != SendErrorKind::Full) {
                        continue;
                    }
                }
                ASSERT_TRUE(tx.send(v));
            }
        });
    }
    tx.reset();
    for (auto& t : threads) {
        t.join();
    }
    std::vector<int> seen(kProducers * kPerProducer, 0);
    for (const auto& list : got) {
        std::vector<int> last(kProducers, -1);
        for (int v : list) {
            ++seen[v];
            // Gaps are expected, since other consumers take the messages between; only the order
            // within one producer is checked.
            EXPECT_GT(v, last[v / kPerProducer]) << "out of order";
            last[v / kPerProducer] = v;
        }
    }
    for (int i = 0; i < static_cast<int>(seen.size()); ++i) {
        ASSERT_EQ(seen[i], 1) << "message " << i;
    }
}

TEST(Timers, AfterFiresOnceTickDropsMissedTicksNeverNeverFires) {
    const auto start = kt_core::Clock::now();
    auto once = kt_core::after(10ms);
    EXPECT_EQ(once.try_recv().error(), RecvError::Empty);
    const auto fired = once.recv_timeout(30s);
    ASSERT_TRUE(fired);
    EXPECT_GE(*fired, start + 10ms);
    // A spent timer reports Timeout and not Disconnected, so it stays usable in a wait.
    EXPECT_EQ(once.recv_timeout(20ms).error(), RecvError::Timeout);

    auto ticks = kt_core::tick(5ms);
    std::this_thread::sleep_for(30ms); // six periods unread
    const auto read_at = kt_core::Clock::now();
    EXPECT_TRUE(ticks.try_recv());
    EXPECT_EQ(ticks.try_recv().error(), RecvError::Empty); // not a burst of the missed ones
    const auto next = ticks.recv_timeout(30s);
    ASSERT_TRUE(next);
    // The next tick is counted from the late read, not from the original schedule.
    EXPECT_GE(*next, read_at + 5ms);

    EXPECT_EQ(kt_core::never<int>().recv_timeout(10ms).error(), RecvError::Timeout);
    // A zero period never ticks instead of being ready all the time, and the largest duration must
    // not overflow into a time that is already due.
    EXPECT_EQ(kt_core::tick(0ms).recv_timeout(10ms).error(), RecvError::Timeout);
    EXPECT_EQ(kt_core::tick(kt_core::Duration::max()).try_recv().error(), RecvError::Empty);
}

} // namespace
