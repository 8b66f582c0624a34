/*
 * Registers the calling thread with the Windows multimedia scheduler, or failing that raises its
 * ordinary thread priority, until the registration object goes. join_mmcss records the outcome in
 * level_, and revert picks the matching undo: the task handle for RealTime, the saved priority for
 * Nice. Both undo steps act on the calling thread, so the registration must end on the thread that
 * joined.
 */
#include "kt_rt/mmcss.hpp"

#include "kt_core/log.hpp"
#include "kt_core/os_error.hpp"
#include "kt_core/panic.hpp"

#include <string>
#include <utility>
#include <windows.h>
// After windows.h, which it needs.
#include <avrt.h>

namespace kt_rt {

namespace {

// ERROR_INVALID_TASK_NAME, which mingw's headers lack.
constexpr DWORD kInvalidTaskName = 1550;

// The scheduler knows a task by its registry name; wide for its W entry point.
std::wstring widen(std::string_view ascii) {
    // Each char becomes one wchar_t, which is right for ASCII names alone.
    return std::wstring(ascii.begin(), ascii.end());
}

} // namespace

// Level and handle leave the source together, so just one object reverts the task.
MmcssRegistration::MmcssRegistration(MmcssRegistration&& other) noexcept
    : level_(std::exchange(other.level_, MmcssLevel::None)), old_policy_(other.old_policy_),
      old_priority_(other.old_priority_), old_nice_(other.old_nice_),
      task_handle_(std::exchange(other.task_handle_, nullptr)) {}

MmcssRegistration& MmcssRegistration::operator=(MmcssRegistration&& other) noexcept {
    if (this != &other) {
        // The task held so far is left before its handle is overwritten.
        revert();
        level_ = std::exchange(other.level_, MmcssLevel::None);
        old_policy_ = other.old_policy_;
        old_priority_ = other.old_priority_;
        old_nice_ = other.old_nice_;
        task_handle_ = std::exchange(other.task_handle_, nullptr);
    }
    return *this;
}

MmcssRegistration::~MmcssRegistration() {
    revert();
}

void MmcssRegistration::revert() {
    switch (std::exchange(level_, MmcssLevel::None)) {
    case MmcssLevel::None:
        return;
    case MmcssLevel::RealTime:
        AvRevertMmThreadCharacteristics(std::exchange(task_handle_, nullptr));
        return;
    case MmcssLevel::Nice:
        SetThreadPriority(GetCurrentThread(), old_priority_);
        return;
    }
}

MmcssRegistration join_mmcss(std::string_view task_name, bool raise) {
    MmcssRegistration reg;
    DWORD task_index = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(widen(task_name).c_str(), &task_index);
    if (task != nullptr) {
        if (raise) {
            AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
        }
        reg.task_handle_ = task;
        reg.level_ = MmcssLevel::RealTime;
        return reg;
    }
    // Read straight away, before another system call can replace it.
    const DWORD refused = GetLastError();
    // An unknown task is no reason to raise the thread: it returns unjoined, with no log line and
    // no priority change.
    if (refused == kInvalidTaskName) {
        return reg;
    }
    // Needed for this fallback alone; leaving a joined task goes through its handle.
    reg.old_priority_ = GetThreadPriority(GetCurrentThread());
    const int priority = raise ? THREAD_PRIORITY_HIGHEST : THREAD_PRIORITY_ABOVE_NORMAL;
    if (SetThreadPriority(GetCurrentThread(), priority)) {
        reg.level_ = MmcssLevel::Nice;
        KT_LOG_INFO("kt_rt",
                    "thread '{}': multimedia scheduling refused ({}); running at thread "
                    "priority {}",
                    kt_core::current_thread_name(), kt_core::windows_error_display(refused),
                    priority);
        return reg;
    }
    KT_LOG_WARN("kt_rt",
                "thread '{}': multimedia scheduling refused ({}) and thread priority {} too ({}); "
                "priority unchanged",
                kt_core::current_thread_name(), kt_core::windows_error_display(refused), priority,
                kt_core::windows_error_display(GetLastError()));
    return reg;
}

} // namespace kt_rt
