// The JACK test servers leave nothing behind: libjack's table of servers has eight places and
// every JACK test on the machine skips or fails once they are gone, so a leak shows only days
// later and far from its cause.

#include "kt_test_support/jackd.hpp"
#include "kt_test_support/temp_dir.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;
using kt_test_support::JackdServer;

namespace {

// Entries in /dev/shm that belong to a server of that name.
std::vector<std::string> files_of(const std::string& server_name) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string file = entry.path().filename().string();
        if (file.find("_" + server_name + "_") != std::string::npos) {
            found.push_back(file);
        }
    }
    return found;
}

// A process that has ended but not been reaped (a zombie) counts as gone.
bool still_running(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(") ");
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A server that keeps its place in libjack's table after it is gone makes the ninth round fail
// to start; a killed one is the case that matters, as a stopped one gives its place back itself.
TEST(JackdServer, RoundsBeyondLibjacksEightPlacesStartAndLeaveNothing) {
    struct Case {
        bool killed;
        int rounds;
    };
    for (const auto [killed, rounds] : {Case{false, 2}, Case{true, 9}}) {
        for (int round = 0; round < rounds; ++round) {
            std::string name;
            {
                JackdServer server;
                KT_REQUIRE_JACKD(server);
                name = server.name();
                EXPECT_FALSE(files_of(name).empty()) << "the server's socket was not found";
                if (killed) {
                    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
                }
            }
            EXPECT_EQ(files_of(name), std::vector<std::string>{})
                << (killed ? "killed" : "stopped") << " round " << round;
        }
    }
}

TEST(JackdServer, ServersAtOnceHaveNamesOfTheirOwn) {
    JackdServer first;
    KT_REQUIRE_JACKD(first);
    JackdServer second;
    KT_REQUIRE_JACKD(second);
    EXPECT_NE(first.name(), second.name());
    // The later server is the one this process's clients find.
    EXPECT_EQ(std::getenv("JACK_DEFAULT_SERVER"), second.name());
    for (const JackdServer* server : {&first, &second}) {
        const auto lsp = server->command({"jack_lsp"});
        ASSERT_TRUE(lsp);
        EXPECT_TRUE(lsp->status.success()) << server->name() << ": " << lsp->output;
    }
}

// A test process that dies (an abort, a crash, ctest's kill) runs no destructor; its server must
// stop all the same and give back its place and its name.
TEST(JackdServer, AServerEndsWithTheProcessThatMadeIt) {
    {
        JackdServer probe;
        KT_REQUIRE_JACKD(probe);
    }
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    auto child = ChildProcess::fork([&] {
        ::close(report[0]);
        JackdServer server;
        const std::string line = fmt::format("{} {}\n", server.pid(), server.name());
        if (::write(report[1], line.data(), line.size()) < 0) {
            ::_exit(2);
        }
        ::_exit(server.running() ? 0 : 1); // no destructor runs
        return 0;
    });
    ::close(report[1]);
    ASSERT_TRUE(child) << child.error();
    std::string said;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') {
        said += c;
    }
    ::close(report[0]);
    const auto status = child->wait(30s);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->code, 0) << "the server in the child did not start: " << said;
    const auto space = said.find(' ');
    ASSERT_NE(space, std::string::npos) << said;
    const pid_t jackd = std::stoi(said.substr(0, space));
    const std::string name = said.substr(space + 1);

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (still_running(jackd) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(still_running(jackd)) << "jackd outlived the process that made it";
    EXPECT_EQ(files_of(name), std::vector<std::string>{});
    JackdServer next;
    EXPECT_TRUE(next.running()) << next.why();
}

TEST(JackdServer, OnlyTheNamedServersFilesAreRemoved) {
    kt_test_support::TempDir folder;
    const std::vector<std::string> removed{"jack_kt-test-1_0_0", "jack_sem.0_kt-test-1_system",
                                           "jack_sem.1000_kt-test-1_freewheel"};
    const std::vector<std::string> kept{
        "jack-shm-registry",   "jack-0-0",
        "jack_kt-test-10_0_0", "jack_kt-test-1-5_0_0",
        "jack_db-0",           "jack_sem.0_kt-test-10_system",
        "kt-test-1",           "KtHostMidi.1.0",
    };
    for (const auto& file : removed) {
        std::ofstream(folder.path() / file) << "x";
    }
    for (const auto& file : kept) {
        std::ofstream(folder.path() / file) << "x";
    }
    kt_test_support::remove_jack_server_files(folder.path().string(), "kt-test-1");
    for (const auto& file : removed) {
        EXPECT_FALSE(std::filesystem::exists(folder.path() / file)) << file;
    }
    for (const auto& file : kept) {
        EXPECT_TRUE(std::filesystem::exists(folder.path() / file)) << file;
    }
}

// A skip counts as a pass; where jackd is installed, CI must see a server that would not start.
TEST(JackdServer, AServerThatDidNotStartFailsOnlyInCi) {
    kt_test_support::TempDir empty;
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    const bool installed = kt_test_support::on_path("jackd");
    struct Case {
        const char* ci;
        bool empty_path;
        bool required;
    };
    for (const Case& c : {Case{"true", false, installed}, Case{nullptr, false, false},
                          Case{"false", false, false}, Case{"true", true, false}}) {
        ScopedEnv ci("CI", c.ci);
        ScopedEnv search("PATH", c.empty_path ? empty.path().c_str() : path.c_str());
        const JackdServer server;
        EXPECT_EQ(server.required(), c.required)
            << "CI=" << (c.ci ? c.ci : "(unset)") << (c.empty_path ? ", no jackd" : "");
    }
}

} // namespace
