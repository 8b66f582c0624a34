/*
 * Checks how the inbox names guest folders and part-file owners, and how its index of received
 * files copes with hand-edited lines, corrupt bytes, changed files and failed writes. The index
 * tests mostly make a round trip: a small file is written into a TempDir, recorded under a
 * 64-character key and saved, then a second InboxIndex loads the same path and is questioned.
 * Where time decides the result it comes from the test: a fixed std::tm for folder names, a
 * hand-moved clock for the save interval. Tables of cases carry their expected values, so a new
 * rule is mostly a new row.
 */
#include "helpers.hpp"
#include "kt_files/inbox.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace kt_files {
namespace {

using namespace kt_files_test;

// std::tm counts years from 1900 and months from 0, so 7 March 2026 is stored as tm_year 126,
// tm_mon 2, tm_mday 7. Seconds stay zero and the weekday is not worked out.
std::tm at(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// The stream is a temporary, closed at the end of its statement, so the text is in the file before
// a test loads it. Binary mode keeps "\r\n" and stray bytes as given on every platform.
void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison fails instead of
// throwing.
std::string read_text(const std::filesystem::path& path) {
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

// The rows fix both the date format, with zero-padded months, days, hours and minutes, and the
// cleaning of names. What follows the last slash is kept, so "../../etc" gives "etc", and "a/b:c"
// gives "b_c" with the colon replaced. A name with nothing usable left, blank or "../..", falls
// back to "invite-" and the guest id.
TEST(Inbox, GuestFoldersFollowTheLayout) {
    const std::filesystem::path root = "/inbox";
    const struct {
        InboxLayout layout;
        std::tm start;
        std::uint32_t guest;
        const char* display;
        const char* expected;
    } cases[] = {
        {InboxLayout::Guest, at(2026, 3, 7, 14, 5), 1, "Alice", "/inbox/Alice"},
        {InboxLayout::Date, at(2026, 3, 7, 14, 5), 1, "Alice", "/inbox/2026-03-07/Alice"},
        {InboxLayout::Session, at(2026, 3, 7, 14, 5), 1, "Alice", "/inbox/2026-03-07 14h05/Alice"},
        {InboxLayout::Session, at(2026, 2, 1, 9, 7), 2, "Bob", "/inbox/2026-02-01 09h07/Bob"},
        {InboxLayout::Guest, at(2026, 1, 1, 0, 0), 3, "   ", "/inbox/invite-3"},
        {InboxLayout::Guest, at(2026, 1, 1, 0, 0), 4, "../..", "/inbox/invite-4"},
        {InboxLayout::Guest, at(2026, 1, 1, 0, 0), 5, "../../etc", "/inbox/etc"},
        {InboxLayout::Guest, at(2026, 1, 1, 0, 0), 6, "a/b:c", "/inbox/b_c"},
    };
    for (const auto& c : cases) {
        const Inbox inbox = Inbox::create(root, c.layout, FilePolicy{}, c.start);
        EXPECT_EQ(inbox.guest_dir(c.guest, c.display), c.expected) << c.display;
    }
}

// The owner in a resumable part file's name: the same account under any guest id gives the same
// owner, other accounts and guests without one never share it, and neither the id's text nor a
// path made of it reaches the file name.
TEST(Inbox, PartOwnerFollowsTheAccount) {
    // The four senders cover a shared account (1 and 7), a different one (2), an id shaped like a
    // path (3) and an empty id (4). Guest 5 is left out on purpose, to show that an unknown guest
    // is treated like one with an empty id.
    Inbox inbox = Inbox::create("/inbox", InboxLayout::Guest, FilePolicy{}, at(2026, 1, 1, 0, 0));
    inbox.set_sender(1, "user-ana");
    inbox.set_sender(7, "user-ana"); // the same account, its program started again
    inbox.set_sender(2, "user-bob");
    inbox.set_sender(3, "../../etc/passwd");
    inbox.set_sender(4, "");
    const std::string ana = inbox.part_owner(1);
    // The letter 'u' and 32 lower-case hex digits, a fixed length whatever the account id's
    // length. Guests without an account get 'g' and their number, so the two kinds cannot collide.
    EXPECT_EQ(ana.size(), 33u);
    EXPECT_EQ(ana[0], 'u');
    EXPECT_TRUE(std::ranges::all_of(ana.substr(1), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << ana;
    EXPECT_EQ(inbox.part_owner(7), ana);
    EXPECT_NE(inbox.part_owner(2), ana);
    EXPECT_EQ(inbox.part_owner(3).find('/'), std::string::npos);
    EXPECT_EQ(inbox.part_owner(4), "g4") << "no account: this session's guest alone";
    EXPECT_EQ(inbox.part_owner(5), "g5") << "never admitted with an account";
    // The bare id's hash would let anyone holding a list of ids name the files: a tag of our own.
    EXPECT_NE(ana.substr(1),
              blake3_hex(std::vector<std::uint8_t>{'u', 's', 'e', 'r', '-', 'a', 'n', 'a'})
                  .substr(0, 32));
    // Forgetting is per guest id, not per account: guest 7 still holds the same account and keeps
    // its owner name.
    inbox.forget_sender(1);
    EXPECT_EQ(inbox.part_owner(1), "g1");
    EXPECT_EQ(inbox.part_owner(7), ana);
}

TEST(InboxIndex, LoadsLinesAsWritten) {
    TempDir dir;
    const auto path = dir.path() / "index.tsv";
    // Dropped lines: b (negative), c (no size), d (2^64, one above the largest 64-bit value), e
    // (no path), i (space before the number) and j (a plus without digits). Kept lines: a with its
    // plus sign, f at exactly the 64-bit maximum, g because a tab after the second one belongs to
    // the path, h without its carriage return, UPPER with its case, k with an empty path, and l
    // without a final newline.
    write_text(path, "a\t+12\t/x/a.wav\n"
                     "b\t-1\t/x/b.wav\n"
                     "c\t\t/x/c.wav\n"
                     "d\t18446744073709551616\t/x/d.wav\n"
                     "e\t5\n"
                     "f\t18446744073709551615\t/x/f.wav\n"
                     "g\t7\t/x/with\ttab.wav\n"
                     "h\t8\t/x/crlf.wav\r\n"
                     "UPPER\t9\t/x/u.wav\n"
                     "i\t 3\t/x/i.wav\n"
                     "j\t+\t/x/j.wav\n"
                     "k\t3\t\n"
                     "l\t4\t/x/last.wav");
    const InboxIndex index = InboxIndex::load(path);
    std::map<std::string, std::pair<std::uint64_t, std::string>> got;
    for (const auto& [key, entry] : index.entries()) {
        got[key] = {entry.size, entry.path.string()};
    }
    const std::map<std::string, std::pair<std::uint64_t, std::string>> expected = {
        {"a", {12, "/x/a.wav"}},        {"f", {18446744073709551615ULL, "/x/f.wav"}},
        {"g", {7, "/x/with\ttab.wav"}}, {"h", {8, "/x/crlf.wav"}},
        {"UPPER", {9, "/x/u.wav"}},     {"k", {3, ""}},
        {"l", {4, "/x/last.wav"}},
    };
    EXPECT_EQ(got, expected);
    // Skipping bad lines does not count as a change, so merely loading a hand-edited file gives no
    // reason to rewrite it.
    EXPECT_FALSE(index.dirty());
}

TEST(InboxIndex, CorruptFileStartsEmptyAndIsReplacedByTheNextSave) {
    TempDir dir;
    const auto path = dir.path() / ".kestrune" / "index.tsv";
    // The bytes FF FE are not valid UTF-8. They cost the whole file, including the well-formed
    // line before them, unlike a merely malformed line, which is skipped alone.
    write_text(path, "a\t1\t/x/a.wav\n\xFF\xFE\n");
    InboxIndex index = InboxIndex::load(path);
    EXPECT_TRUE(index.entries().empty());
    const auto file = dir.path() / "g" / "kick.wav";
    write_file(file, {1, 2, 3});
    // Recorded in upper case and expected back in lower case: record folds the key, while loading
    // keeps a key as written.
    index.record(std::string(64, 'A'), 3, file);
    index.save();
    const InboxIndex again = InboxIndex::load(path);
    ASSERT_EQ(again.entries().size(), 1u);
    EXPECT_EQ(again.entries().begin()->first, std::string(64, 'a'));
    EXPECT_EQ(again.entries().begin()->second.path, file);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".kestrune" / "index.tmp"));
}

// Whatever bytes the index file holds, loading it and looking its keys up is safe.
TEST(InboxIndex, ArbitraryFileContentIsHandled) {
    TempDir dir;
    const auto path = dir.path() / "index.tsv";
    const char* pieces[] = {
        "\t", "\n",   "\r\n",     "+", "-",      "1",         "18446744073709551616", "@", ":", "/",
        "a",  "\xFF", "\xC3\xA9", " ", "@1:2:3", "\t@1:2:3\t"};
    // The fixed seed gives the same 300 texts on every run, so a failure can be repeated.
    std::mt19937 rng(9);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int i = 0; i < 60; ++i) {
            text += pieces[rng() % std::size(pieces)];
        }
        write_text(path, text);
        InboxIndex index = InboxIndex::load(path);
        // The keys are copied first because a failed lookup removes its entry, which would break a
        // loop still walking entries().
        std::vector<std::string> keys;
        for (const auto& [key, entry] : index.entries()) {
            keys.push_back(key);
        }
        for (const auto& key : keys) {
            EXPECT_FALSE(index.lookup(key, 1));
        }
    }
}

// The file an entry names may have changed behind the index's back: deleted, resized, edited
// in place at the same length, or replaced by another file. Only the unchanged one is found.
TEST(InboxIndex, LookupTrustsOnlyTheUnchangedFile) {
    // Not the real digest of the bytes 1 2 3, yet the unchanged case is found: lookup relies on
    // the recorded state of the file and does not hash it again.
    const std::string digest(64, 'b');
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        bool found;
    } cases[] = {
        {"unchanged", [](const auto&) {}, true},
        {"deleted", [](const auto& p) { std::filesystem::remove(p); }, false},
        {"resized",
         [](const auto& p) {
             write_file(p, {1, 2, 3, 4});
         },
         false},
        {"edited in place, same length",
         [](const auto& p) {
             // Opening for both reading and writing keeps the contents, so 1 2 3 becomes 1 9 3 and
             // the length stays 3. The stream is closed before the time is set, since a later
             // flush would stamp the file anew.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(1);
             f.put(9);
             f.close();
             // The write's own time stamp may equal the recorded one on a coarse clock.
             std::filesystem::last_write_time(
                 p, std::chrono::file_clock::from_sys(
                        std::chrono::sys_seconds(std::chrono::seconds(1'000'000'000))));
         },
         false},
        {"replaced by another file",
         [](const auto& p) {
             // Bytes, length and modification time all match the recorded file, so what remains to
             // tell them apart is the file's identity. Both files exist together until the rename,
             // so the new one cannot have been given the old one's identity.
             const auto other = p.parent_path() / "other.wav";
             write_file(other, {1, 2, 3});
             std::filesystem::last_write_time(other, std::filesystem::last_write_time(p));
             std::filesystem::rename(other, p);
         },
         false},
        {"a folder now",
         [](const auto& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         },
         false},
        {"a link now",
         [](const auto& p) {
             // The link leads to the very file that was recorded, with its size, time and identity
             // intact. A lookup that followed links would accept it, so this case needs the name
             // itself to be examined.
             const auto other = p.parent_path() / "target.wav";
             std::filesystem::rename(p, other);
             // Where none can be made, the name is simply gone.
             (void)make_link(other, p);
         },
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir.path() / "kick.wav";
        write_file(file, {1, 2, 3});
        InboxIndex index = InboxIndex::load(dir.path() / "index.tsv");
        index.record(digest, 3, file);
        index.save();
        // Loading a second index before the change proves that the recorded file state passes
        // through the saved text, not just through memory.
        InboxIndex loaded = InboxIndex::load(dir.path() / "index.tsv");
        c.change(file);
        EXPECT_EQ(loaded.lookup(digest, 3).has_value(), c.found) << c.what;
        // A failed lookup also removes the entry and marks the index dirty, so the next save drops
        // the stale line from the file.
        EXPECT_EQ(loaded.entries().size(), c.found ? 1u : 0u) << c.what;
        EXPECT_EQ(loaded.dirty(), !c.found) << c.what;
    }
}

TEST(InboxIndex, LookupMatchesKeyAndSize) {
    TempDir dir;
    const auto path = dir.path() / "index.tsv";
    const auto file = dir.path() / "kick.wav";
    write_file(file, {1, 2, 3});
    InboxIndex first = InboxIndex::load(path);
    first.record(std::string(64, 'C'), 3, file);
    first.save();
    // An upper-case key as written by hand is kept and written back, never found.
    write_text(path, read_text(path) + std::string(64, 'D') + "\t3\t" + file.string() + "\n");
    InboxIndex index = InboxIndex::load(path);
    // Lookup folds the asked key to lower case but not the stored ones, so the hand-written D key
    // matches neither spelling, while c is found when asked for as C.
    EXPECT_FALSE(index.lookup(std::string(64, 'd'), 3));
    EXPECT_TRUE(index.lookup(std::string(64, 'c'), 3));
    EXPECT_TRUE(index.lookup(std::string(64, 'C'), 3));
    // The size 4 differs from the recorded 3, which removes the entry; the next question, with the
    // right size, therefore fails too.
    EXPECT_FALSE(index.lookup(std::string(64, 'c'), 4)); // and the entry is dropped
    EXPECT_FALSE(index.lookup(std::string(64, 'c'), 3));
    index.save();
    EXPECT_EQ(read_text(path), std::string(64, 'D') + "\t3\t" + file.string() + "\n");
}

// A record saves at once only when the last save is more than 2 seconds old.
TEST(InboxIndex, RecordsSaveAtMostEveryTwoSeconds) {
    TempDir dir;
    kt_core::Instant now{};
    const auto path = dir.path() / ".kestrune" / "index.tsv";
    // The index reads the clock through a reference to now, so moving now moves its time. Loading
    // counts as the starting point of the interval, as the first record at 2 s shows.
    InboxIndex index = InboxIndex::load(path, [&now] { return now; });
    const auto file = dir.path() / "a.wav";
    write_file(file, {1});
    auto lines = [&] {
        const std::string text = std::filesystem::exists(path) ? read_text(path) : "";
        return std::count(text.begin(), text.end(), '\n');
    };
    now += std::chrono::seconds(2);
    index.record(std::string(64, '1'), 1, file);
    EXPECT_EQ(lines(), 0) << "2 s exactly is not enough";
    // At 2.001 s the save writes both records, the one held back included. The third comes at
    // 3.001 s, just 1 s after that save, and waits until save() is called directly, which ignores
    // the interval.
    now += std::chrono::milliseconds(1);
    index.record(std::string(64, '2'), 1, file);
    EXPECT_EQ(lines(), 2);
    EXPECT_FALSE(index.dirty());
    now += std::chrono::seconds(1);
    index.record(std::string(64, '3'), 1, file);
    EXPECT_EQ(lines(), 2);
    EXPECT_TRUE(index.dirty());
    index.save();
    EXPECT_EQ(lines(), 3);
}

TEST(InboxIndex, FailedSaveStaysDirtyAndRetries) {
    TempDir dir;
    const auto path = dir.path() / ".kestrune" / "index.tsv";
    // A file cannot be renamed over a folder, so the first save fails. It must not throw, and must
    // keep the record in memory for the second save, which succeeds once the empty folder is
    // removed.
    std::filesystem::create_directories(path); // a folder in the way of the rename
    InboxIndex index = InboxIndex::load(path);
    const auto file = dir.path() / "a.wav";
    write_file(file, {1});
    index.record(std::string(64, 'e'), 1, file);
    index.save();
    EXPECT_TRUE(index.dirty());
    std::filesystem::remove(path);
    index.save();
    EXPECT_FALSE(index.dirty());
    EXPECT_EQ(InboxIndex::load(path).entries().size(), 1u);
}

TEST(Inbox, DroppingTheInboxSavesAChangedIndexOnce) {
    TempDir dir;
    const auto file = dir.path() / "a.wav";
    write_file(file, {1});
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path() / ".."); // where a moved-from inbox would write
    {
        Inbox first = Inbox::create(dir.path(), InboxLayout::Guest, FilePolicy{});
        // Recorded well within 2 seconds of loading, so nothing is saved yet and the entry reaches
        // the file through destruction.
        first.index().record(std::string(64, 'f'), 1, file);
        // At the end of the block second is destroyed before first. The new owner writes the
        // index; the moved-from one must write nothing, and its emptied path would make any write
        // relative to the current folder.
        Inbox second = std::move(first);
        EXPECT_TRUE(second.index_loaded());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".." / ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".." / "index.tmp"));
    // The current folder belongs to the whole process, so it is put back before other tests run
    // and before the TempDir is removed.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(InboxIndex::load(dir.path() / ".kestrune" / "index.tsv").entries().size(), 1u);
}

} // namespace
} // namespace kt_files
