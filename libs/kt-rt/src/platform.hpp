#pragma once
// The few scheduling calls that the portable timing code makes, one implementation per platform
// beside its timer.

namespace kt_rt::detail {

// Gives the rest of the time slice to any thread ready to run, a lower-priority one included:
// the tail of a precise sleep must not starve the threads below a raised one.
void give_up_time_slice();

// A notch above normal for the ticker thread; refused is fine.
void raise_ticker_priority();

} // namespace kt_rt::detail
