// A DAW we did not write drives the Vido plug-in: a headless Ardour session (ardour7-lua on JACK's
// dummy driver) with Vido last on the master bus, while this test plays the desktop program and
// reads the section with the program's own reader. Everything runs in a mount namespace with a
// private /dev/shm, which holds JACK's shared memory and our section alike.

#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "kt_test_support/child.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt_link_shm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kLuaSession = "/usr/bin/ardour7-lua";
const char* const kScanner = "/usr/lib/ardour7/ardour-vst3-scanner";
const char* const kJackd = "/usr/bin/jackd";

// A child process with its own environment, its output in a log file; stopped (SIGTERM, then
// SIGKILL after five seconds) when dropped.
class Process {
public:
    Process(std::vector<std::string> argv, const std::vector<std::string>& env,
            const fs::path& log) {
        kt_test_support::ChildOptions options;
        options.argv = std::move(argv);
        // Ours replace the inherited variables of the same names.
        options.env = env;
        options.pipe_stdin = false;
        options.pipe_stdout = false;
        options.stdout_file = log.string();
        options.merge_stderr = true;
        options.grace = 5s;
        if (auto started = kt_test_support::ChildProcess::spawn(std::move(options))) {
            child_.emplace(std::move(*started));
        }
    }

    bool started() const { return child_.has_value(); }

    // The exit status, or -1 when the process is still running at the deadline.
    int wait_exit(std::chrono::milliseconds limit) {
        if (!child_) {
            return -1;
        }
        const auto status = child_->wait(limit);
        if (!status) {
            return -1;
        }
        return status->code ? *status->code : 128 + status->signal.value_or(0);
    }

private:
    std::optional<kt_test_support::ChildProcess> child_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kScript = R"lua(
AudioEngine:set_backend("JACK", "", "")
assert(AudioEngine:start(false) == 0, "engine did not start")
local session = create_session(SESSION_DIR, "kt-link", 48000)
assert(session, "no session")
io.stderr:write("adding Vido\n")
local vido = ARDOUR.LuaAPI.new_plugin(Session, "Kestrune Vido", ARDOUR.PluginType.VST3, "")
assert(not vido:isnil(), "Kestrune Vido not found")
assert(Session:master_out():add_processor_by_index(vido, -1, nil, true) == 0, "not added")
vido:activate()
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(2000000)
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(300000)
close_session()
print("session closed")
)lua";

