#pragma once
// A ticker thread "kt-rt-tick" that stamps the monotonic time into a channel of capacity 1 every
// period. A reader that falls behind finds one stale tick, the oldest: later ones are dropped, and
// missed deadlines are not made up. The thread ends at the first tick after the receiver is gone.

#include "kt_core/channel.hpp"

namespace kt_rt {

// When no thread can be started the receiver times itself (kt_core::tick) instead. A period that
// is not positive gives a receiver that reports the channel disconnected.
kt_core::Receiver<kt_core::Instant> spawn_tick_thread(kt_core::Duration period);

} // namespace kt_rt
