// Files that are not what their names say: a playlist that points at the network or at another
// file, a FIFO that never delivers. None may reach out, read elsewhere or hold a thread.

#include "fixtures.hpp"
#include "kt_samples/decode.hpp"
#include "kt_samples/listing.hpp"
#include "kt_samples/meta.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kt_samples {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

// A hang is a failure, not a stuck test run.
constexpr auto kHangLimit = 30s;

// A loopback listener that counts the connections it receives and closes each at once, so a
// client that does reach it fails quickly instead of waiting for an answer.
class CountingListener {
public:
    CountingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) == 1) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        ++accepted_;
                        ::close(c);
                    }
                }
            }
        });
    }
    ~CountingListener() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Connections made so far; a connect completes in the kernel before accept sees it, so
    // anything the code under test started is in the backlog by now.
    int accepted() {
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            std::this_thread::yield();
        }
        return accepted_.load();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::jthread thread_;
};

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string playlist(const std::string& entry) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n"
           "#EXTINF:10.0,\n" +
           entry + "\n#EXT-X-ENDLIST\n";
}

TEST(HostileFile, APlaylistNamedLikeAudioReachesNothing) {
    TempDir dir;
    CountingListener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/seg.ts";
    // A real sound beside the playlist: a relative entry must not read it either.
    test::write_float_wav(dir / "real.wav", 44100, 1, std::vector<float>(4410, 0.5F));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"kick.wav", playlist(url)},
        {"snare.mp3", playlist(url)},
        {"relative.wav", playlist("real.wav")},
        {"absolute.wav", playlist("file://" + (dir / "real.wav"))},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        write_text(path, c.text);
        auto pending = std::async(std::launch::async, [&] { return open_audio(path); });
        ASSERT_EQ(pending.wait_for(kHangLimit), std::future_status::ready) << c.name;
        const auto opened = pending.get();
        EXPECT_FALSE(opened.has_value()) << c.name << " decoded as " << opened->codec;
        if (!opened) {
            EXPECT_TRUE(opened.error().text.starts_with("format non reconnu (")) << c.name;
        }
    }
    EXPECT_EQ(listener.accepted(), 0);
}

// Releases a reader stuck on a FIFO, so a failing run ends instead of hanging.
void unblock(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
    }
}

TEST(HostileFile, AFifoNamedLikeAudioIsRefusedAtOnceAndNotListed) {
    TempDir dir;
    const std::string fifo = dir / "x.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_float_wav(dir / "real.wav", 44100, 1, std::vector<float>(4410, 0.5F));

    auto pending = std::async(std::launch::async, [&] { return open_audio(fifo); });
    if (pending.wait_for(kHangLimit) != std::future_status::ready) {
        unblock(fifo);
        FAIL() << "opening a FIFO blocked";
    }
    const auto opened = pending.get();
    ASSERT_FALSE(opened.has_value());
    EXPECT_FALSE(opened.error().text.empty());

    const auto listed = list_sample_dir(dir.path().string());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ(listed->front().name, "real.wav");
}

TEST(HostileFile, FilesThatNeverDeliverDoNotHoldUpABatch) {
    TempDir dir;
    std::vector<std::string> paths;
    // More stuck files than the batch has workers, then one real file.
    for (int i = 0; i < 8; ++i) {
        paths.push_back(dir / ("stuck" + std::to_string(i) + ".wav"));
        ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0);
    }
    paths.push_back(dir / "real.wav");
    test::write_float_wav(paths.back(), 44100, 1, std::vector<float>(4410, 0.5F));

    auto pending = std::async(std::launch::async, [&] { return compute_meta_batch({}, paths); });
    if (pending.wait_for(kHangLimit) != std::future_status::ready) {
        // Workers move on to the next stuck file as each is released.
        while (pending.wait_for(100ms) != std::future_status::ready) {
            for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
                unblock(paths[i]);
            }
        }
        FAIL() << "the batch waited on files that never deliver";
    }
    const auto results = pending.get();
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), paths.size());
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
        EXPECT_FALSE((*results)[i].has_value()) << paths[i];
    }
    ASSERT_TRUE(results->back().has_value()) << results->back().error();
    EXPECT_NEAR(results->back()->durationS, 0.1, 1e-9);
}

} // namespace
} // namespace kt_samples
