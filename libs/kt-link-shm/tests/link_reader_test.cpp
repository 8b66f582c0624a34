/*
 * Drives a reader and a stand-alone writer through two mappings of one test section, checking the
 * result kind, the cursor and the delivered samples. Because each frame carries its own index, a
 * skipped, repeated or misplaced frame shows up as a wrong value. The first read of a new reader
 * always gives `Reset`, so most tests make one throwaway read before appending. The last test runs
 * the writer in a thread of its own.
 */
#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "scoped_section.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using namespace kt_link_shm;
using kt_link_shm::testing::ScopedSection;

// The writer's side as the plug-in performs it, reduced to what the reader depends on. Frame k
// carries (k, -k) so that a reader can tell which frame it got.
void append(const LinkRing& ring, uint64_t count) {
    LinkHeader& h = ring.header();
    const uint64_t base = load_shared(h.frames_written);
    for (uint64_t i = 0; i < count; ++i) {
        const auto k = static_cast<float>(base + i);
        store_shared(ring.frame_cell(base + i), pack_frame(k, -k));
    }
    // The count is raised only after the cells are filled, so a reader never gets an index whose
    // frame is still unwritten.
    store_shared(h.frames_written, base + count);
}

// Member order matters: the section comes first because both opens need its name, and it is
// destroyed last, after both rings are gone.
struct Fixture {
    ScopedSection section{"KtTestLink"};
    LinkRing writer = LinkRing::open(section.name()).value();
    LinkReader reader{LinkRing::open(section.name()).value()};
    std::vector<float> out;

    void new_generation(uint32_t rate) {
        LinkHeader& h = writer.header();
        store_shared(h.sample_rate, rate);
        // The count restarts before the generation changes. A reader that sees the new generation
        // therefore does not take the old count for its cursor.
        store_shared(h.frames_written, uint64_t{0});
        std::atomic_ref<uint32_t>(h.generation).fetch_add(1);
    }
};

// On a mismatch it records a failure and returns an empty `T`, so the test carries on instead of
// `std::get` throwing.
template <class T>
T expect_result(const LinkReadResult& result) {
    EXPECT_TRUE(std::holds_alternative<T>(result)) << "result index " << result.index();
    return std::holds_alternative<T>(result) ? std::get<T>(result) : T{};
}