TEST(ArdourSession, VidoOnTheMasterBusFeedsTheProgramsReader) {
    for (const char* tool : {kLuaSession, kScanner, kJackd}) {
        if (access(tool, X_OK) != 0) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kt-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        GTEST_SKIP() << "needs a private /dev/shm (root or CAP_SYS_ADMIN)";
    }

    char pattern[] = "/tmp/kt-ardour-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path home = root / "home";
    fs::create_directories(home / ".vst3");
    fs::copy(KT_LINK_VST3_BUNDLE, home / ".vst3" / "Kestrune Vido.vst3",
             fs::copy_options::recursive);
    const std::string server = "kt-link-" + std::to_string(getpid());
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                          "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                          "JACK_DEFAULT_SERVER=" + server,
                                          "JACK_NO_AUDIO_RESERVATION=1",
                                          "LD_LIBRARY_PATH=/usr/lib/ardour7"};

    // A headless session only reads plug-ins from the scanner's cache, and only those its scan log
    // lists with a cache no older than the bundle. The scanner stamps the cache with the module's
    // time in whole seconds, so the bundle gets a whole-second time in the past.
    const fs::path bundle = home / ".vst3" / "Kestrune Vido.vst3";
    const timespec stamp[2] = {{time(nullptr) - 10, 0}, {time(nullptr) - 10, 0}};
    utimensat(AT_FDCWD, bundle.c_str(), stamp, 0);
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        utimensat(AT_FDCWD, entry.path().c_str(), stamp, 0);
    }
    fs::create_directories(home / ".config" / "ardour7" / "plugin_metadata");
    std::ofstream(home / ".config" / "ardour7" / "plugin_metadata" / "scan_log")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PluginScanLog version=\"1\">\n"
        << "  <PluginScanLogEntry type=\"VST3\" path=\"" << bundle.string()
        << "\" scan-log=\"\" scan-result=\"0\"/>\n</PluginScanLog>\n";
    {
        Process scan({kScanner, "-f", "-q", bundle.string()}, env, root / "scan.log");
        ASSERT_EQ(scan.wait_exit(60s), 0) << read_file(root / "scan.log");
    }
    // Ardour on JACK's dummy driver now and then dies in its own start-up on a busy machine (an
    // abort or a crash before the script reaches our plug-in). That is not what this test checks,
    // so such a start is tried again; a death after the script reached the plug-in fails the test.
    constexpr int kStarts = 3;
    std::vector<float> out;
    uint64_t frames = 0;
    bool saw_playing = false;
    bool live = false;
    uint32_t rate = 0;
    double tempo = 0.0;
    int exit = -1;
    std::string log;
    std::optional<LinkReader> reader;
    for (int start = 1; start <= kStarts; ++start) {
        const std::string attempt_server = server + "-" + std::to_string(start);
        std::vector<std::string> attempt_env = env;
        for (auto& variable : attempt_env) {
            if (variable.starts_with("JACK_DEFAULT_SERVER=")) {
                variable = "JACK_DEFAULT_SERVER=" + attempt_server;
            }
        }
        Process jackd({kJackd, "--no-realtime", "-n", attempt_server, "-d", "dummy", "-r", "48000",
                       "-p", "256"},
                      attempt_env, root / "jackd.log");
        ASSERT_TRUE(jackd.started());
        // The server is up once its socket appears in our /dev/shm.
        const fs::path socket =
            "/dev/shm/jack_" + attempt_server + "_" + std::to_string(getuid()) + "_0";
        for (int i = 0; i < 250 && !fs::exists(socket); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(fs::exists(socket)) << read_file(root / "jackd.log");

        const fs::path script = root / "session.lua";
        std::ofstream(script) << "SESSION_DIR = \""
                              << (root / ("session-" + std::to_string(start))).string() << "\"\n"
                              << kScript;
        Process ardour({kLuaSession, script.string()}, attempt_env, root / "ardour.log");
        ASSERT_TRUE(ardour.started());

        // The program's side: wait for a live owner, then read what Ardour's master bus sends.
        reader.emplace(LinkRing::open(kLinkSectionName).value());
        exit = -1;
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end && frames < 48'000) {
            const LinkStatus status = read_status(reader->ring());
            live = live || status.live(now_ns());
            saw_playing = saw_playing || (status.live(now_ns()) && status.playing);
            if (status.live(now_ns())) {
                tempo = status.tempo;
            }
            out.clear();
            const LinkReadResult result = reader->read(out, 4096);
            if (const auto* reset = std::get_if<Reset>(&result)) {
                rate = reset->sample_rate;
            } else if (const auto* got = std::get_if<Frames>(&result)) {
                frames += got->count;
            }
            // A normal exit may leave frames to read; a death ends the wait at once.
            if (exit < 0) {
                exit = ardour.wait_exit(0ms);
            }
            if (exit > 0) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (exit < 0) {
            exit = ardour.wait_exit(30s);
        }
        log = read_file(root / "ardour.log");
        if (exit == 0 || log.find("adding Vido") != std::string::npos || start == kStarts) {
            break;
        }
        std::fprintf(stderr,
                     "Ardour died in its own start-up (status %d), starting it again:\n%s\n", exit,
                     log.c_str());
    }
    EXPECT_EQ(exit, 0) << log;
    EXPECT_NE(log.find("session closed"), std::string::npos) << log;
    EXPECT_TRUE(live);
    EXPECT_EQ(rate, 48'000u);
    EXPECT_GE(frames, 48'000u) << log;
    EXPECT_TRUE(saw_playing);
    EXPECT_EQ(tempo, 120.0);
    // Closing the session released the section at once.
    EXPECT_EQ(read_status(reader->ring()).owner, 0u);
    if (!HasFailure()) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    } else {
        ADD_FAILURE() << "logs kept in " << root;
    }
}

} // namespace
