// usrsctp's retransmission settings as an association holds them. Its timers mix the clock we
// hand it with the wall clock, so a simulated cut cannot show the timing itself; what decides it
// is these numbers.

#include "sctp/association.hpp"

#include <gtest/gtest.h>

namespace kt_webrtc::sctp {
namespace {

using namespace std::chrono_literals;

// How long the association bears total silence before it gives up: the timer starts at the
// smallest timeout and doubles on every expiry, up to the cap.
std::chrono::milliseconds silence_survived(const Association::RetransmissionLimits& l) {
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds rto = l.rto_min;
    for (uint32_t i = 0; i <= l.max_retransmissions; ++i) {
        total += rto;
        rto = std::min(rto * 2, l.rto_max);
    }
    return total;
}

TEST(SctpAssociation, AReturningPathIsUsedWithinASecondAndASessionLongCutIsSurvived) {
    Association a({}, {}, Instant{} + 1000s);
    ASSERT_FALSE(a.failure());
    auto limits = a.retransmission_limits();
    ASSERT_TRUE(limits);
    // After any cut, the next retransmission is at most this far away once the path is back;
    // uncapped it had doubled to 6.4 s within an 8 s cut (0.2 + 0.4 + ... + 3.2 = 6.2 s sent).
    EXPECT_LE(limits->rto_max, 1s);
    EXPECT_EQ(limits->rto_min, 200ms);
    // The session keeps a lost peer for 30 s; SCTP must not end the link before it has decided.
    // With ten retransmissions and the 1 s cap this was 0.2 + 0.4 + 0.8 + 8 x 1 = 9.4 s.
    EXPECT_GE(silence_survived(*limits), 60s);
}

} // namespace
} // namespace kt_webrtc::sctp
