#include "kt_core/spsc_ring.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

using kt_core::make_spsc_ring;
using kt_core::SpscRing;

TEST(SpscRing, CapacityIsAPowerOfTwo) {
    struct Case {
        std::size_t asked, capacity;
    };
    for (auto c :
         {Case{0, 1}, Case{1, 1}, Case{3, 4}, Case{8, 8}, Case{200, 256}, Case{256, 256}}) {
        EXPECT_EQ(SpscRing<int>(c.asked).capacity(), c.capacity) << c.asked;
    }
}

TEST(SpscRing, FullAndEmptyAcrossManyWraps) {
    auto [producer, consumer] = make_spsc_ring<std::unique_ptr<int>>(8);
    int next_in = 0;
    int next_out = 0;
    for (int round = 0; round < 50; ++round) {
        while (true) {
            auto value = std::make_unique<int>(next_in);
            if (!producer.try_push(std::move(value))) {
                ASSERT_NE(value, nullptr); // a refused value stays with the caller
                break;
            }
            ++next_in;
        }
        EXPECT_EQ(next_in - next_out, 8);
        // Drain a varying part so the indices wrap at every offset.
        for (int k = 0; k < 1 + round % 8; ++k) {
            auto value = consumer.try_pop();
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(**value, next_out++);
        }
    }
    while (auto value = consumer.try_pop()) {
        EXPECT_EQ(**value, next_out++);
    }
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(consumer.front(), nullptr);
}

TEST(SpscRing, EmptyHandlesRefuse) {
    kt_core::SpscProducer<int> producer;
    kt_core::SpscConsumer<int> consumer;
    EXPECT_EQ(producer.try_claim(), nullptr);
    EXPECT_FALSE(producer.try_push(1));
    EXPECT_FALSE(consumer.try_pop().has_value());
}

// Owned payloads cross from one thread to the other in order; under the thread sanitizer
// this also shows that a slot's contents are published before its index.
TEST(SpscRing, TwoThreadsHandOverOwnedValuesInOrder) {
    constexpr std::uint64_t kCount = 100000;
    auto [producer, consumer] = make_spsc_ring<std::unique_ptr<std::uint64_t>>(256);
    std::thread writer([&producer] {
        for (std::uint64_t i = 0; i < kCount;) {
            // Filled in place, as the receiver writes audio into a claimed slot.
            if (auto* slot = producer.try_claim()) {
                *slot = std::make_unique<std::uint64_t>(i++);
                producer.publish();
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::uint64_t expected = 0;
    while (expected < kCount) {
        auto* slot = consumer.front();
        if (slot == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(**slot, expected);
        slot->reset(); // released on the consumer's side
        consumer.pop();
        ++expected;
    }
    writer.join();
    EXPECT_FALSE(consumer.try_pop().has_value());
}

} // namespace
