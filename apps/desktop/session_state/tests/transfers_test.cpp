#include "kt_desktop/session_state/guest_state.hpp"

#include <gtest/gtest.h>

namespace kt_desktop::session {
namespace {

using namespace transfer_event;

std::string status_of(const GuestTransfers& t, std::uint64_t id) {
    for (const TransferRow& r : t.rows()) {
        if (r.id == id) {
            return r.status;
        }
    }
    return "<none>";
}

TEST(Transfers, StatusWords) {
    // Each line: the events after a fresh Queued of id 1 (10 bytes), and the status that follows.
    struct Case {
        std::vector<TransferEvent> events;
        const char* status;
    };
    const Case cases[] = {
        {{}, "queued"},
        {{Progress{1, 4, 10}}, "sending"},
        {{Paused{1, true}, Progress{1, 4, 10}}, "paused"},
        {{Paused{1, true}, Paused{1, false}}, "queued"},
        {{Progress{1, 4, 10}, Paused{1, true}, Paused{1, false}}, "sending"},
        {{Done{1, false}, Paused{1, true}}, "done"},
        {{Failed{"a", "disk", 1}, Paused{1, false}}, "failed"},
        {{Cancelled{1}, Paused{1, true}}, "cancelled"},
        {{Done{1, true}, Cancelled{1}}, "cancelled"},
    };
    for (const Case& c : cases) {
        GuestTransfers t;
        t.apply(Queued{"a.wav", "", 1, 10});
        for (const TransferEvent& e : c.events) {
            t.apply(e);
        }
        EXPECT_EQ(status_of(t, 1), c.status);
    }
}

TEST(Transfers, DoneCountsTheWholeSizeAndUnknownFailuresAreAdded) {
    GuestTransfers t;
    t.apply(Queued{"a.wav", "", 1, 10});
    t.apply(Progress{1, 3, 10});
    t.apply(Done{1, true});
    t.apply(Failed{"ghost.wav", "gone", 99});
    t.apply(Progress{42, 1, 1}); // unknown id: nothing
    const auto rows = t.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sent, 10u);
    EXPECT_TRUE(rows[0].existing);
    EXPECT_EQ(rows[1].id, 99u);
    EXPECT_EQ(rows[1].status, "failed");
    EXPECT_EQ(rows[1].reason, "gone");
    EXPECT_EQ(rows[1].total, 0u);
}

TEST(Transfers, BatchesGroupByTheFirstPathComponent) {
    GuestTransfers t;
    t.apply(Queued{"solo.wav", "", 1, 5});
    t.apply(Queued{"kick.wav", "Drums/kick.wav", 2, 100});
    t.apply(Queued{"snare.wav", "Drums/sub/snare.wav", 3, 50});
    t.apply(Queued{"Bass", "Bass", 4, 7}); // no "/": a batch named after the whole path
    t.apply(Progress{2, 30, 100});
    t.apply(Progress{3, 10, 50});
    t.apply(Paused{3, true});
    const auto rows = t.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "solo.wav");
    const auto batches = t.batches();
    ASSERT_EQ(batches.size(), 2u);
    const BatchRow& drums = batches[0];
    EXPECT_EQ(drums.name, "Drums");
    EXPECT_EQ(drums.files, 2u);
    EXPECT_EQ(drums.paused, 1u);
    EXPECT_EQ(drums.active, 2u);
    EXPECT_EQ(drums.bytes_total, 150u);
    EXPECT_EQ(drums.bytes_done, 40u);
    EXPECT_EQ(drums.current, std::vector<std::string>{"kick.wav"});
    EXPECT_EQ(drums.ids, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(batches[1].name, "Bass");
}

TEST(Transfers, BatchListsAreBounded) {
    GuestTransfers t;
    for (std::uint64_t id = 1; id <= 25; ++id) {
        t.apply(Queued{"f" + std::to_string(id), "Big/f", id, 1});
        t.apply(Failed{"", "err", id});
    }
    for (std::uint64_t id = 26; id <= 31; ++id) {
        t.apply(Queued{"s" + std::to_string(id), "Big/s", id, 1});
        t.apply(Progress{id, 0, 1});
    }
    const BatchRow b = t.batches().at(0);
    EXPECT_EQ(b.failed, 25u);
    EXPECT_EQ(b.failures.size(), 20u);
    EXPECT_TRUE(std::is_sorted(b.failures.begin(), b.failures.end()));
    EXPECT_EQ(b.failures[0].find(" : err"), b.failures[0].size() - 6);
    EXPECT_EQ(b.current, (std::vector<std::string>{"s26", "s27", "s28", "s29"}));
}

TEST(Transfers, SkippedKeepsTheFirstFifty) {
    GuestTransfers t;
    std::vector<std::string> first(45, "x");
    t.apply(Skipped{first});
    std::vector<std::string> more;
    for (int i = 0; i < 10; ++i) {
        more.push_back("n" + std::to_string(i));
    }
    t.apply(Skipped{more});
    ASSERT_EQ(t.skipped().size(), 50u);
    EXPECT_EQ(t.skipped().back(), "n4");
}

TEST(Transfers, LooseFilesBeyondTwelveLoseTheOldestFinished) {
    GuestTransfers t;
    for (std::uint64_t id = 1; id <= 12; ++id) {
        t.apply(Queued{"f" + std::to_string(id), "", id, 1});
    }
    t.apply(Done{3, false});
    t.apply(Done{1, false});
    t.apply(Queued{"f13", "", 13, 1});
    const auto rows = t.rows();
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows[0].id, 2u); // 1 was the oldest finished one
    GuestTransfers queued;
    for (std::uint64_t id = 1; id <= 20; ++id) {
        queued.apply(Queued{"f", "", id, 1});
    }
    EXPECT_EQ(queued.rows().size(), 20u);
}

TEST(Transfers, BatchesBeyondSixLoseTheOldestFinished) {
    struct Case {
        int batches;
        std::vector<int> finished; // batch numbers whose one file is done
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {7, {}, {"B1", "B2", "B3", "B4", "B5", "B6", "B7"}},
        {7, {7}, {"B1", "B2", "B3", "B4", "B5", "B6"}},
        {8, {1, 2}, {"B3", "B4", "B5", "B6", "B7", "B8"}},
    };
    for (const Case& c : cases) {
        GuestTransfers t;
        for (int i = 1; i <= c.batches; ++i) {
            const bool done =
                std::find(c.finished.begin(), c.finished.end(), i) != c.finished.end();
            // Finished files are marked before the next batch arrives, as a real send would.
            t.apply(Queued{"f", "B" + std::to_string(i) + "/f", std::uint64_t(i), 1});
            if (done) {
                t.apply(Done{std::uint64_t(i), false});
            }
        }
        std::vector<std::string> names;
        for (const BatchRow& b : t.batches()) {
            names.push_back(b.name);
        }
        EXPECT_EQ(names, c.left) << c.batches;
    }
}

} // namespace
} // namespace kt_desktop::session
