#pragma once
// How the kernel schedules the threads of the test's own process, found by their names, and what
// this machine grants a thread that asks for a class: a test of a thread's class compares the two
// rather than a fixed policy, since a container may refuse real-time scheduling or even a raised
// nice value.

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kt_test_support {

struct ThreadClass {
    int policy = -1;
    int priority = 0;
    int nice = 0;
    bool operator==(const ThreadClass&) const = default;
};

inline void PrintTo(const ThreadClass& c, std::ostream* os) {
    *os << "policy " << c.policy << ", priority " << c.priority << ", nice " << c.nice;
}

inline ThreadClass thread_class_of(pid_t tid) {
    ThreadClass c;
    c.policy = sched_getscheduler(tid);
    sched_param param{};
    (void)sched_getparam(tid, &param);
    c.priority = param.sched_priority;
    c.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return c;
}

// The threads of this process whose names start with `prefix`; the kernel keeps 15 bytes of a
// name, so a longer prefix matches on those.
inline std::vector<pid_t> threads_named(std::string_view prefix) {
    const std::string_view kept = prefix.substr(0, 15);
    std::vector<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(kept)) {
            out.push_back(std::stoi(task.path().filename().string()));
        }
    }
    return out;
}

// The class a fresh thread of this process ends up in after `join` (which asks for one and keeps
// it until it returns its registration).
template <typename Join>
ThreadClass class_granted(Join join) {
    ThreadClass c;
    std::thread([&] {
        const auto registration = join();
        c = thread_class_of(gettid());
    }).join();
    return c;
}

} // namespace kt_test_support
