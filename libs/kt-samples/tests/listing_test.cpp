/*
 * Checks how a folder becomes a sorted list of samples, from the rules for single names up to real
 * directories on disk. The first tests feed tables of strings to the ordering and the
 * classification; the fixture's tests then build a scratch folder, list it and compare names,
 * kinds, sizes and times. Paths travel as text that can be turned back into the exact bytes on
 * disk, which is checked both alone and through a nested listing. The library roots are computed
 * from strings passed in, so the machine's own mounts and settings play no part.
 */
#include "kt_samples/listing.hpp"
#include "kt_samples/midi.hpp"
#include "kt_samples/path_text.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace kt_samples {
namespace {

namespace fs = std::filesystem;

// Runs of digits compare by value and letters without regard to ASCII case; bytes decide only when
// that leaves a tie. So "a007x" precedes "a7y" because 007 equals 7 and x comes before y, and
// "File" precedes "file" because F is the smaller byte. The last pair has numbers too long for 64
// bits, so a comparison that parsed them into an integer would overflow.
TEST(NaturalCmp, OrdersNamesAsPeopleRead) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering order;
    };
    const Case cases[] = {
        {"a2", "a10", std::strong_ordering::less},
        {"a02", "a2", std::strong_ordering::less}, // equal by value, ordered by bytes
        {"a007x", "a7y", std::strong_ordering::less},
        {"loop 1.wav", "Loop 2.wav", std::strong_ordering::less},
        {"Loop 10.wav", "Loop 2.wav", std::strong_ordering::greater},
        {"File", "file", std::strong_ordering::less},           // tie broken by bytes
        {"eclat.wav", "Éclat.wav", std::strong_ordering::less}, // é is not e
        {"abc", "abcd", std::strong_ordering::less},
        {"same", "same", std::strong_ordering::equal},
        {"x99999999999999999999999", "x100000000000000000000000", std::strong_ordering::less},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(natural_cmp(c.a, c.b), c.order) << c.a << " vs " << c.b;
    }
}

// Only the name is given, so no file needs to exist. The extension matches in either case, and a
// name that is nothing but ".wav" counts as having no extension.
TEST(ClassifyExtension, SortsNamesIntoKinds) {
    struct Case {
        const char* name;
        SampleKind kind;
    };
    const Case cases[] = {
        {"kick.WAV", SampleKind::Audio},       {"pad.flac", SampleKind::Audio},
        {"x.rf64", SampleKind::Audio},         {"song.MID", SampleKind::Midi},
        {"a.smf", SampleKind::Midi},           {"Lead.FXP", SampleKind::Preset},
        {"k.multisample", SampleKind::Preset}, {"notes.txt", SampleKind::Other},
        {"README", SampleKind::Other},         {".wav", SampleKind::Other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_extension(c.name), c.kind) << c.name;
    }
}

// Gives each test an empty folder of its own, named by process id and test name so that parallel
// runs don't collide. Leftovers under the same name are removed before the test starts.
class ListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kt_samples_listing_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Permissions come back first, because a folder without them can't be opened to be deleted by
    // an ordinary user. Most tests have no "locked" entry; the error code absorbs that failure.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    // The content is just the letter x repeated, never real audio, so whatever the listing says of
    // such a file comes from its name and file status.
    void touch(const std::string& name, std::size_t size = 0) {
        std::ofstream(dir_ / name) << std::string(size, 'x');
    }
    fs::path dir_;
};

