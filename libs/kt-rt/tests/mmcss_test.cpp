#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/mmcss.hpp"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

struct Scheduling {
    int policy = 0;
    int priority = 0;
    int nice = 0;
    bool operator==(const Scheduling&) const = default;
};

Scheduling current() {
    Scheduling s;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return s;
}

class CountingSink : public kt_core::log::Sink {
public:
    bool enabled(kt_core::log::Level, std::string_view) const override { return true; }
    void write(const kt_core::log::Record& r) override {
        if (r.target == "kt_rt") {
            std::lock_guard lock(m);
            lines.emplace_back(r.message);
        }
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// Run on a thread of its own so that a test cannot leave the test runner's thread changed.
template <typename F>
void on_thread(F f) {
    auto thread = kt_core::spawn("kt-mmcss-test", std::move(f));
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->join());
}

TEST(Mmcss, UnknownTaskJoinsNothingAndChangesNothing) {
    on_thread([] {
        for (const char* name : {"", "Unknown Task", "Pro Audio ", "ProAudio"}) {
            const Scheduling before = current();
            auto reg = kt_rt::join_mmcss(name, true);
            EXPECT_FALSE(reg.joined()) << name;
            EXPECT_EQ(current(), before) << name;
        }
    });
}

// Capabilities are per thread on Linux: dropping CAP_SYS_NICE from this thread's effective set
// makes it an ordinary user as far as scheduling goes, bound by RLIMIT_RTPRIO and RLIMIT_NICE.
// Returns whether the thread had it.
bool drop_sys_nice(bool drop) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const bool had = (data[0].effective & (1u << CAP_SYS_NICE)) != 0;
    if (drop) {
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        EXPECT_EQ(syscall(SYS_capset, &header, data), 0);
    }
    return had;
}

class Limit {
public:
    Limit(int resource, rlim_t value) : resource_(resource) {
        getrlimit(resource_, &saved_);
        rlimit wanted{value, std::max(value, saved_.rlim_max)};
        ok_ = setrlimit(resource_, &wanted) == 0;
    }
    ~Limit() { setrlimit(resource_, &saved_); }
    bool ok() const { return ok_; }

private:
    int resource_;
    rlimit saved_{};
    bool ok_ = false;
};

// Each level the limits allow, one log line for each fallback, and the thread back where it was
// once the registration goes. A case whose limits this machine cannot set is skipped.
TEST(Mmcss, ProAudioJoinsAtTheBestPermittedLevelAndReverts) {
    struct Case {
        bool privileged; // keeps CAP_SYS_NICE (skipped where the process has not got it)
        rlim_t rtprio;
        rlim_t nice; // lowest nice allowed: 20 - this
        kt_rt::MmcssLevel level;
        std::size_t log_lines;
    };
    const Case cases[] = {
        {true, 0, 0, kt_rt::MmcssLevel::RealTime, 0},
        {false, 0, 0, kt_rt::MmcssLevel::None, 1},
        {false, 0, 40, kt_rt::MmcssLevel::Nice, 1},
        {false, 99, 0, kt_rt::MmcssLevel::RealTime, 0},
    };
    for (const Case& c : cases) {
        Limit rtprio(RLIMIT_RTPRIO, c.rtprio);
        Limit nice(RLIMIT_NICE, c.nice);
        if (!rtprio.ok() || !nice.ok()) {
            std::printf("skipped: cannot set RLIMIT_RTPRIO %lu and RLIMIT_NICE %lu here\n",
                        static_cast<unsigned long>(c.rtprio), static_cast<unsigned long>(c.nice));
            continue;
        }
        auto sink = std::make_shared<CountingSink>();
        auto previous = kt_core::log::set_sink(sink);
        on_thread([&] {
            if (!drop_sys_nice(!c.privileged) && c.privileged) {
                std::printf("skipped: no CAP_SYS_NICE here\n");
                return;
            }
            const Scheduling before = current();
            {
                auto reg = kt_rt::join_mmcss("pro audio", true);
                const Scheduling during = current();
                EXPECT_EQ(reg.level(), c.level);
                EXPECT_EQ(reg.joined(), c.level != kt_rt::MmcssLevel::None);
                switch (reg.level()) {
                case kt_rt::MmcssLevel::RealTime:
                    EXPECT_EQ(during.policy, SCHED_FIFO);
                    EXPECT_GT(during.priority, 0);
                    break;
                case kt_rt::MmcssLevel::Nice:
                    EXPECT_LT(during.nice, before.nice);
                    break;
                case kt_rt::MmcssLevel::None:
                    EXPECT_EQ(during, before);
                    break;
                }
                EXPECT_EQ(sink->lines.size(), c.log_lines);
            }
            EXPECT_EQ(current(), before);
        });
        kt_core::log::set_sink(previous);
    }
}

} // namespace
