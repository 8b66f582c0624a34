/*
 * Drives real LinkWriter objects against a shared section and checks the result by reading header
 * fields and frame cells through a separate opening of that section. Fixture ties these together
 * by name, so a writer's stores show up in its view. Several tests plant header values directly to
 * reach states that would otherwise take waiting or many writes. Ownership comes with a successful
 * write, and calls from a writer that is not the owner leave the header alone. The two
 * LinkActivation tests need no section and check numeric conversions.
 */
#include "kt_link_shm/clock.hpp"
#include "kt_link_shm/link_reader.hpp"
#include "link_writer.hpp"
#include "scoped_section.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

using namespace kt_link;
using namespace kt_link_shm;
using kt_link_shm::testing::ScopedSection;

struct Fixture {
    ScopedSection section{"KtTestLink"};
    // Must stay declared after section, because members initialise in declaration order and this
    // one needs the section's name.
    LinkRing view = LinkRing::open(section.name()).value();
    // Opens the section anew on every call, so two writers from one fixture compete like separate
    // instances. The rate reaches the header when the writer takes over.
    LinkWriter writer(uint32_t rate) {
        LinkWriter w = LinkWriter::open(LinkRing::open(section.name()).value());
        w.set_sample_rate(rate);
        return w;
    }
    LinkHeader& h() { return view.header(); }
};

const std::array<float, 4> kLeft{0.1f, 0.2f, 0.3f, 0.4f};
const std::array<float, 4> kRight{-0.1f, -0.2f, -0.3f, -0.4f};

