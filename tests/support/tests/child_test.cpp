/*
 * Tests child processes by running real shell commands, so it needs a POSIX shell, and Linux's
 * /proc to see what became of them. Most cases spawn a child, talk to it over its pipes and check
 * the exit status; others let the object go out of scope and check that the processes are gone.
 * Timing bounds are kept far below the 30 s sleeps, so a child that ends by itself cannot make a
 * test pass.
 */
#include "kt_test_support/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using kt_test_support::ChildOptions;
using kt_test_support::ChildProcess;

namespace {

// A process that has ended but not been reaped (a zombie) counts as gone.
bool alive(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the program name, which stands in parentheses and may itself hold
    // spaces or parentheses, hence the search from the end. In "42 (a) b) Z 1" the last ") " is at
    // 8 and the state, Z, at 10. A missing process gives empty text and counts as gone.
    auto close = text.rfind(") ");
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

ChildProcess start(std::vector<std::string> argv, std::vector<std::string> env = {},
                   std::vector<std::string> unset = {}) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.unset_env = std::move(unset);
    // A short grace keeps the tests quick whose child does not end when asked.
    o.grace = 300ms;
    auto c = ChildProcess::spawn(std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error();
    return std::move(*c);
}

TEST(ChildProcess, LinesGoInAndComeBackOut) {
    auto cat = start({"cat"});
    ASSERT_TRUE(cat.write_line("first"));
    // "second" is split over two writes to show that lines are cut at newlines, not where a write
    // ends.
    ASSERT_TRUE(cat.write("sec"));
    ASSERT_TRUE(cat.write("ond\nthird"));
    EXPECT_EQ(cat.read_line(2s), "first");
    EXPECT_EQ(cat.read_line(2s), "second");
    // Without its newline the last line arrives only once the output ends.
    EXPECT_EQ(cat.read_line(100ms), std::nullopt);
    // End of input makes cat exit, which ends its output and releases the unfinished "third"; the
    // read after that finds nothing left.
    cat.close_stdin();
    EXPECT_EQ(cat.read_line(2s), "third");
    EXPECT_EQ(cat.read_line(2s), std::nullopt);
    auto status = cat.wait(2s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(ChildProcess, EnvironmentIsInheritedSetAndUnset) {
    ::setenv("KT_CHILD_KEPT", "kept", 1);
    ::setenv("KT_CHILD_GONE", "there", 1);
    // ${KT_CHILD_GONE-unset} prints "unset" only when the variable is absent, so one that was
    // merely emptied would fail. KT_CHILD_NEW is given twice to show that the later entry wins.
    auto sh = start({"sh", "-c", "echo \"$KT_CHILD_KEPT|${KT_CHILD_GONE-unset}|$KT_CHILD_NEW\""},
                    {"KT_CHILD_NEW=old", "KT_CHILD_NEW=new"}, {"KT_CHILD_GONE"});
    EXPECT_EQ(sh.read_line(2s), "kept|unset|new");
}

TEST(ChildProcess, ExitCodesAndSignalsAreTold) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // A child has either an exit code or a signal, never both: the last script signals its own
    // shell, so its code must stay empty.
    for (const Case& c : {Case{"exit 0", 0, std::nullopt}, Case{"exit 3", 3, std::nullopt},
                          Case{"kill -TERM $$", std::nullopt, SIGTERM}}) {
        auto sh = start({"sh", "-c", c.script});
        auto status = sh.wait(2s);
        ASSERT_TRUE(status) << c.script;
        EXPECT_EQ(status->code, c.code) << c.script;
        EXPECT_EQ(status->signal, c.signal) << c.script;
    }
}

TEST(ChildProcess, MissingProgramIsAnError) {
    ChildOptions o;
    o.argv = {"/nonexistent/kt-no-such-program"};
    auto c = ChildProcess::spawn(std::move(o));
    ASSERT_FALSE(c.has_value());
    // The error has to name the program that could not be started.
    EXPECT_NE(c.error().find("kt-no-such-program"), std::string::npos) << c.error();
}

TEST(ChildProcess, DestructionStopsTheWholeGroupPromptly) {
    pid_t grandchild = 0;
    auto started = std::chrono::steady_clock::now();
    {
        // Ignores stdin closing and SIGTERM is delivered to a shell busy in `wait`: the
        // background sleep must still go with it.
        auto sh = start({"sh", "-c", "sleep 30 & echo $!; wait"});
        auto line = sh.read_line(2s);
        ASSERT_TRUE(line);
        // The shell prints the process id of its background sleep, the only way for the test to
        // find a process it did not start itself.
        grandchild = std::atoi(line->c_str());
        // Both calls must time out: the shell is still running and has nothing more to say, so it
        // is the end of the scope that stops it.
        EXPECT_EQ(sh.wait(100ms), std::nullopt);
        EXPECT_EQ(sh.read_line(100ms), std::nullopt);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_GT(grandchild, 0);
    // The sleep is not this process's own child and cannot be waited for, so its end is polled for
    // up to 1 s.
    for (int i = 0; i < 100 && alive(grandchild); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(alive(grandchild));
}

TEST(RunCommand, OutputStatusAndTimeout) {
    auto ok = kt_test_support::run_command({"sh", "-c", "echo out; echo err >&2; exit 2"}, 2s);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status.code, 2);
    // Both streams share one pipe and the shell writes them one after the other, so the order is
    // fixed.
    EXPECT_EQ(ok->output, "out\nerr\n");
    auto slow = kt_test_support::run_command({"sleep", "30"}, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().find("timed out"), std::string::npos);
}

TEST(ChildProcess, OutputGoesToAFileOrNowhere) {
    const auto file =
        std::filesystem::temp_directory_path() / fmt::format("kt-child-out-{}.log", ::getpid());
    // The temporary stream is closed at the end of this statement. The exact comparison below then
    // proves that spawn empties an existing file and does not append to it.
    std::ofstream(file) << "stale\n";
    ChildOptions o;
    o.argv = {"sh", "-c", "echo out; echo err >&2"};
    o.pipe_stdin = false;
    o.pipe_stdout = false;
    o.stdout_file = file.string();
    o.merge_stderr = true;
    auto logged = ChildProcess::spawn(std::move(o));
    ASSERT_TRUE(logged) << logged.error();
    // The file is read only after the shell has ended, when both lines are in it.
    ASSERT_TRUE(logged->wait(2s));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "out\nerr\n");
    std::filesystem::remove(file);

    ChildOptions q;
    // $$ is the shell's own id, so this asks where the shell's stderr leads; the answer still
    // comes back through the stdout pipe.
    q.argv = {"sh", "-c", "readlink /proc/$$/fd/2"};
    q.discard_output = true;
    auto quiet = ChildProcess::spawn(std::move(q));
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(quiet->read_line(2s), "/dev/null");
}

TEST(ChildProcess, ForkedBodyEndsWithItsResultAndGoesWithTheObject) {
    // The value the body returns becomes the exit code of the forked process.
    auto done = ChildProcess::fork([] { return 7; });
    ASSERT_TRUE(done) << done.error();
    auto status = done->wait(2s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);

    pid_t pid = 0;
    auto started = std::chrono::steady_clock::now();
    {
        auto stuck = ChildProcess::fork(
            [] {
                ::pause();
                return 0;
            },
            300ms);
        ASSERT_TRUE(stuck) << stuck.error();
        pid = stuck->pid();
        // A group id equal to the process id means that the child leads its own group, apart from
        // the test's.
        EXPECT_EQ(::getpgid(pid), pid) << "a process group of its own";
        EXPECT_EQ(stuck->wait(100ms), std::nullopt);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // No polling is needed here, unlike for the grandchild above: this is a direct child, and even
    // an unreaped one counts as gone.
    EXPECT_FALSE(alive(pid));
}

TEST(RunCommand, OptionsKeepStderrApart) {
    ChildOptions o;
    o.argv = {"sh", "-c", "echo out; echo err >&2; echo \"$KT_RUN_SET\""};
    o.env = {"KT_RUN_SET=set"};
    // Discarding drops stderr only, because run_command still pipes stdout; "err" is therefore
    // missing from the output.
    o.discard_output = true;
    auto r = kt_test_support::run_command(std::move(o), 2s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->output, "out\nset\n");
}

TEST(OnPath, FindsProgramsAsTheShellDoes) {
    struct Case {
        const char* program;
        bool found;
    };
    // The cases cover a bare name looked up on PATH, a path taken as it stands, and the empty
    // name, which is never found.
    for (const Case& c :
         {Case{"sh", true}, Case{"/bin/sh", true}, Case{"kt-no-such-program", false},
          Case{"/nonexistent/sh", false}, Case{"", false}}) {
        EXPECT_EQ(kt_test_support::on_path(c.program), c.found) << c.program;
    }
}

} // namespace
