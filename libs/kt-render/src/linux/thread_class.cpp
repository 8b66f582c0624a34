#include "linux/thread_class.hpp"

#include <cerrno>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kt_render {

ThreadClass ThreadClass::current() {
    ThreadClass c;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &c.policy, &param);
    c.priority = param.sched_priority;
    errno = 0;
    c.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return c;
}

void ThreadClass::apply() const {
    sched_param param{};
    param.sched_priority = priority;
    (void)pthread_setschedparam(pthread_self(), policy, &param);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

OrdinaryWhileDrawing::OrdinaryWhileDrawing(const ThreadClass& ordinary, const ThreadClass& input)
    : input_(input), changed_(ordinary != input) {
    if (changed_) {
        ordinary.apply();
    }
}

OrdinaryWhileDrawing::~OrdinaryWhileDrawing() {
    if (changed_) {
        input_.apply();
    }
}

} // namespace kt_render
