/*
 * Checks that a panic leaves a record in the log file, both when the program carries on and when
 * the process dies of it. The first test reports panics from short-lived threads and compares the
 * file with what went to standard error. The second needs a child process, because an uncaught
 * exception aborts it, and reads the log through a pipe that stalls the writer thread.
 */
#include "kestrune_lib/paths.hpp"
#include "kt_core/log_format.hpp"
#include "kt_core/panic.hpp"
#include "src/init.hpp"
#include "support.hpp"

#include <csignal>
#include <stdexcept>
#include <thread>

namespace kestrune_lib::logging {
namespace {

using namespace std::chrono;
using namespace test;

class PanicHookTest : public testing::Test {
protected:
    InitOptions options() const {
        return InitOptions{.folder = dir_.path(),
                           .now = system_clock::now(),
                           .version = "1.0.0",
                           .filter = kt_core::log::Filter::builtin_default()};
    }
    std::string log_text() const {
        const auto files = paths::list_log_files(dir_.path());
        return files.empty() ? std::string() : read_file(files.front());
    }

    TempDir dir_;
    // Declared after `dir_` and so destroyed before it: the earlier sink is back in place by the
    // time the folder is deleted.
    SinkRestore restore_;
};

TEST_F(PanicHookTest, RecordNamesTheFailingThread) {
    struct Case {
        const char* name; // nullptr: a thread nobody named
        const char* shown;
    };
    const Case cases[] = {{"kt-video-decode", "kt-video-decode"}, {nullptr, "unnamed"}};
    std::string standard_reports;
    {
        // The guard's scope closes before the file is read, so queued records have been written by
        // then.
        LogGuard guard = init_with(options());
        testing::internal::CaptureStderr();
        for (const Case& c : cases) {
            std::thread([&] {
                if (c.name != nullptr) {
                    kt_core::set_current_thread_name(c.name);
                }
                kt_core::report_panic("decoder.cpp:42: frame too large");
            }).join();
        }
        standard_reports = testing::internal::GetCapturedStderr();
    }
    const std::string text = log_text();
    for (const Case& c : cases) {
        // The expected text runs on into a following line numbered 0, so a record holding the
        // message alone would not match.
        const std::string head = fmt::format(
            " ERROR panic: panic in thread '{}': decoder.cpp:42: frame too large\n   0: ", c.shown);
        EXPECT_NE(text.find(head), std::string::npos) << text;
        // The hook that was there before ours still reports.
        EXPECT_NE(standard_reports.find(fmt::format(
                      "thread '{}' panicked: decoder.cpp:42: frame too large\n", c.shown)),
                  std::string::npos)
            << standard_reports;
    }
}

// An exception escaping a thread ends the process; its record must reach the file before the
// abort, although the writer thread is stalled behind a slow disk at that moment.
TEST_F(PanicHookTest, UncaughtExceptionIsLoggedBeforeTheProcessEnds) {
    // One time serves both the pipe's name and the logger's start. With two clock readings, a run
    // across midnight UTC could open a different file from the one the parent reads.
    const auto now = system_clock::now();
    const std::string day = kt_core::log::format_utc_time(now).substr(0, 10);
    const ChildLog child =
        run_with_stalled_log(dir_.path() / ("kestrune." + day + ".log"), [&](int done) {
            InitOptions opts = options();
            opts.now = now;
            // Leaked on purpose: no destructor can write out the queue, which leaves that to the
            // panic path.
            new LogGuard(init_with(opts));
            for (int i = 0; i < 5000; ++i) {
                KT_LOG_WARN("kt_session", "filler {}", i);
            }
            notify_parent(done);
            // The exception leaves the thread's function, which makes the runtime call
            // std::terminate, so the child ends by SIGABRT and never returns from `body`.
            std::thread([] {
                kt_core::set_current_thread_name("kt-transport");
                throw std::runtime_error("socket gone");
            }).join();
        });
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.status;
    EXPECT_EQ(WTERMSIG(child.status), SIGABRT);
    EXPECT_NE(child.text.find(" ERROR panic: panic in thread 'kt-transport': uncaught exception "
                              "of type std::runtime_error: socket gone\n"),
              std::string::npos)
        << child.text.substr(child.text.size() > 2000 ? child.text.size() - 2000 : 0);
}

} // namespace
} // namespace kestrune_lib::logging
