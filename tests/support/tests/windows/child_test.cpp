/*
 * Runs a small helper program through ChildProcess and run_command to check pipes, argument
 * quoting, environment, exit codes, timeouts and the ending of whole process trees on Windows.
 * Most tests get a child from start(), whose first argument picks the helper's mode, and then read
 * its output line by line in the order it was written. running() asks the system by process id, so
 * it still answers after the ChildProcess object is gone.
 */
#include "kt_test_support/child.hpp"

#include <gtest/gtest.h>
#include <windows.h>

using namespace std::chrono_literals;
using kt_test_support::ChildOptions;
using kt_test_support::ChildProcess;

namespace {

// Beside the test program in the build tree.
std::string helper() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1) + "kt_test_support_child_helper.exe";
}

// `args` follow the program name; `env` holds NAME=value entries, `unset` bare names.
ChildProcess start(std::vector<std::string> args, std::vector<std::string> env = {},
                   std::vector<std::string> unset = {}) {
    ChildOptions o;
    o.argv = {helper()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.unset_env = std::move(unset);
    o.grace = 300ms;
    auto c = ChildProcess::spawn(std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error();
    return std::move(*c);
}

bool running(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    // An ended process can still be opened while someone holds a handle to it, so opening it
    // proves nothing. Its handle is signalled once it has ended; a zero wait that times out means
    // it is alive.
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

TEST(WindowsChild, LinesGoInAndComeBackOut) {
    auto echo = start({"echo"});
    ASSERT_TRUE(echo.write_line("first"));
    // One line split over two writes, with the start of the next behind it: the child must see
    // "second" whole.
    ASSERT_TRUE(echo.write("sec"));
    ASSERT_TRUE(echo.write("ond\nthird"));
    EXPECT_EQ(echo.read_line(10s), "first");
    EXPECT_EQ(echo.read_line(10s), "second");
    // "third" has no newline, so the helper's getline returns it only when stdin ends.
    echo.close_stdin();
    EXPECT_EQ(echo.read_line(10s), "third");
    EXPECT_EQ(echo.read_line(10s), std::nullopt);
    // read_line also gives nullopt on a timeout; this tells the end of the output from a slow
    // child.
    EXPECT_TRUE(echo.stdout_closed());
    auto status = echo.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// The command line is one string on Windows: each argument must come back whole, however it
// mixes spaces, quotes and backslashes.
TEST(WindowsChild, ArgumentsArriveAsGiven) {
    const std::vector<std::string> args = {"plain",
                                           "two words",
                                           "",
                                           "say \"hi\"",
                                           "C:\\dir\\",
                                           "C:\\dir with space\\",
                                           "back\\\\\"quote",
                                           "tab\there",
                                           "\\\\server\\share",
                                           "é ü"};
    std::vector<std::string> argv = {"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = start(argv);
    for (const auto& arg : args) {
        EXPECT_EQ(child.read_line(10s), arg);
    }
    // Catches an argument that was split in a way that leaves extra lines at the end.
    EXPECT_EQ(child.read_line(10s), std::nullopt);
}

TEST(WindowsChild, EnvironmentIsInheritedSetAndUnset) {
    SetEnvironmentVariableA("KT_CHILD_KEPT", "kept");
    SetEnvironmentVariableA("KT_CHILD_GONE", "there");
    // KT_CHILD_NEW is given twice and the later value must win. The name to unset is in lower case
    // on purpose, as Windows ignores case in variable names.
    auto child = start({"env", "KT_CHILD_KEPT", "KT_CHILD_GONE", "KT_CHILD_NEW"},
                       {"KT_CHILD_NEW=old", "KT_CHILD_NEW=new"}, {"kt_child_gone"});
    EXPECT_EQ(child.read_line(10s), "kept");
    EXPECT_EQ(child.read_line(10s), "unset");
    EXPECT_EQ(child.read_line(10s), "new");
}

TEST(WindowsChild, RunCommandJoinsStderrAndReportsTheExitCode) {
    for (const int code : {0, 3, 255}) {
        auto result = kt_test_support::run_command({helper(), "exit", std::to_string(code)}, 30s);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->status.code, code);
        EXPECT_EQ(result->status.success(), code == 0);
        // Looks for each text anywhere, as the order in which the two streams arrive is not what
        // is tested.
        EXPECT_NE(result->output.find("out"), std::string::npos);
        EXPECT_NE(result->output.find("err"), std::string::npos);
    }
}

// A child that outlives its stdin, and the process it started, both end with the object.
TEST(WindowsChild, DropEndsTheChildAndWhatItStarted) {
    DWORD child_pid = 0;
    DWORD grandchild_pid = 0;
    {
        auto child = start({"hang", "spawn"});
        const auto pid_line = child.read_line(10s);
        ASSERT_TRUE(pid_line);
        // In this mode the helper prints the process id of its own child first and "ready" after
        // it, so the lines must be read in this order.
        grandchild_pid = static_cast<DWORD>(std::stoul(*pid_line));
        ASSERT_EQ(child.read_line(10s), "ready");
        child_pid = static_cast<DWORD>(child.pid());
        // Both must be alive here, or the checks after the scope would pass without the destructor
        // having done anything.
        ASSERT_TRUE(running(child_pid));
        ASSERT_TRUE(running(grandchild_pid));
    }
    // There is no waiting or retry, so both processes must have ended by the time the destructor
    // returns.
    EXPECT_FALSE(running(child_pid));
    EXPECT_FALSE(running(grandchild_pid));
}

TEST(WindowsChild, KillEndsAChildThatWillNotStop) {
    auto child = start({"hang"});
    ASSERT_EQ(child.read_line(10s), "ready");
    // A zero timeout just polls: nullopt means still running, and the child can be waited for
    // again later.
    EXPECT_EQ(child.wait(0ms), std::nullopt);
    child.kill();
    auto status = child.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->success());
}

TEST(WindowsChild, FailuresAreReportedNotHidden) {
    ChildOptions missing_options;
    missing_options.argv = {"kt-no-such-program"};
    auto missing = ChildProcess::spawn(missing_options);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("kt-no-such-program"), std::string::npos);
    // An empty argv names no program and must come back as an error.
    EXPECT_FALSE(ChildProcess::spawn(ChildOptions{}).has_value());
    ChildOptions kept_options;
    kept_options.argv = {helper(), "exit", "0"};
    // Asking to keep a descriptor must make spawn fail here, even though the program itself
    // exists.
    kept_options.keep_fds = {3};
    auto kept = ChildProcess::spawn(kept_options);
    EXPECT_FALSE(kept);

    // The helper never ends in this mode, so the 200 ms limit is always reached, and the result is
    // an error rather than a status.
    auto slow = kt_test_support::run_command({helper(), "hang"}, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().find("timed out"), std::string::npos);
}

TEST(WindowsChild, OnPathFindsProgramsAsCreateProcessWould) {
    // The name is found with and without its .exe extension.
    EXPECT_TRUE(kt_test_support::on_path("cmd"));
    EXPECT_TRUE(kt_test_support::on_path("cmd.exe"));
    EXPECT_FALSE(kt_test_support::on_path("kt-no-such-program"));
    EXPECT_FALSE(kt_test_support::on_path(""));
}

} // namespace
