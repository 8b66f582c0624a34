#include "alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_first{0};

void* allocate(std::size_t n) noexcept {
    if (g_armed.load(std::memory_order_relaxed)) {
        std::size_t none = 0;
        g_first.compare_exchange_strong(none, n);
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
    return std::malloc(n == 0 ? 1 : n);
}

void* allocate_or_throw(std::size_t n) {
    if (void* p = allocate(n)) {
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

// Every form that the standard library may call, so that allocation and release always pair.
void* operator new(std::size_t n) {
    return allocate_or_throw(n);
}
void* operator new[](std::size_t n) {
    return allocate_or_throw(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace kt_proto_test {

AllocProbe::AllocProbe() {
    g_largest = 0;
    g_first = 0;
    g_armed = true;
}
AllocProbe::~AllocProbe() {
    g_armed = false;
}
std::size_t AllocProbe::largest() const {
    return g_largest.load();
}
std::size_t AllocProbe::first() const {
    return g_first.load();
}

} // namespace kt_proto_test
