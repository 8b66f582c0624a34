#pragma once
// Fixed-capacity wait-free ring between exactly one producer thread and one consumer thread.
// All slots are allocated when the ring is made, so neither end ever allocates, frees or waits:
// it is how a real-time thread takes work from, and hands results to, the rest of the program
// (decoded audio to the output thread, replaced buffers back).

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace kt_core {

template <class T>
class SpscProducer;
template <class T>
class SpscConsumer;

template <class T>
class SpscRing {
public:
    // capacity is rounded up to a power of two so that an index maps to its slot by masking.
    explicit SpscRing(std::size_t capacity)
        : mask_(std::bit_ceil(capacity < 1 ? std::size_t{1} : capacity) - 1),
          slots_(std::make_unique<T[]>(mask_ + 1)) {}

    std::size_t capacity() const { return mask_ + 1; }

private:
    friend class SpscProducer<T>;
    friend class SpscConsumer<T>;

    // Head and tail on their own cache lines: each is written by one side only.
    alignas(64) std::atomic<std::uint64_t> head_{0}; // next slot to read (consumer)
    alignas(64) std::atomic<std::uint64_t> tail_{0}; // next slot to write (producer)
    alignas(64) const std::size_t mask_;
    std::unique_ptr<T[]> slots_;
};

template <class T>
class SpscProducer {
public:
    SpscProducer() = default;
    explicit SpscProducer(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}

    // The next free slot to fill in place, or nullptr when the ring is full. The slot still
    // holds whatever its last occupant left; publish() hands it to the consumer.
    T* try_claim() noexcept {
        if (!ring_) {
            return nullptr;
        }
        const std::uint64_t tail = ring_->tail_.load(std::memory_order_relaxed);
        if (tail - cached_head_ > ring_->mask_) {
            cached_head_ = ring_->head_.load(std::memory_order_acquire);
            if (tail - cached_head_ > ring_->mask_) {
                return nullptr;
            }
        }
        return &ring_->slots_[tail & ring_->mask_];
    }

    // Makes the slot returned by the last successful try_claim() visible to the consumer.
    void publish() noexcept {
        ring_->tail_.store(ring_->tail_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
    }

    // Moves value into the ring; false (value untouched) when full.
    bool try_push(T&& value) noexcept(std::is_nothrow_move_assignable_v<T>) {
        T* slot = try_claim();
        if (slot == nullptr) {
            return false;
        }
        *slot = std::move(value);
        publish();
        return true;
    }

    explicit operator bool() const { return ring_ != nullptr; }

private:
    std::shared_ptr<SpscRing<T>> ring_;
    std::uint64_t cached_head_ = 0;
};

template <class T>
class SpscConsumer {
public:
    SpscConsumer() = default;
    explicit SpscConsumer(std::shared_ptr<SpscRing<T>> ring) : ring_(std::move(ring)) {}

    // The oldest published slot, or nullptr when the ring is empty. The consumer may move
    // out of it; pop() returns the slot to the producer.
    T* front() noexcept {
        if (!ring_) {
            return nullptr;
        }
        const std::uint64_t head = ring_->head_.load(std::memory_order_relaxed);
        if (head == cached_tail_) {
            cached_tail_ = ring_->tail_.load(std::memory_order_acquire);
            if (head == cached_tail_) {
                return nullptr;
            }
        }
        return &ring_->slots_[head & ring_->mask_];
    }

    void pop() noexcept {
        ring_->head_.store(ring_->head_.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
    }

    std::optional<T> try_pop() {
        T* slot = front();
        if (slot == nullptr) {
            return std::nullopt;
        }
        std::optional<T> out(std::move(*slot));
        pop();
        return out;
    }

    explicit operator bool() const { return ring_ != nullptr; }

private:
    std::shared_ptr<SpscRing<T>> ring_;
    std::uint64_t cached_tail_ = 0;
};

template <class T>
std::pair<SpscProducer<T>, SpscConsumer<T>> make_spsc_ring(std::size_t capacity) {
    auto ring = std::make_shared<SpscRing<T>>(capacity);
    return {SpscProducer<T>(ring), SpscConsumer<T>(ring)};
}

} // namespace kt_core
