/*
 * These tests cover how a second start passes its arguments to the running first one over a Unix
 * socket. Claiming the path gives either the first-instance role, from which a listener is built,
 * or the news that the arguments were handed over. The tests play both sides within one process,
 * and fork a child where a peer must send raw bytes or run as another user. What the listener
 * accepts is collected in a locked list that the test thread waits on.
 */
#include "kt_desktop/deeplink/single_instance.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kt_desktop::deeplink;
namespace fs = std::filesystem;

// Gives each test its own directory and socket path. Objects local to a test body are destroyed
// before TearDown, so a listener is gone before its directory is removed.
class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kt-instance-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ / "kestrune.sock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // What the listener hands on, waited for.
    struct Received {
        // Guards the list of calls, which the listener's callback fills while the test waits.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::vector<std::string>> calls;

        void add(std::vector<std::string> arguments) {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(arguments));
            changed.notify_all();
        }
        // Returns a copy taken under the lock once n calls are in, or after five seconds with
        // whatever has arrived. A lost message thus fails the caller's comparison instead of
        // hanging the test. The predicate is checked before sleeping, so a call that came earlier
        // counts.
        std::vector<std::vector<std::string>> wait_for(std::size_t n) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
            return calls;
        }
    };

    // Claims the path as the first instance and builds a listener on it, or returns null when the
    // claim fails or another instance answers; callers assert on that. The callback keeps a
    // reference to `received`, which must be declared before the listener so that it outlives it.
    std::unique_ptr<InstanceListener> listen(Received& received) {
        const std::vector<std::string> first = {"/usr/bin/kestrune"};
        auto claim = claim_instance(path_, first);
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // claim that holds a value.
        EXPECT_TRUE(claim.has_value()) << claim.error();
        if (!claim || !std::holds_alternative<FirstInstance>(*claim)) {
            return nullptr;
        }
        return std::make_unique<InstanceListener>(
            path_, std::get<FirstInstance>(std::move(*claim)),
            [&received](std::vector<std::string> a) { received.add(std::move(a)); });
    }

    // A peer that speaks the socket directly, as a forked process of user `uid`; its exit
    // status says whether the listener answered "ok".
    int raw_peer(uid_t uid, const std::string& bytes) {
        // The child leaves through _exit on each path, so it never runs the test program's exit
        // handlers or returns into the test runner.
        const pid_t child = ::fork();
        if (child == 0) {
            if (uid != ::geteuid() && ::setuid(uid) != 0) {
                ::_exit(90);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The address starts zeroed and the copy stops one byte short, so the path stays
            // terminated.
            std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::_exit(91);
            }
            (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            // Closing only the sending side marks the end of the message while the answer can
            // still be read.
            char reply[8] = {};
            const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
            ::_exit(n == 2 && std::string_view(reply, 2) == "ok" ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // 0 means "ok" was received and 1 that it was not. 90 and 91 mean the child could not
        // change user or connect, and -1 that it did not exit normally. Tests for a refusal expect
        // exactly 1, so a failed setup does not pass for one.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
    fs::path path_;
};

TEST(InstanceMessage, DecodeRefusesWhatAPeerShouldNotSend) {
    const std::vector<std::string> two = {"/usr/bin/kestrune", "kestrune://join/ABC-123"};
    EXPECT_EQ(decode_arguments(encode_arguments(two)), two);
    const struct {
        // Rows with a zero byte inside a literal give the length explicitly, since the string
        // would otherwise end at that byte. A zero byte closes each argument, so 65 of them are 65
        // empty arguments, one over the limit.
        std::string bytes;
        const char* error;
    } cases[] = {
        {"", "no arguments"},
        {std::string("a\0b", 3), "message not terminated"},
        {std::string(kMaxArgumentBytes + 1, 'a') + '\0', "argument longer than 4096 bytes"},
        {std::string("\xff\xfe\0", 3), "argument is not UTF-8"},
        {std::string(kMaxMessageBytes + 1, '\0'), "message too long"},
        {std::string(kMaxArguments + 1, '\0'), "more than 64 arguments"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_arguments(c.bytes);
        ASSERT_FALSE(decoded.has_value()) << c.error;
        EXPECT_EQ(decoded.error(), c.error);
    }
    // Shell metacharacters are plain bytes: carried unchanged, never interpreted.
    const std::vector<std::string> odd = {"k", "$(touch /tmp/x); `id` | &&", ""};
    // The empty last argument must survive as well: it is encoded as a lone terminator.
    EXPECT_EQ(decode_arguments(encode_arguments(odd)), odd);
}

TEST_F(SingleInstance, SecondStartHandsItsArgumentsToTheFirst) {
    Received received;
    auto listener = listen(received);
    ASSERT_TRUE(listener);
    struct stat st {};
    // lstat looks at the path itself, so a link to a socket would not pass.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masking drops the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::vector<std::string> second = {"/usr/bin/kestrune", "kestrune://join/ABC-123"};
    auto claim = claim_instance(path_, second);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
    EXPECT_EQ(received.wait_for(1), std::vector<std::vector<std::string>>{second});

    listener.reset();
    // symlink_status does not follow links, so even a dangling link left at the path would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << "the socket file outlived the listener";
}

TEST_F(SingleInstance, StaleSocketOfACrashedInstanceIsTakenOver) {
    {
        // Bound and closed without removing the file, as a crash leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        // Binding creates the file. Nothing ever listens on it, so a later connection finds a
        // socket without an instance behind it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    Received received;
    auto listener = listen(received);
    ASSERT_TRUE(listener);
    const std::vector<std::string> second = {"/usr/bin/kestrune"};
    // A second claim shows that the path is really served again, not merely that the old file was
    // accepted.
    auto claim = claim_instance(path_, second);
    ASSERT_TRUE(claim.has_value()) << claim.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claim));
}

TEST_F(SingleInstance, FilesItMustNotTrustAreRefused) {
    const std::vector<std::string> args = {"/usr/bin/kestrune"};
    {
        // The temporary stream closes at the end of the statement, so the plain file is complete
        // before the claim.
        std::ofstream(path_) << "x";
        auto claim = claim_instance(path_, args);
        ASSERT_FALSE(claim.has_value());
        EXPECT_EQ(claim.error(), path_.native() + ": not a socket");
        EXPECT_TRUE(fs::exists(path_)) << "a file that is not ours to remove was removed";
        fs::remove(path_);
    }
    Received received;
    auto listener = listen(received);
    ASSERT_TRUE(listener);
    // From here on the live socket has a different owner, and ownership alone must be enough to
    // refuse it.
    if (::chown(path_.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "changing the socket's owner needs root";
    }
    auto claim = claim_instance(path_, args);
    ASSERT_FALSE(claim.has_value());
    EXPECT_EQ(claim.error(), path_.native() + ": belongs to another user");
    EXPECT_TRUE(received.calls.empty());
}

TEST_F(SingleInstance, ListenerRefusesPeersOfAnotherUserAndOversizedMessages) {
    Received received;
    auto listener = listen(received);
    ASSERT_TRUE(listener);
    const std::vector<std::string> args = {"/usr/bin/kestrune", "kestrune://join/ABC-123"};

    EXPECT_EQ(raw_peer(::geteuid(), std::string(kMaxMessageBytes + 10, 'a')), 1);
    // This message is short and terminated, so only its encoding is wrong.
    EXPECT_EQ(raw_peer(::geteuid(), std::string("\xff\0", 2)), 1);
    // Only root can switch the child to another user; other runs leave this case out.
    if (::geteuid() == 0) {
        // Opened up so that the other user can connect at all: the peer check still holds.
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
        EXPECT_EQ(raw_peer(65534, encode_arguments(args)), 1);
    }
    // The listener still serves a proper second start afterwards.
    EXPECT_EQ(raw_peer(::geteuid(), encode_arguments(args)), 0);
    // Exactly one call is expected, so none of the refused messages reached the callback.
    EXPECT_EQ(received.wait_for(1), std::vector<std::vector<std::string>>{args});
}

} // namespace
