/*
 * Counts the heap allocations and releases a thread makes while a Counting object is alive on it.
 * The replaced global new and delete operators report to per-thread counters and pass the work on
 * to malloc and free; where a sanitizer runtime is linked, its hooks report malloc and free calls
 * as well. Counting resets and arms the counters, and its destructor disarms them.
 */
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

extern "C" {
// Present in every sanitizer runtime; weak so that a plain build links without one.
__attribute__((weak)) int
__sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                          void (*free_hook)(const volatile void*));
}

namespace {

// Per thread, so allocations made by other threads during a test are not counted.
thread_local bool t_armed = false;
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_releases = 0;

void count_allocation() {
    if (t_armed) {
        ++t_allocations;
    }
}

void count_release(void* p) {
    // Deleting a null pointer releases nothing, so it is not counted.
    if (t_armed && p != nullptr) {
        ++t_releases;
    }
}

void malloc_hook(const volatile void*, std::size_t) {
    count_allocation();
}

void free_hook(const volatile void* p) {
    count_release(const_cast<void*>(p));
}

// Installed during static initialisation. The weak symbol's address is null when no sanitizer
// runtime is linked, so it is tested before the call.
const bool g_hooks = [] {
    return __sanitizer_install_malloc_and_free_hooks != nullptr &&
           __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook) != 0;
}();

void* allocate(std::size_t n) noexcept {
    count_allocation();
    // malloc(0) may return null, which allocate_or_throw would take for exhausted memory, so one
    // byte is requested instead.
    return std::malloc(n == 0 ? 1 : n);
}

void* allocate_or_throw(std::size_t n) {
    if (void* p = allocate(n)) {
        return p;
    }
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    count_release(p);
    std::free(p);
}

} // namespace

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

namespace kt_audio_test {

// Starts from zero each time, so a second Counting on the same thread while one is alive would
// wipe the first one's counts.
Counting::Counting() {
    t_allocations = 0;
    t_releases = 0;
    t_armed = true;
}

Counting::~Counting() {
    t_armed = false;
}

std::size_t Counting::allocations() const {
    return t_allocations;
}

std::size_t Counting::releases() const {
    return t_releases;
}

bool counts_malloc() {
    return g_hooks;
}

} // namespace kt_audio_test
