// The plug-in and the program meet only in the shared sections, from different processes. Each
// test forks a child that plays one side, driven step by step over a pipe, while the test process
// plays the other.

#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "kt_link_shm/midi_publish.hpp"
#include "kt_test_support/child.hpp"
#include "link_writer.hpp"
#include "midi_reader.hpp"
#include "scoped_section.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt_link;
using namespace kt_link_shm;
using kt_link_shm::testing::ScopedSection;
using namespace std::chrono_literals;

struct Command {
    char op;
    uint32_t count;
    uint32_t value;
};

struct Reply {
    uint32_t ok;
    uint32_t count;
    uint64_t first;
    uint64_t last;
};

bool read_all(int fd, void* data, size_t size, int timeout_ms) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return false;
        }
        const ssize_t got = read(fd, bytes, size);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* data, size_t size) {
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

// A forked process that answers each Command with one Reply until its pipe closes.
class Child {
public:
    using Handler = std::function<Reply(const Command&)>;

    // `setup` runs first in the child and returns the handler of its commands.
    explicit Child(std::function<Handler()> setup) {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            std::abort();
        }
        auto forked = kt_test_support::ChildProcess::fork([&]() -> int {
            close(down[1]);
            close(up[0]);
            Handler handle = setup();
            Command command{};
            while (read_all(down[0], &command, sizeof command, -1)) {
                const Reply reply = handle(command);
                if (!write_all(up[1], &reply, sizeof reply)) {
                    return 2;
                }
            }
            return 0;
        });
        if (!forked) {
            ADD_FAILURE() << forked.error();
            std::abort();
        }
        process_.emplace(std::move(*forked));
        close(down[0]);
        close(up[1]);
        to_child_ = down[1];
        from_child_ = up[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { finish(); }

    Reply ask(char op, uint32_t count = 0, uint32_t value = 0) {
        const Command command{op, count, value};
        Reply reply{};
        if (!write_all(to_child_, &command, sizeof command) ||
            !read_all(from_child_, &reply, sizeof reply, 10'000)) {
            ADD_FAILURE() << "child did not answer '" << op << "'";
        }
        return reply;
    }

    // Closes the pipe and returns the child's exit status (-1 when it does not end).
    int finish() {
        if (!process_) {
            return status_;
        }
        close(to_child_);
        close(from_child_);
        // A closed pipe ends the child's loop at once; the bound is for a child that hangs.
        const auto status = process_->wait(30s);
        process_.reset();
        status_ = !status ? -1 : status->code ? *status->code : 128 + status->signal.value_or(0);
        return status_;
    }

private:
    std::optional<kt_test_support::ChildProcess> process_;
    int to_child_ = -1;
    int from_child_ = -1;
    int status_ = 0;
};

// The Vido plug-in's side: opens the section in the child and writes blocks of 128 frames whose
// left sample is the frame's running number and whose right sample is its negative.
Child vido_child(const std::string& section, uint32_t rate) {
    return Child([section, rate]() -> Child::Handler {
        auto ring = LinkRing::open(section);
        if (!ring) {
            _exit(3);
        }
        auto writer = std::make_shared<LinkWriter>(LinkWriter::open(std::move(*ring)));
        writer->set_sample_rate(rate);
        auto sent = std::make_shared<uint64_t>(0);
        return [writer, sent](const Command& c) -> Reply {
            std::array<float, 128> left{};
            std::array<float, 128> right{};
            auto block = [&](uint32_t n) {
                for (uint32_t i = 0; i < n; ++i) {
                    left[i] = static_cast<float>(*sent + i);
                    right[i] = -left[i];
                }
                const bool wrote = writer->write(left.data(), n, right.data(), n);
                if (wrote) {
                    *sent += n;
                }
                return wrote;
            };
            switch (c.op) {
            case 'w': { // write c.count frames
                bool all = true;
                for (uint32_t done = 0; done < c.count;) {
                    const uint32_t n = std::min<uint32_t>(128, c.count - done);
                    all = block(n) && all;
                    done += n;
                }
                return Reply{all, c.count, *sent, 0};
            }
            case 'f': { // free-run for c.count milliseconds
                const uint64_t end = now_ns() + uint64_t{c.count} * 1'000'000;
                uint64_t blocks = 0;
                while (now_ns() < end) {
                    block(128);
                    ++blocks;
                }
                return Reply{1, 0, blocks, *sent};
            }
            case 't':
                writer->set_transport(c.count != 0, 4'800, c.value / 10.0);
                return Reply{1, 0, 0, 0};
            case 's':
                writer->set_sample_rate(c.value);
                *sent = 0;
                return Reply{1, 0, 0, 0};
            case 'r':
                writer->release();
                return Reply{1, 0, 0, 0};
            default:
                return Reply{0, 0, 0, 0};
            }
        };
    });
}

template <class T>
T expect(const LinkReadResult& result) {
    EXPECT_TRUE(std::holds_alternative<T>(result)) << "result index " << result.index();
    return std::holds_alternative<T>(result) ? std::get<T>(result) : T{};
}

void expect_frames(const std::vector<float>& out, uint64_t first) {
    for (size_t k = 0; k < out.size() / 2; ++k) {
        ASSERT_EQ(out[2 * k], static_cast<float>(first + k)) << k;
        ASSERT_EQ(out[2 * k + 1], -static_cast<float>(first + k)) << k;
    }
}

TEST(TwoProcessLink, EitherSideMayComeFirst) {
    for (const bool reader_first : {true, false}) {
        SCOPED_TRACE(reader_first ? "program first" : "plug-in first");
        ScopedSection section("KtTestLink");
        std::optional<LinkReader> reader;
        if (reader_first) {
            reader.emplace(LinkRing::open(section.name()).value());
        }
        Child plugin = vido_child(section.name(), 44'100);
        EXPECT_TRUE(plugin.ask('w', 256).ok);
        if (!reader_first) {
            reader.emplace(LinkRing::open(section.name()).value());
        }
        const LinkHeader& h = reader->ring().header();
        EXPECT_EQ(std::memcmp(&h.magic, "KTLK", 4), 0);
        EXPECT_EQ(h.version, 1u);

        // The reader never replays what was written before it synchronised.
        std::vector<float> out;
        EXPECT_EQ(expect<Reset>(reader->read(out, 4096)).sample_rate, 44'100u);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(plugin.ask('w', 300).ok);
        EXPECT_EQ(expect<Frames>(reader->read(out, 4096)).count, 300u);
        expect_frames(out, 256);
        expect<Empty>(reader->read(out, 4096));

        plugin.ask('t', 1, 1'205);
        const LinkStatus status = read_status(reader->ring());
        EXPECT_TRUE(status.live(now_ns()));
        EXPECT_TRUE(status.playing);
        EXPECT_EQ(status.position, 4'800);
        EXPECT_DOUBLE_EQ(status.tempo, 120.5);

        plugin.ask('r');
        EXPECT_FALSE(read_status(reader->ring()).live(now_ns()));
        EXPECT_EQ(plugin.finish(), 0);
    }
}

TEST(TwoProcessLink, SecondPluginTakesOverAfterHalfASecondOfSilence) {
    ScopedSection section("KtTestLink");
    LinkReader reader(LinkRing::open(section.name()).value());
    Child first = vido_child(section.name(), 48'000);
    Child second = vido_child(section.name(), 96'000);
    std::vector<float> out;

    ASSERT_TRUE(first.ask('w', 128).ok);
    const LinkHeader& h = reader.ring().header();
    const uint64_t last_heartbeat = load_shared(h.heartbeat_ns);
    const auto started = std::chrono::steady_clock::now();
    expect<Reset>(reader.read(out, 4096));
    EXPECT_FALSE(second.ask('w', 128).ok);

    // The second instance keeps trying each block, as it would in a DAW.
    while (!second.ask('w', 128).ok) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, 3s);
        std::this_thread::sleep_for(10ms);
    }
    // Taken over no sooner than half a second after the first owner's last heartbeat.
    EXPECT_GE(load_shared(h.heartbeat_ns) - last_heartbeat, kLiveAgeNs);

    // A new generation at the new owner's rate; the old owner's frames never come back.
    EXPECT_EQ(expect<Reset>(reader.read(out, 4096)).sample_rate, 96'000u);
    EXPECT_FALSE(first.ask('w', 128).ok);
    ASSERT_TRUE(second.ask('w', 64).ok);
    EXPECT_EQ(expect<Frames>(reader.read(out, 4096)).count, 64u);
    EXPECT_EQ(out[0], 128.0f); // the second plug-in's 129th frame, after the take-over block
}

TEST(TwoProcessLink, ResetAndLostEdges) {
    ScopedSection section("KtTestLink");
    LinkReader reader(LinkRing::open(section.name()).value());
    Child plugin = vido_child(section.name(), 48'000);
    std::vector<float> out;
    ASSERT_TRUE(plugin.ask('w', 128).ok);
    expect<Reset>(reader.read(out, 4096));
    ASSERT_EQ(reader.cursor(), 128u);

    // Exactly 229,376 frames behind still reads normally.
    ASSERT_TRUE(plugin.ask('w', 229'376).ok);
    EXPECT_EQ(expect<Frames>(reader.read(out, 4096)).count, 4096u);
    expect_frames(out, 128);

    // One more than 229,376 behind: skip to 114,688 behind the writer.
    out.clear();
    ASSERT_TRUE(plugin.ask('w', 4'097).ok);
    const uint64_t written = 128 + 229'376 + 4'097;
    EXPECT_EQ(expect<Lost>(reader.read(out, 4096)).count, 114'689u);
    EXPECT_EQ(reader.cursor(), written - 114'688);
    EXPECT_EQ(expect<Frames>(reader.read(out, 16)).count, 16u);
    expect_frames(out, written - 114'688);

    // A rate change re-bases the reader with the new rate.
    out.clear();
    plugin.ask('s', 0, 32'000);
    ASSERT_TRUE(plugin.ask('w', 10).ok);
    EXPECT_EQ(expect<Reset>(reader.read(out, 4096)).sample_rate, 32'000u);
    EXPECT_TRUE(out.empty());
    expect<Empty>(reader.read(out, 4096));
}

// The plug-in writing as fast as it can while the program reads: every delivered frame is the one
// its position names, never half of one frame and half of another.
TEST(TwoProcessLink, RacingWriterDeliversOnlyWholeFramesInOrder) {
    ScopedSection section("KtTestLink");
    LinkReader reader(LinkRing::open(section.name()).value());
    Child plugin = vido_child(section.name(), 48'000);
    ASSERT_TRUE(plugin.ask('w', 128).ok);
    std::vector<float> out;
    expect<Reset>(reader.read(out, 4096));

    std::thread driver([&] { plugin.ask('f', 300); });
    uint64_t delivered = 0;
    uint64_t expected_next = reader.cursor();
    const uint64_t end = now_ns() + 400'000'000;
    while (now_ns() < end) {
        out.clear();
        const LinkReadResult result = reader.read(out, 4096);
        if (const auto* frames = std::get_if<Frames>(&result)) {
            ASSERT_NO_FATAL_FAILURE(expect_frames(out, expected_next));
            expected_next += frames->count;
            delivered += frames->count;
        } else if (!std::holds_alternative<Empty>(result)) {
            expected_next = reader.cursor();
        }
    }
    driver.join();
    EXPECT_GT(delivered, 0u);
}

// The program publishes (the MIDI hub); the child plays the MIDI plug-in's reader and reports how
// many events it got and the first and last of them.
Child midi_child(const std::string& section) {
    return Child([section]() -> Child::Handler {
        auto ring = MidiRing::open(section);
        if (!ring) {
            _exit(3);
        }
        auto reader = std::make_shared<MidiReader>(MidiReader::open(std::move(*ring)));
        return [reader](const Command& c) -> Reply {
            Reply reply{1, 0, 0, 0};
            if (c.op == 'c') {
                reply.first = reader->cursor();
                return reply;
            }
            // 'p': poll until nothing more is due (the deadline is far away).
            while (auto event = reader->poll(~uint64_t{0})) {
                if (reply.count == 0) {
                    reply.first = event->time_ns;
                }
                reply.last = event->time_ns;
                ++reply.count;
            }
            return reply;
        };
    });
}

void publish_numbered(MidiRing& hub, uint64_t from, uint64_t count) {
    const std::array<uint8_t, 3> note{0x90, 60, 100};
    for (uint64_t i = from; i < from + count; ++i) {
        publish_midi(hub, i, note); // the time carries the publication number
    }
}

TEST(TwoProcessMidi, PluginSeesOnlyWhatFollowsItsOpening) {
    ScopedSection section("KtTestMidi");
    MidiRing hub = MidiRing::open(section.name()).value();
    publish_numbered(hub, 0, 10'000);
    Child plugin = midi_child(section.name());
    EXPECT_EQ(plugin.ask('c').first, 10'000u);
    EXPECT_EQ(plugin.ask('p').count, 0u);
    publish_numbered(hub, 10'000, 3);
    const Reply got = plugin.ask('p');
    EXPECT_EQ(got.count, 3u);
    EXPECT_EQ(got.first, 10'000u);
    EXPECT_EQ(got.last, 10'002u);
}

TEST(TwoProcessMidi, OverwrittenPublicationsAreSkippedAndUnfinishedOnesAwaited) {
    ScopedSection section("KtTestMidi");
    MidiRing hub = MidiRing::open(section.name()).value();
    Child plugin = midi_child(section.name());
    EXPECT_EQ(plugin.ask('c').first, 0u); // the plug-in has opened the section

    // Six thousand publications between two polls: only the newest 2,048 are played.
    publish_numbered(hub, 0, 6'000);
    Reply got = plugin.ask('p');
    EXPECT_EQ(got.count, 2'048u);
    EXPECT_EQ(got.first, 6'000u - 2'048);
    EXPECT_EQ(got.last, 5'999u);

    // A publication caught half-written stops the poll until the hub completes it.
    publish_numbered(hub, 6'000, 2);
    const uint64_t seq = hub.slot(6'000).seq;
    store_shared(hub.slot(6'000).seq, uint64_t{0});
    EXPECT_EQ(plugin.ask('p').count, 0u);
    store_shared(hub.slot(6'000).seq, seq);
    got = plugin.ask('p');
    EXPECT_EQ(got.count, 2u);
    EXPECT_EQ(got.first, 6'000u);

    // A slot that a later lap already overwrote is skipped, not played out of order.
    publish_numbered(hub, 6'002, 2);
    store_shared(hub.slot(6'002).seq, uint64_t{6'003 + 4'096});
    got = plugin.ask('p');
    EXPECT_EQ(got.count, 1u);
    EXPECT_EQ(got.first, 6'003u);
}

TEST(TwoProcessMidi, RacingHubNeverYieldsTornOrReorderedEvents) {
    ScopedSection section("KtTestMidi");
    MidiRing hub_view = MidiRing::open(section.name()).value();
    MidiReader reader = MidiReader::open(MidiRing::open(section.name()).value());
    // The child is the hub here: a note whose key and velocity both derive from the time.
    Child hub([name = section.name()]() -> Child::Handler {
        auto ring = std::make_shared<MidiRing>(MidiRing::open(name).value());
        return [ring](const Command& c) -> Reply {
            for (uint64_t i = 0; i < c.count; ++i) {
                const auto key = static_cast<uint8_t>(i & 0x7F);
                const std::array<uint8_t, 3> note{0x90, key, static_cast<uint8_t>(127 - key)};
                publish_midi(*ring, i, note);
            }
            return Reply{1, 0, 0, 0};
        };
    });
    std::thread driver([&] { hub.ask('n', 200'000); });
    uint64_t last_time = 0;
    uint64_t got = 0;
    bool any = false;
    while (true) {
        const bool finished = load_shared(hub_view.header().write_count) >= 200'000;
        while (auto event = reader.poll(~uint64_t{0})) {
            const auto key = static_cast<uint8_t>(event->packed >> 16);
            ASSERT_EQ(key, event->time_ns & 0x7F);
            ASSERT_EQ(event->packed >> 24, 127u - key);
            ASSERT_TRUE(!any || event->time_ns > last_time);
            last_time = event->time_ns;
            any = true;
            ++got;
        }
        if (finished) {
            break;
        }
    }
    driver.join();
    EXPECT_GT(got, 0u);
    EXPECT_EQ(last_time, 199'999u);
}

} // namespace