// Mixes entries to keep with entries to drop: unknown extensions, names starting with a dot or a
// dollar sign, and a link whose target doesn't exist. Names are created out of order so that the
// result can't match by creation order alone.
TEST_F(ListingTest, KeepsUsableItemsInNaturalOrderFoldersFirst) {
    touch("Loop 2.wav", 3);
    touch("Loop 10.wav");
    touch("loop 1.wav");
    touch("aa.wav");
    touch("Lead.FXP", 7);
    touch("Groove 120 Am.mid");
    touch("notes.txt");
    touch("unknown.xyz");
    touch(".hidden.wav");
    touch("$recycle.wav");
    fs::create_directory(dir_ / "zz");
    fs::create_directory(dir_ / ".git");
    fs::create_symlink(dir_ / "aa.wav", dir_ / "link.wav");
    fs::create_symlink(dir_ / "gone.wav", dir_ / "broken.wav");
    fs::create_directory(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::none);

    const auto listed = list_sample_dir(dir_.string());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    // The whole sequence is compared, so a missing, extra or misplaced entry fails. Folders lead
    // even though "aa.wav" would sort before "locked", and 2 comes before 10 in the loops.
    std::vector<std::string> names;
    for (const auto& e : *listed) {
        names.push_back(e.name);
    }
    // A folder we may not enter is still a folder of the listing; the broken link is dropped.
    EXPECT_EQ(names,
              (std::vector<std::string>{"locked", "zz", "aa.wav", "Groove 120 Am.mid", "Lead.FXP",
                                        "link.wav", "loop 1.wav", "Loop 2.wav", "Loop 10.wav"}));
    // Returns a copy, and a default entry when the name is absent, so a lookup that misses doesn't
    // stop the test.
    const auto find = [&](const std::string& name) {
        for (const auto& e : *listed) {
            if (e.name == name) {
                return e;
            }
        }
        return SampleEntry{};
    };
    EXPECT_EQ(find("zz").kind, SampleKind::Folder);
    EXPECT_EQ(find("zz").size, 0u);
    EXPECT_EQ(find("Lead.FXP").kind, SampleKind::Preset);
    EXPECT_EQ(find("Lead.FXP").ext, "fxp");
    EXPECT_EQ(find("Lead.FXP").size, 7u);
    EXPECT_FALSE(find("Lead.FXP").info.key.has_value());
    EXPECT_EQ(find("Loop 2.wav").size, 3u);
    EXPECT_EQ(find("Loop 2.wav").path, (dir_ / "Loop 2.wav").string());
    // The file is empty, so the key and the tempo can only have come from its name.
    EXPECT_EQ(find("Groove 120 Am.mid").info.key, "Am");
    EXPECT_EQ(find("Groove 120 Am.mid").info.bpm, 120);
    EXPECT_EQ(find("Groove 120 Am.mid").kind, SampleKind::Midi);
    EXPECT_TRUE(find("aa.wav").modified.has_value());
}

// A name in Latin-1 (an archive made on an old system) in a folder named the same way: the
// browser shows a readable name, and the path it hands back opens that very file.
TEST_F(ListingTest, ANameThatIsNotUtf8IsShownReadablyAndItsPathOpensTheFile) {
    const std::string folder = "Kit \xE9t\xE9"; // "Kit été" in Latin-1
    const std::string name = "caf\xE9.mid";     // "café.mid"
    fs::create_directory(dir_ / folder);
    // The smallest Standard MIDI File: one track holding only its end.
    const std::string smf("MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\4\0\xFF\x2F\0", 26);
    std::ofstream(dir_ / folder / name, std::ios::binary) << smf;

    const auto top = list_sample_dir(path_text(dir_.string()));
    ASSERT_TRUE(top.has_value()) << top.error();
    ASSERT_EQ(top->size(), 1u);
    EXPECT_EQ(top->front().name, "Kit \uFFFDt\uFFFD");

    // Goes on with the path from the listing, not the shown name: each bad byte is shown as
    // U+FFFD, which no longer tells which byte it was.
    const auto inside = list_sample_dir(top->front().path);
    ASSERT_TRUE(inside.has_value()) << inside.error();
    ASSERT_EQ(inside->size(), 1u);
    const SampleEntry& file = inside->front();
    EXPECT_EQ(file.name, "caf\uFFFD.mid");
    EXPECT_EQ(file.kind, SampleKind::Midi);
    EXPECT_EQ(path_bytes(file.path), (dir_ / folder / name).string());
    const auto read = read_midi_file(file.path);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->tracks, 1u);
}

// A byte that isn't part of valid UTF-8 becomes U+FDD0 followed by its two hex digits, so E9 turns
// into U+FDD0 and "E9". A U+FDD0 already in a name is escaped as its own three bytes, EF B7 90;
// otherwise it could be mistaken for an escape on the way back.
TEST(PathText, CarriesAnyBytesAsTextAndBack) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"UTF-8 stays as it is", "/home/léa/Kick 01.wav", "/home/léa/Kick 01.wav"},
        {"a Latin-1 byte", "/s/caf\xE9.wav", "/s/caf\uFDD0E9.wav"},
        {"a cut sequence", "/s/\xC3", "/s/\uFDD0C3"},
        {"an overlong slash", "/s/\xC0\xAF", "/s/\uFDD0C0\uFDD0AF"},
        {"the escape itself in a name", "/s/\uFDD0.wav", "/s/\uFDD0EF\uFDD0B7\uFDD090.wav"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_text(c.bytes), c.text) << c.what;
        EXPECT_EQ(path_bytes(c.text), c.bytes) << c.what;
    }
    // Text path_text never makes is taken as it is.
    EXPECT_EQ(path_bytes("/s/\uFDD0zz"), "/s/\uFDD0zz");
    // One hex digit is too few for an escape, so the text passes through unchanged.
    EXPECT_EQ(path_bytes("/s/\uFDD0E"), "/s/\uFDD0E");
}

