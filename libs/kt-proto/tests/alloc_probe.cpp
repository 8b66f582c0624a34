#include "alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" {
// Present in every sanitizer runtime; weak so that a plain build links without one.
__attribute__((weak)) int
__sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                          void (*free_hook)(const volatile void*));
}

namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_first{0};
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_releases{0};

void count_allocation() {
    if (g_armed.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

void count_release(const volatile void* p) {
    if (p != nullptr && g_armed.load(std::memory_order_relaxed)) {
        g_releases.fetch_add(1, std::memory_order_relaxed);
    }
}

// Sizes are recorded for operator new only; the hooks only count.
void malloc_hook(const volatile void*, std::size_t) {
    count_allocation();
}

const bool g_hooks = [] {
    return __sanitizer_install_malloc_and_free_hooks != nullptr &&
           __sanitizer_install_malloc_and_free_hooks(malloc_hook, count_release) != 0;
}();

void* allocate(std::size_t n) noexcept {
    if (g_armed.load(std::memory_order_relaxed)) {
        std::size_t none = 0;
        g_first.compare_exchange_strong(none, n);
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
    // With the hooks installed the malloc below is counted by them; counting here as well
    // would count every operator new twice.
    if (!g_hooks) {
        count_allocation();
    }
    return std::malloc(n == 0 ? 1 : n);
}

void release(void* p) noexcept {
    if (!g_hooks) {
        count_release(p);
    }
    std::free(p);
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
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace kt_proto_test {

AllocProbe::AllocProbe() {
    g_largest = 0;
    g_first = 0;
    g_allocations = 0;
    g_releases = 0;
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
std::size_t AllocProbe::allocations() const {
    return g_allocations.load();
}
std::size_t AllocProbe::releases() const {
    return g_releases.load();
}
bool AllocProbe::counts_malloc() {
    return g_hooks;
}

} // namespace kt_proto_test