TEST(LinkReader, FirstReadResynchronisesWithoutReplaying) {
    Fixture f;
    f.new_generation(44'100);
    append(f.writer, 5'000);
    EXPECT_EQ(expect_result<Reset>(f.reader.read(f.out, 4096)).sample_rate, 44'100u);
    EXPECT_TRUE(f.out.empty());
    EXPECT_EQ(f.reader.cursor(), 5'000u);
    // The reset moved the cursor to 5,000, level with the count, so nothing is left to read.
    expect_result<Empty>(f.reader.read(f.out, 4096));

    append(f.writer, 3);
    EXPECT_EQ(expect_result<Frames>(f.reader.read(f.out, 4096)).count, 3u);
    EXPECT_EQ(f.out, (std::vector<float>{5000, -5000, 5001, -5001, 5002, -5002}));
}

TEST(LinkReader, LimitCapsOneReadAndZeroReadsNothing) {
    Fixture f;
    // Uses up the initial `Reset` while the count is 0, which puts the cursor at frame 0.
    f.reader.read(f.out, 4096);
    append(f.writer, 10);
    EXPECT_EQ(expect_result<Frames>(f.reader.read(f.out, 0)).count, 0u);
    EXPECT_EQ(f.reader.cursor(), 0u);
    EXPECT_EQ(expect_result<Frames>(f.reader.read(f.out, 4)).count, 4u);
    // Ten frames less the four already read leaves six, although the limit allows 100.
    EXPECT_EQ(expect_result<Frames>(f.reader.read(f.out, 100)).count, 6u);
    ASSERT_EQ(f.out.size(), 20u);
    // Samples are interleaved, so index 18 is the left sample of frame 9.
    EXPECT_EQ(f.out[18], 9.0f);
}

TEST(LinkReader, LagBeyondSevenEighthsSkipsToTheNewest) {
    struct Case {
        uint64_t lag;
        bool lost;
    };
    // Seven eighths of the 262,144 frame capacity is 229,376, the largest lag still read normally;
    // one more frame tips it over.
    for (const Case c : {Case{229'376, false}, Case{229'377, true}}) {
        SCOPED_TRACE(c.lag);
        Fixture f;
        f.reader.read(f.out, 4096);
        append(f.writer, c.lag);
        const LinkReadResult result = f.reader.read(f.out, 4096);
        if (c.lost) {
            // 229,377 less the 114,688 frames kept gives 114,689 lost.
            EXPECT_EQ(expect_result<Lost>(result).count, 114'689u);
            EXPECT_EQ(f.reader.cursor(), c.lag - 114'688);
            EXPECT_TRUE(f.out.empty());
            // Still synced: the next read continues from the kept frames.
            EXPECT_EQ(expect_result<Frames>(f.reader.read(f.out, 1)).count, 1u);
            EXPECT_EQ(f.out[0], static_cast<float>(c.lag - 114'688));
        } else {
            EXPECT_EQ(expect_result<Frames>(result).count, 4096u);
            EXPECT_EQ(f.out[0], 0.0f);
            // The first 4,096 frames end with frame 4,095, whose left sample is at twice that
            // index.
            EXPECT_EQ(f.out[2 * 4095], 4095.0f);
        }
    }
}

TEST(LinkReader, NewGenerationOrRewoundCountResynchronises) {
    Fixture f;
    f.reader.read(f.out, 4096);
    append(f.writer, 100);
    // A take-over: frames of the old generation are never delivered after it.
    f.new_generation(96'000);
    // The cursor is still 0 here, so a count of 7 does not look rewound; only the changed
    // generation reveals the take-over.
    append(f.writer, 7);
    EXPECT_EQ(expect_result<Reset>(f.reader.read(f.out, 4096)).sample_rate, 96'000u);
    EXPECT_TRUE(f.out.empty());
    EXPECT_EQ(f.reader.cursor(), 7u);

    // The count going backwards without a new generation (a confused or hostile writer).
    store_shared(f.writer.header().frames_written, uint64_t{3});
    // The count of 3 is below the cursor at 7, which alone forces the reset.
    expect_result<Reset>(f.reader.read(f.out, 4096));
    EXPECT_EQ(f.reader.cursor(), 3u);
    expect_result<Empty>(f.reader.read(f.out, 4096));
}

// A hostile or crashed writer can leave any numbers behind; the reader stays inside the section.
TEST(LinkReader, ArbitraryHeaderValuesStayInBounds) {
    Fixture f;
    LinkHeader& h = f.writer.header();
    // The first read puts the cursor at this value, 2^64 − 4, just short of where the counter
    // wraps.
    h.frames_written = ~uint64_t{0} - 3;
    f.reader.read(f.out, 4096);
    h.frames_written = ~uint64_t{0};
    // The lag is (2^64 − 1) − (2^64 − 4) = 3, and the cursor ends on the largest value without
    // wrapping.
    EXPECT_EQ(expect_result<Frames>(f.reader.read(f.out, 4096)).count, 3u);
    h.frames_written = 0;
    expect_result<Reset>(f.reader.read(f.out, 4096));
}

// The two limits differ by one step: `live` needs an age below 500 ms, while `transport_valid`
// still accepts exactly 500 ms. Both need a nonzero owner.
TEST(LinkStatus, LivenessAndTransportAtTheAgeLimit) {
    Fixture f;
    LinkHeader& h = f.writer.header();
    const uint64_t now = 10'000'000'000;
    struct Case {
        uint64_t owner;
        uint64_t heartbeat;
        bool live;
        bool transport;
    };
    const Case cases[] = {
        {0, now, false, false},               // no owner
        {1, now - 499'999'999, true, true},   // young heartbeat
        {1, now - 500'000'000, false, true},  // exactly 500 ms: transport still read
        {1, now - 500'000'001, false, false}, // stale
        {1, now + 1'000'000, true, true},     // stamped after our clock read: age 0
    };
    for (const Case& c : cases) {
        h.owner = c.owner;
        h.heartbeat_ns = c.heartbeat;
        const LinkStatus s = read_status(f.reader.ring());
        EXPECT_EQ(s.live(now), c.live) << c.heartbeat;
        EXPECT_EQ(s.transport_valid(now), c.transport) << c.heartbeat;
    }
}

// A writer thread racing the reader: every delivered frame must be the one its index names, and
// the frames delivered in one generation must be consecutive.
TEST(LinkReader, ConcurrentWriterNeverYieldsTornOrMisplacedFrames) {
    Fixture f;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint64_t blocks = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // Frames go in through the reader's mapping and generations through the writer's; both
            // show the same object.
            append(f.reader.ring(), 128);
            // 4,096 blocks of 128 frames are 524,288 frames, two full laps of the ring. Restarting
            // there also keeps every index small enough for a float to hold exactly.
            if (++blocks % 4096 == 0) {
                f.new_generation(48'000);
            }
        }
    });
    uint64_t next = 0;
    uint64_t delivered = 0;
    const uint64_t end = now_ns() + 300'000'000;
    while (now_ns() < end && delivered < 2'000'000) {
        // `read` appends, so clearing makes frame k of this call start at index 2k.
        f.out.clear();
        const LinkReadResult result = f.reader.read(f.out, 4096);
        if (const auto* reset = std::get_if<Reset>(&result)) {
            (void)reset;
            next = f.reader.cursor();
        } else if (const auto* lost = std::get_if<Lost>(&result)) {
            // The cursor has either jumped ahead, after too large a lag, or stayed put, after a
            // copy that was overtaken. Reading it back covers both.
            next = f.reader.cursor();
            (void)lost;
        } else if (const auto* frames = std::get_if<Frames>(&result)) {
            for (uint64_t k = 0; k < frames->count; ++k) {
                // A wrong left sample means a misplaced frame; a right one that is not its
                // negative means a torn one.
                ASSERT_EQ(f.out[2 * k], static_cast<float>(next + k));
                ASSERT_EQ(f.out[2 * k + 1], -static_cast<float>(next + k));
            }
            next += frames->count;
            delivered += frames->count;
        }
    }
    stop = true;
    writer.join();
    // Guards against a run that passes because no frame ever arrived.
    EXPECT_GT(delivered, 0u);
}

} // namespace