// Times are unsigned milliseconds since 1970, so an earlier one has no value to give. For the new
// file, 123,999 microseconds become 123 ms, where rounding to nearest would give 124. The entries
// come back in name order, "new" before "old".
TEST_F(ListingTest, ModificationTimesBefore1970AreAbsent) {
    touch("old.wav");
    touch("new.wav");
    const struct timeval old_times[2] = {{-86400, 0}, {-86400, 0}}; // 1969-12-31
    ASSERT_EQ(::utimes((dir_ / "old.wav").c_str(), old_times), 0);
    const struct timeval new_times[2] = {{1'700'000'000, 123'999}, {1'700'000'000, 123'999}};
    ASSERT_EQ(::utimes((dir_ / "new.wav").c_str(), new_times), 0);
    const auto listed = list_sample_dir(dir_.string());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "new.wav");
    EXPECT_EQ((*listed)[0].modified, 1'700'000'000'123u); // whole milliseconds, rounded down
    EXPECT_FALSE((*listed)[1].modified.has_value());
}

TEST_F(ListingTest, AnUnreadableFolderFailsWithTheSystemReason) {
    const auto missing = list_sample_dir((dir_ / "nope").string());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "dossier illisible (No such file or directory (os error 2))");
    // An empty folder is a success with no entries, distinct from the error for a missing one.
    EXPECT_TRUE(list_sample_dir(dir_.string())->empty());
    // Root can open a folder whatever its permissions, so the refusal can only be tested as
    // another user.
    if (::geteuid() != 0) {
        fs::create_directory(dir_ / "locked");
        fs::permissions(dir_ / "locked", fs::perms::none);
        const auto locked = list_sample_dir((dir_ / "locked").string());
        ASSERT_FALSE(locked.has_value());
        EXPECT_EQ(locked.error(), "dossier illisible (Permission denied (os error 13))");
    }
}

// Music has no line in the settings text and is found under its usual name. Documents has a line
// but no folder, so it gives no root. The download line names the home folder itself, and the
// result is the Downloads folder instead.
TEST_F(ListingTest, RootsComeFromTheHomeFoldersAndLocalMounts) {
    const fs::path home = dir_ / "home";
    fs::create_directories(home / "Music");
    fs::create_directories(home / "Bureau");
    fs::create_directories(home / "Downloads");
    fs::create_directories(dir_ / "usb stick");
    const std::string user_dirs = "# written by xdg-user-dirs-update\n"
                                  "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                                  "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
                                  "XDG_DOWNLOAD_DIR=\"$HOME/\"\n";
    std::string usb = (dir_ / "usb stick").string();
    // Mount tables write a space as the octal escape \040. The replacement also changes usb
    // itself, which is why the expected path is built again from dir_.
    const std::string escaped = usb.replace(usb.find(' '), 1, "\\040");
    // Just the ext4 and vfat lines should give drives; proc, tmpfs, the squashfs image and the
    // network mount are left out.
    const std::string mounts = "proc /proc proc rw 0 0\n"
                               "tmpfs /tmp tmpfs rw 0 0\n"
                               "/dev/sda1 / ext4 rw 0 0\n"
                               "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
                               "server:/x /net nfs rw 0 0\n"
                               "/dev/sdb1 " +
                               escaped + " vfat rw 0 0\n";
    const auto roots = library_roots_from(home.string(), user_dirs, mounts);
    const std::vector<LibraryRoot> expected = {
        {"music", "Musique", (home / "Music").string()},
        {"desktop", "Bureau", (home / "Bureau").string()},
        {"downloads", "Téléchargements", (home / "Downloads").string()},
        {"drive", "Disque /", "/"},
        {"drive", "Disque " + (dir_ / "usb stick").string(), (dir_ / "usb stick").string()},
    };
    EXPECT_EQ(roots, expected);
    EXPECT_EQ(library_roots_from(std::nullopt, "", "").size(), 1u); // only the root file system
}

} // namespace
} // namespace kt_samples
