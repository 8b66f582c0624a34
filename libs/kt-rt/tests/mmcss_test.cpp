#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/mmcss.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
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

// Whatever this machine permits, the thread is joined at the best level it allows, logs one line
// when it had to fall back, and is back where it was once the registration goes.
TEST(Mmcss, ProAudioJoinsAtTheBestPermittedLevelAndReverts) {
    auto sink = std::make_shared<CountingSink>();
    auto previous = kt_core::log::set_sink(sink);
    on_thread([&] {
        const Scheduling before = current();
        {
            auto reg = kt_rt::join_mmcss("pro audio", true);
            const Scheduling during = current();
            switch (reg.level()) {
            case kt_rt::MmcssLevel::RealTime:
                EXPECT_EQ(during.policy, SCHED_FIFO);
                EXPECT_GT(during.priority, 0);
                EXPECT_TRUE(sink->lines.empty());
                break;
            case kt_rt::MmcssLevel::Nice:
                EXPECT_LT(during.nice, before.nice);
                EXPECT_EQ(sink->lines.size(), 1u);
                break;
            case kt_rt::MmcssLevel::None:
                EXPECT_EQ(during, before);
                EXPECT_EQ(sink->lines.size(), 1u);
                break;
            }
        }
        EXPECT_EQ(current(), before);
    });
    kt_core::log::set_sink(previous);
}

} // namespace
