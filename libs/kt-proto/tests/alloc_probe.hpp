#pragma once
// Watches heap use while a probe is armed: the largest single allocation, to show that a
// decoder does not reserve memory for lengths whose bytes are not there, and the number of
// allocations and releases, to show that real-time code makes none. Every form of global
// operator new and delete is replaced; under a sanitizer runtime, malloc and free are counted
// too through its hooks.

#include <cstddef>

namespace kt_proto_test {

class AllocProbe {
public:
    AllocProbe();
    ~AllocProbe();
    AllocProbe(const AllocProbe&) = delete;
    AllocProbe& operator=(const AllocProbe&) = delete;

    std::size_t largest() const;
    std::size_t first() const; // size of the first allocation while armed
    std::size_t allocations() const;
    std::size_t releases() const;

    // Whether malloc and free are counted as well as operator new and delete.
    static bool counts_malloc();
};

} // namespace kt_proto_test