TEST(LinkWriter, IdsAreOddAndDistinct) {
    Fixture f;
    LinkWriter a = f.writer(48'000);
    LinkWriter b = f.writer(48'000);
    // An odd id can never be 0, the owner value that release leaves behind.
    EXPECT_EQ(a.id() & 1, 1u);
    EXPECT_EQ(b.id() & 1, 1u);
    EXPECT_NE(a.id(), b.id());
}

TEST(LinkWriter, FirstWriteTakesOverAndAppends) {
    Fixture f;
    f.h().generation = 41;
    LinkWriter w = f.writer(44'100);
    const uint64_t before = now_ns();
    ASSERT_TRUE(w.write(kLeft.data(), 4, kRight.data(), 3)); // the smaller count wins
    EXPECT_EQ(f.h().owner, w.id());
    EXPECT_EQ(f.h().sample_rate, 44'100u);
    EXPECT_EQ(f.h().generation, 42u);
    EXPECT_EQ(f.h().frames_written, 3u);
    EXPECT_GE(f.h().heartbeat_ns, before);
    EXPECT_EQ(frame_left(f.view.frame_cell(2)), 0.3f);
    EXPECT_EQ(frame_right(f.view.frame_cell(2)), -0.3f);

    // The same owner appends: 3 + 4 = 7 frames, so cell 6 holds the last sample, 0.4, and the
    // generation stays put.
    ASSERT_TRUE(w.write(kLeft.data(), 4, kRight.data(), 4));
    EXPECT_EQ(f.h().frames_written, 7u);
    EXPECT_EQ(f.h().generation, 42u);
    EXPECT_EQ(frame_left(f.view.frame_cell(6)), 0.4f);
}

TEST(LinkWriter, SecondInstanceWaitsForALiveOwnerToGoStale) {
    Fixture f;
    LinkWriter first = f.writer(48'000);
    LinkWriter second = f.writer(96'000);
    ASSERT_TRUE(first.write(kLeft.data(), 4, kRight.data(), 4));
    EXPECT_FALSE(second.write(kLeft.data(), 4, kRight.data(), 4));
    second.set_transport(true, 5, 120.0);
    second.heartbeat();
    EXPECT_EQ(f.h().playing, 0u);

    // Exactly 500 ms of silence is enough for a take-over.
    f.h().heartbeat_ns = now_ns() - kLiveAgeNs;
    // Taking over restarts the count, giving 2 frames rather than 4 + 2 = 6.
    const uint32_t generation = f.h().generation;
    ASSERT_TRUE(second.write(kLeft.data(), 2, kRight.data(), 2));
    EXPECT_EQ(f.h().owner, second.id());
    EXPECT_EQ(f.h().frames_written, 2u);
    EXPECT_EQ(f.h().sample_rate, 96'000u);
    EXPECT_EQ(f.h().generation, generation + 1);

    // The old owner finds a live new owner and writes nothing more.
    EXPECT_FALSE(first.write(kLeft.data(), 4, kRight.data(), 4));
    first.set_sample_rate(22'050);
    EXPECT_EQ(f.h().sample_rate, 96'000u);
    EXPECT_EQ(f.h().frames_written, 2u);
}

TEST(LinkWriter, TransportRateChangeAndRelease) {
    Fixture f;
    LinkWriter w = f.writer(48'000);
    ASSERT_TRUE(w.write(kLeft.data(), 4, kRight.data(), 4));
    w.set_transport(true, -12, 98.5);
    EXPECT_EQ(f.h().playing, 1u);
    EXPECT_EQ(f.h().position, -12);
    EXPECT_EQ(std::bit_cast<double>(f.h().tempo_bits), 98.5);

    const uint32_t generation = f.h().generation;
    // A rate change by the owner restarts the stream: the 4 frames drop to 0 and the generation
    // rises by one.
    w.set_sample_rate(88'200);
    EXPECT_EQ(f.h().sample_rate, 88'200u);
    EXPECT_EQ(f.h().frames_written, 0u);
    EXPECT_EQ(f.h().generation, generation + 1);

    // A block without audio keeps the heartbeat fresh.
    f.h().heartbeat_ns = 1;
    w.heartbeat();
    EXPECT_GT(f.h().heartbeat_ns, 1u);

    w.release();
    EXPECT_EQ(f.h().owner, 0u);
    // Releasing a section someone else owns changes nothing.
    f.h().owner = 77;
    w.release();
    EXPECT_EQ(f.h().owner, 77u);
}

TEST(LinkWriter, FramesWrapAroundTheRing) {
    Fixture f;
    LinkWriter w = f.writer(48'000);
    // An empty write still claims ownership. Without it the next write would take over and reset
    // the frame count planted below.
    ASSERT_TRUE(w.write(kLeft.data(), 0, kRight.data(), 0));
    f.h().frames_written = kLinkCapacity - 2;
    // The four frames land in cells capacity - 2, capacity - 1, 0 and 1, so cell 0 gets the third
    // sample, 0.3.
    ASSERT_TRUE(w.write(kLeft.data(), 4, kRight.data(), 4));
    EXPECT_EQ(frame_left(f.view.frame_cell(kLinkCapacity - 2)), 0.1f);
    EXPECT_EQ(frame_left(f.view.frame_cell(0)), 0.3f);
    EXPECT_EQ(frame_left(f.view.frame_cell(1)), 0.4f);
}

TEST(LinkActivation, RatesRoundHalfAwayAndClamp) {
    struct Case {
        double host;
        uint32_t rate;
    };
    const Case cases[] = {
        {44'100.4, 44'100},
        {44'100.5, 44'101},
        {48'000.0, 48'000},
        {-3.0, 0},
        {std::nan(""), 0},
        {5e9, 4'294'967'295u},
        {4'294'967'294.6, 4'294'967'295u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_rate(c.host), c.rate) << c.host;
    }
}

TEST(LinkActivation, ClapPositionsAreFixedPointSeconds) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t seconds;
        double rate;
        int64_t samples;
    };
    // Positions carry 31 fractional bits: 3 << 31 is 3 s, or 144,000 samples at 48 kHz, and -(1 <<
    // 30) is -0.5 s. Products beyond int64_t saturate, and a NaN rate gives 0.
    const Case cases[] = {
        {int64_t{3} << 31, 48'000.0, 144'000},
        {-(int64_t{1} << 30), 48'000.0, -24'000},
        {kMax, 1e12, kMax},
        {kMin, 1e12, kMin},
        {int64_t{1} << 31, std::nan(""), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clap_position_samples(c.seconds, c.rate), c.samples) << c.seconds;
    }
}

} // namespace
