// The window thread draws in the class it started in and reads input in the raised one.
#include "kt_rt/mmcss.hpp"
#include "linux/thread_class.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace kt_render {
namespace {

TEST(ThreadClass, DrawingLeavesTheRaisedClassAndComesBackToIt) {
    // On a thread of its own: the test runner's thread stays as it was.
    std::thread([] {
        const ThreadClass ordinary = ThreadClass::current();
        const auto registration = kt_rt::join_mmcss("Pro Audio", false);
        const ThreadClass raised = ThreadClass::current();
        if (raised == ordinary) {
            GTEST_SKIP() << "this machine raises no thread's priority";
        }
        for (int frame = 0; frame < 2; ++frame) {
            {
                const OrdinaryWhileDrawing drawing(ordinary, raised);
                EXPECT_EQ(ThreadClass::current(), ordinary);
            }
            EXPECT_EQ(ThreadClass::current(), raised);
        }
    }).join();
}

} // namespace
} // namespace kt_render
