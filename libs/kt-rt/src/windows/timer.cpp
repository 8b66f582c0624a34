#include "kt_rt/timer.hpp"

#include "../platform.hpp"
#include "kt_core/log.hpp"

#include <cerrno>
#include <thread>
#include <windows.h>

// Windows 10 1803's flag, which mingw's headers lack.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace kt_rt {

namespace {

HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

std::intptr_t native_of(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

// Unnamed, auto-reset (a wait consumes the expiry), all access rights.
HANDLE create_timer(DWORD flags) {
    return CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
}

// kt_core::OsError carries errno values, which its display reads: a system error code is given
// as the nearest one, and the failure's own system text goes to the log where it happens.
kt_core::OsError os_error_of(DWORD code) {
    switch (code) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
        return kt_core::OsError{ENOMEM};
    case ERROR_TOO_MANY_OPEN_FILES:
        return kt_core::OsError{EMFILE};
    case ERROR_ACCESS_DENIED:
        return kt_core::OsError{EACCES};
    default:
        return kt_core::OsError{EIO};
    }
}

bool signalled_first(DWORD result) {
    return result == WAIT_OBJECT_0;
}

} // namespace

void detail::give_up_time_slice() {
    // Sleep(0), which std::this_thread::yield makes here, yields only to threads of the same
    // priority: a thread raised by the multimedia scheduler would spin the ones below it out.
    SwitchToThread();
}

void detail::raise_ticker_priority() {
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
}

void Waitable::close() {
    if (native_ != kNone) {
        CloseHandle(handle_of(std::exchange(native_, kNone)));
    }
}

std::expected<StopEvent, kt_core::OsError> StopEvent::create() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD code = GetLastError();
        KT_LOG_WARN("kt_rt", "stop event unavailable ({})", kt_core::windows_error_display(code));
        return std::unexpected(os_error_of(code));
    }
    return StopEvent(Waitable(native_of(event)));
}

void StopEvent::signal() const {
    SetEvent(handle_of(event_.native()));
}

void StopEvent::reset() const {
    ResetEvent(handle_of(event_.native()));
}

bool StopEvent::is_signalled() const {
    return signalled_first(WaitForSingleObject(handle_of(event_.native()), 0));
}

std::expected<HiResTimer, kt_core::OsError> HiResTimer::create() {
    if (HANDLE timer = create_timer(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)) {
        return HiResTimer(Waitable(native_of(timer)), TimerKind::HighResolution);
    }
    const DWORD refused = GetLastError();
    if (HANDLE timer = create_timer(0)) {
        KT_LOG_WARN("kt_rt", "high-resolution timer unavailable ({}); using the ordinary one",
                    kt_core::windows_error_display(refused));
        return HiResTimer(Waitable(native_of(timer)), TimerKind::Ordinary);
    }
    const DWORD code = GetLastError();
    KT_LOG_WARN("kt_rt", "no waitable timer ({}, then {})", kt_core::windows_error_display(refused),
                kt_core::windows_error_display(code));
    return std::unexpected(os_error_of(code));
}

HiResTimer HiResTimer::ordinary() {
    HANDLE timer = create_timer(0);
    if (timer == nullptr) {
        KT_LOG_WARN("kt_rt", "no waitable timer ({}); waits fall back to plain ones",
                    kt_core::windows_error_display(GetLastError()));
        return HiResTimer(Waitable(), TimerKind::Ordinary);
    }
    return HiResTimer(Waitable(native_of(timer)), TimerKind::Ordinary);
}

bool HiResTimer::arm(Duration d) {
    if (!timer_) {
        return false;
    }
    // A negative due time is relative to now, which no change of the wall clock moves.
    LARGE_INTEGER due{};
    due.QuadPart = -due_time_units(d);
    return SetWaitableTimer(handle_of(timer_.native()), &due, 0, nullptr, nullptr, FALSE) != 0;
}

void HiResTimer::wait_armed() {
    WaitForSingleObject(handle_of(timer_.native()), INFINITE);
}

bool HiResTimer::wait(std::optional<Duration> timeout, const StopEvent* stop) {
    if (!timeout && stop == nullptr) {
        return false;
    }
    if (!timeout) {
        return signalled_first(WaitForSingleObject(handle_of(stop->native()), INFINITE));
    }
    const bool armed = arm(*timeout);
    if (stop == nullptr) {
        if (armed) {
            wait_armed();
        } else {
            std::this_thread::sleep_for(*timeout);
        }
        return false;
    }
    if (armed) {
        // The stop event first: when both are signalled the lower index is reported.
        const HANDLE both[2] = {handle_of(stop->native()), handle_of(timer_.native())};
        return signalled_first(WaitForMultipleObjects(2, both, FALSE, INFINITE));
    }
    return signalled_first(
        WaitForSingleObject(handle_of(stop->native()), fallback_wait_ms(*timeout)));
}

} // namespace kt_rt
