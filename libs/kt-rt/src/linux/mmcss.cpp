/*
 * Moves the calling thread to real-time scheduling, or failing that to a better nice value, for as
 * long as a registration object lives. join_mmcss saves the thread's policy, priority and nice
 * value before it changes any of them, then records in level_ which change took hold. revert reads
 * level_ to undo just that change. Both act on the calling thread, so a registration must be
 * destroyed, or assigned over, on the thread that joined.
 */
#include "kt_rt/mmcss.hpp"

#include "kt_core/log.hpp"
#include "kt_core/os_error.hpp"
#include "kt_core/panic.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace kt_rt {

namespace {

// The task classes the system knows, with the SCHED_FIFO priority and the nice value each is given
// (low real-time priorities: enough to run before every ordinary thread, below the kernel's own).
struct Task {
    std::string_view name;
    int fifo_priority;
    int nice;
};
constexpr std::array kTasks = {
    Task{"Pro Audio", 10, -15},    Task{"Audio", 8, -10}, Task{"Capture", 8, -10},
    Task{"Playback", 8, -10},      Task{"Games", 6, -10}, Task{"Distribution", 4, -5},
    Task{"Window Manager", 4, -5},
};
// What `raise` adds within the task.
constexpr int kRaiseFifo = 2;
constexpr int kRaiseNice = -5;

int thread_nice() {
    errno = 0;
    // Linux keeps the nice value per thread, so a thread id passed as the process touches this
    // thread alone.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

bool set_thread_nice(int nice) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0;
}

} // namespace

// The source drops to None, so its destructor leaves the scheduling alone and just one object
// reverts.
MmcssRegistration::MmcssRegistration(MmcssRegistration&& other) noexcept
    : level_(std::exchange(other.level_, MmcssLevel::None)), old_policy_(other.old_policy_),
      old_priority_(other.old_priority_), old_nice_(other.old_nice_) {}

MmcssRegistration& MmcssRegistration::operator=(MmcssRegistration&& other) noexcept {
    if (this != &other) {
        // Undoes this object's own change before its saved values are overwritten.
        revert();
        level_ = std::exchange(other.level_, MmcssLevel::None);
        old_policy_ = other.old_policy_;
        old_priority_ = other.old_priority_;
        old_nice_ = other.old_nice_;
    }
    return *this;
}

MmcssRegistration::~MmcssRegistration() {
    revert();
}

void MmcssRegistration::revert() {
    // Clearing the level first makes a second revert do nothing.
    switch (std::exchange(level_, MmcssLevel::None)) {
    case MmcssLevel::None:
        return;
    case MmcssLevel::RealTime: {
        sched_param param{};
        param.sched_priority = old_priority_;
        pthread_setschedparam(pthread_self(), old_policy_, &param);
        return;
    }
    case MmcssLevel::Nice:
        set_thread_nice(old_nice_);
        return;
    }
}

MmcssRegistration join_mmcss(std::string_view task_name, bool raise) {
    MmcssRegistration reg;
    const Task* task = nullptr;
    for (const Task& t : kTasks) {
        // Task names are looked up without regard to case, as the other platform's registry does.
        if (std::ranges::equal(t.name, task_name, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            task = &t;
        }
    }
    // A name of another length never matches, so an empty one or "Pro Audio " with its trailing
    // space ends here, the thread untouched.
    if (task == nullptr) {
        return reg;
    }
    sched_param old{};
    pthread_getschedparam(pthread_self(), &reg.old_policy_, &old);
    reg.old_priority_ = old.sched_priority;
    reg.old_nice_ = thread_nice();

    sched_param param{};
    param.sched_priority = task->fifo_priority + (raise ? kRaiseFifo : 0);
    // This call returns its error number rather than setting errno, so the number is kept for the
    // log lines below.
    const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (refused == 0) {
        reg.level_ = MmcssLevel::RealTime;
        return reg;
    }
    // The floor is the lowest nice value Linux has: raised "Pro Audio" gives -15 - 5 = -20, just
    // on it.
    const int nice = std::max(task->nice + (raise ? kRaiseNice : 0), -20);
    if (set_thread_nice(nice)) {
        reg.level_ = MmcssLevel::Nice;
        KT_LOG_INFO("kt_rt", "thread '{}': real-time scheduling refused ({}); running at nice {}",
                    kt_core::current_thread_name(), kt_core::OsError{refused}.display(), nice);
        return reg;
    }
    KT_LOG_WARN("kt_rt",
                "thread '{}': real-time scheduling refused ({}) and nice {} too ({}); priority "
                "unchanged",
                kt_core::current_thread_name(), kt_core::OsError{refused}.display(), nice,
                kt_core::OsError::last().display());
    return reg;
}

} // namespace kt_rt
