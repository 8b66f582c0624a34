#include "kt_transport/sys.hpp"

namespace kt_transport {

namespace {

// Longer than any datagram waits in a socket buffer.
constexpr auto kMaxArrivalAge = std::chrono::seconds(10);

} // namespace

kt_core::Instant arrival_instant(std::chrono::nanoseconds age, kt_core::Instant now) {
    if (age < std::chrono::nanoseconds::zero() || age > kMaxArrivalAge) {
        return now;
    }
    return now - std::chrono::duration_cast<kt_core::Duration>(age);
}

} // namespace kt_transport
