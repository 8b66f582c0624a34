// Opening JACK when the server does not answer: a server that died leaving a socket that still
// accepts takes libjack's request and never replies, and libjack's open would wait for good.

#include "kt_midi/jack.hpp"
#include "kt_midi/system.hpp"
#include "kt_test_support/log_capture.hpp"
#include "linux/jack_open.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A listening socket where libjack looks for the server named in JACK_DEFAULT_SERVER, which
// nobody accepts from. Going, it resets what waits on it and puts the variable back once no
// open is left inside libjack (which reads it).
class SilentJackServer {
public:
    SilentJackServer()
        : name_(fmt::format("kt-silent-{}", getpid())),
          path_(fmt::format("/dev/shm/jack_{}_{}_0", name_, getuid())) {
        if (const char* previous = std::getenv("JACK_DEFAULT_SERVER")) {
            previous_ = previous;
        }
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        unlink(path_.c_str());
        listening_ = fd_ >= 0 &&
                     bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                     listen(fd_, 8) == 0;
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    }
    ~SilentJackServer() {
        stop();
        wait_for_no_unanswered_open();
        if (previous_) {
            setenv("JACK_DEFAULT_SERVER", previous_->c_str(), 1);
        } else {
            unsetenv("JACK_DEFAULT_SERVER");
        }
    }
    SilentJackServer(const SilentJackServer&) = delete;
    SilentJackServer& operator=(const SilentJackServer&) = delete;

    bool listening() const { return listening_; }

    void stop() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
            unlink(path_.c_str());
        }
    }

    // Bounds a hang only: the open ends as soon as it sees its connection reset.
    static bool wait_for_no_unanswered_open() {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (kt_midi::jack_opens_unanswered() > 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        return kt_midi::jack_opens_unanswered() == 0;
    }

private:
    std::string name_;
    std::string path_;
    std::optional<std::string> previous_;
    int fd_ = -1;
    bool listening_ = false;
};

size_t lines_starting(const std::vector<std::string>& lines, std::string_view start) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
}

// The limits here are short: the server never answers, so any limit ends the same way, and an
// open that ignored its limit would never return.
TEST(JackOpen, ASilentServerIsGivenUpOnAndTheSystemRunsWithoutJack) {
    SilentJackServer server;
    ASSERT_TRUE(server.listening());
    ASSERT_EQ(kt_midi::jack_opens_unanswered(), 0);

    {
        kt_test_support::LogCapture logs;
        auto midi = kt_midi::open_system_midi(200ms);
        ASSERT_NE(midi, nullptr);
        const auto lines = logs.lines("kt_midi");
        EXPECT_EQ(lines_starting(lines, "JACK unavailable"), 1u);
        EXPECT_EQ(lines_starting(lines, "JACK unavailable: the JACK server did not answer"), 1u);
        for (const auto& port : midi->list_inputs()) {
            EXPECT_FALSE(port.address.starts_with("jack:")) << port.address;
        }
    }
    EXPECT_EQ(kt_midi::jack_opens_unanswered(), 1);

    // The open given up on still holds libjack: a new one, even with the full limit, would only
    // wait behind it, so it is refused at once.
    auto again = kt_midi::open_jack_backend(kt_midi::kJackOpenLimit);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "an earlier JACK client open has not returned");

    // With the server gone the abandoned open returns on its own, and opens are tried again.
    server.stop();
    ASSERT_TRUE(SilentJackServer::wait_for_no_unanswered_open());
    auto after = kt_midi::open_jack_backend(kt_midi::kJackOpenLimit);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().starts_with("no JACK server")) << after.error();
}

} // namespace
