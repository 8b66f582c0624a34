/*
 * Checks what opening a section does to the shared memory object itself: its name, size, mode and
 * first bytes, and when an open is refused. Several tests create or inspect the object with raw
 * POSIX calls, to set up states that a normal open would not leave behind. Objects outlive their
 * mappings, so each test uses a scoped name that is unlinked at its end.
 */
#include "kt_link_shm/section.hpp"
#include "scoped_section.hpp"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kt_link_shm::LinkRing;
using kt_link_shm::MidiRing;
using kt_link_shm::section_object_name;
using kt_link_shm::testing::ScopedSection;

bool all_zero(const std::byte* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != std::byte{0}) {
            return false;
        }
    }
    return true;
}

TEST(Section, ObjectNameCarriesTheUserId) {
    EXPECT_EQ(section_object_name("KestruneLink.v1"),
              "/KestruneLink.v1." + std::to_string(geteuid()));
}

TEST(Section, FirstOpenWritesOnlyTheHeaderIdentity) {
    ScopedSection section("KtTestLink");
    auto ring = LinkRing::open(section.name());
    ASSERT_TRUE(ring) << ring.error();
    const auto& h = ring->header();
    EXPECT_EQ(std::memcmp(&h.magic, "KTLK", 4), 0);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.capacity, 262'144u);
    EXPECT_EQ(h.channels, 2u);
    const auto* bytes = reinterpret_cast<const std::byte*>(&h);
    // The four identity fields fill the first 16 bytes; everything after them, frame cells
    // included, must still be zero.
    EXPECT_TRUE(all_zero(bytes + 16, kt_link_shm::kLinkSectionSize - 16));

    auto midi = MidiRing::open(section.name() + ".midi");
    ASSERT_TRUE(midi) << midi.error();
    EXPECT_EQ(std::memcmp(&midi->header().magic, "KTMD", 4), 0);
    EXPECT_EQ(midi->header().capacity, 4096u);
    const auto* midi_bytes = reinterpret_cast<const std::byte*>(&midi->header());
    // Here only the magic and the capacity are written, 8 bytes in all.
    EXPECT_TRUE(all_zero(midi_bytes + 8, kt_link_shm::kMidiSectionSize - 8));
    // The scoped section unlinks only its own name, so the derived one is removed by hand.
    shm_unlink(section_object_name(section.name() + ".midi").c_str());

    struct stat info {};
    // Linux shows these objects as files under /dev/shm; the object name already starts with the
    // slash.
    ASSERT_EQ(stat(("/dev/shm" + section_object_name(section.name())).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // 262,144 cells of 8 bytes make 2,097,152, plus 128 bytes ahead of them.
    EXPECT_EQ(info.st_size, 2'097'280);
}

TEST(Section, LaterOpensShareTheViewAndWriteNothing) {
    ScopedSection section("KtTestLink");
    auto first = LinkRing::open(section.name());
    ASSERT_TRUE(first) << first.error();
    // A present magic with another version is used as it is.
    first->header().version = 7;
    first->header().owner = 0x1235;
    first->frame_cell(5) = kt_link_shm::pack_frame(0.25f, -0.5f);

    auto second = LinkRing::open(section.name());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->header().version, 7u);
    EXPECT_EQ(second->header().owner, 0x1235u);
    // Index 5 + 262,144 is one lap on and wraps to cell 5, so both reads see the frame stored
    // through the first ring.
    EXPECT_EQ(kt_link_shm::frame_left(second->frame_cell(5 + 262'144)), 0.25f);
    EXPECT_EQ(kt_link_shm::frame_right(second->frame_cell(5)), -0.5f);
}

// Another process may have created the object without sizing it yet.
TEST(Section, AnUnsizedObjectIsGrownToTheFixedSize) {
    ScopedSection section("KtTestMidi");
    const std::string object = section_object_name(section.name());
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Closing the descriptor leaves the object in place with size 0, as a creator that had not
    // reached `ftruncate` would.
    close(fd);
    auto ring = MidiRing::open(section.name());
    ASSERT_TRUE(ring) << ring.error();
    // Touching a mapped page beyond the object's end would raise SIGBUS, so this write proves that
    // the object grew.
    ring->slot(4095).packed = 1; // the last byte range is mapped and backed
    struct stat info {};
    ASSERT_EQ(stat(("/dev/shm" + object).c_str(), &info), 0);
    // 4,096 slots of 24 bytes make 98,304, plus 64 bytes of header.
    EXPECT_EQ(info.st_size, 98'368);
}

TEST(Section, ForeignOrOpenSectionsAreRefused) {
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner; // 0 = ours
        const char* expected;
    };
    const std::array cases{
        Case{"readable by the group", 0640, 0, "open to other users (mode 640)"},
        Case{"writable by anyone", 0666, 0, "open to other users (mode 666)"},
        Case{"owned by someone else", 0600, 54'321, "owned by uid 54321, not by this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedSection section("KtTestLink");
        const std::string object = section_object_name(section.name());
        int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // The mode is set afterwards because the umask would strip bits such as 0666 from the mode
        // given at creation.
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        // Changing the owner needs privilege. The skip leaves the whole test, but this case is
        // last, so both mode cases have already run.
        if (c.owner != 0 && fchown(fd, c.owner, c.owner) != 0) {
            close(fd);
            GTEST_SKIP() << "giving a section to another user needs root";
        }
        close(fd);
        auto ring = LinkRing::open(section.name());
        ASSERT_FALSE(ring);
        // The refusal must name the full object, user id included, so that the user can find it.
        EXPECT_NE(ring.error().find("refusing section " + object), std::string::npos)
            << ring.error();
        EXPECT_NE(ring.error().find(c.expected), std::string::npos) << ring.error();
    }
}

TEST(Section, OpenFailuresNameTheCallAndTheOsError) {
    // A slash inside a POSIX object name is invalid.
    auto link = LinkRing::open("Kt/Bad");
    ASSERT_FALSE(link);
    // `rfind` with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(link.error().rfind("shm_open failed: ", 0), 0u) << link.error();
    // 22 is EINVAL on Linux. It is not EEXIST, so `open_view` reports it without trying the second
    // open.
    EXPECT_NE(link.error().find("(os error 22)"), std::string::npos) << link.error();
    auto midi = MidiRing::open("Kt/Bad");
    ASSERT_FALSE(midi);
    EXPECT_EQ(midi.error().rfind("shm_open: ", 0), 0u) << midi.error();
}

} // namespace
