// Start-up of the whole program: from exec to the first frame of the interface, as the program
// logs it ("interface painted"). Runs on a virtual display with a window manager that the
// benchmark starts and stops itself; each iteration starts the program with empty folders.

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Times a program from spawn until its log reports a painted interface. One virtual display serves
// the whole run, while each iteration gets emptied folders and a new process. The program's log
// files are the only signal back: the benchmark polls them, takes the elapsed time at the first
// match, then stops the process and deletes its folders.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the child's pid, or -1 if it could not be started, which stop() accepts. The arguments
// are taken by value because argv needs writable strings.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env,
            int stdout_fd = -1) {
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        env_storage.emplace_back(*e);
    }
    env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
    // Pointers are taken only once env_storage is complete, since a later insertion could
    // reallocate it and leave them dangling. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : env_storage) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    // Without this check a failed spawn's -1 would reach kill(), where it addresses every process
    // the user may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Reaps the child, so on return it has ended and no longer writes to its folders.
        waitpid(pid, nullptr, 0);
    }
}

// Xvfb on a display it picks itself, and openbox on it.
struct Display {
    pid_t xvfb = -1;
    pid_t wm = -1;
    std::string name;

    Display() {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        // Xvfb inherits the pipe's write end and writes its chosen display number there once it is
        // ready.
        xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
                      "-nolisten", "tcp"},
                     {});
        // The parent's copy must be closed before the read: if Xvfb fails to start, the read then
        // sees end of file instead of blocking, and name stays empty.
        close(fds[1]);
        char buf[32] = {};
        const ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0) {
            return;
        }
        // Drops the trailing newline: "99\n" gives n = 3 and the name ":99".
        name = ":" + std::string(buf, static_cast<std::size_t>(n - 1));
        wm = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + name});
    }
    ~Display() {
        stop(wm);
        stop(xvfb);
    }
};

// With the error code, a log folder that does not exist yet yields an empty iteration, so the
// answer is false rather than an exception.
bool painted(const fs::path& logs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec)) {
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        if (s.str().find("interface painted") != std::string::npos) {
            return true;
        }
    }
    return false;
}

void BM_StartToFirstPaint(benchmark::State& state) {
    static Display display;
    if (display.name.empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    for (auto _ : state) {
        const fs::path home =
            fs::temp_directory_path() / ("kt-shell-bench-" + std::to_string(getpid()));
        fs::remove_all(home);
        fs::create_directories(home);
        const auto start = Clock::now();
        const pid_t program = spawn({KT_PROGRAM_PATH},
                                    {"DISPLAY=" + display.name, "HOME=" + home.string(),
                                     "XDG_STATE_HOME=" + (home / "state").string(),
                                     "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(),
                                     "XDG_CACHE_HOME=" + (home / "cache").string(),
                                     "NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0"},
                                    -1);
        std::optional<double> seconds;
        const fs::path logs = home / "state" / "Kestrune" / "logs";
        // Polling every 5 ms makes the result late by up to about one sleep plus one log scan,
        // small against a start-up.
        while (Clock::now() - start < std::chrono::seconds(60)) {
            if (painted(logs)) {
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop(program);
        fs::remove_all(home);
        if (!seconds) {
            state.SkipWithError("the interface never painted");
            return;
        }
        // UseManualTime reports this value, so folder setup, shutdown and cleanup are not counted.
        state.SetIterationTime(*seconds);
    }
}
BENCHMARK(BM_StartToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
