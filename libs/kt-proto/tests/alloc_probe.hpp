#pragma once
// Records the largest single allocation made while a probe is armed, to show that a decoder
// does not reserve memory for lengths whose bytes are not there.

#include <cstddef>

namespace kt_proto_test {

class AllocProbe {
public:
    AllocProbe();
    ~AllocProbe();
    std::size_t largest() const;
    std::size_t first() const; // size of the first allocation while armed
};

} // namespace kt_proto_test
