#pragma once
// Counts heap allocations and releases made by the calling thread while a Counting scope is
// alive. Every form of global operator new and delete is replaced; under a sanitizer runtime,
// malloc and free are counted too through its hooks.

#include <cstddef>

namespace kt_audio_test {

class Counting {
public:
    Counting();
    ~Counting();
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;

    std::size_t allocations() const;
    std::size_t releases() const;
};

// Whether malloc and free are counted as well as operator new and delete.
bool counts_malloc();

} // namespace kt_audio_test
