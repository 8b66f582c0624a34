// Sending files step by step on the session state: the real hash threads and real files on
// disk, the host's side played by the test through control messages.

#include "harness.hpp"
#include "kt_files/receive.hpp"
#include "kt_test_support/child.hpp"
#include "stream_files.hpp"

#include <fstream>
#include <random>

namespace kt_session::guest::testing {
namespace {

namespace cm = kt_proto::cm;
namespace ev = kt_transport::event;
namespace fe = kt_files::file_event;
using kt_transport::Lane;

// Files of random bytes in a folder that goes with the test.
struct SendFolder : StreamFiles {
    std::filesystem::path file(const std::string& name, std::size_t size) const {
        const auto path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        std::vector<char> bytes(size);
        std::mt19937 gen(static_cast<std::uint32_t>(size));
        for (auto& b : bytes) {
            b = static_cast<char>(gen());
        }
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
        return path;
    }
};

void give(Harness& h, GuestCommand c, Duration when) {
    on_command(h.s, c, h.at(when));
}

std::vector<kt_files::FileEvent> file_events(Harness& h) {
    std::vector<kt_files::FileEvent> out;
    for (auto& e : h.events()) {
        if (auto* f = std::get_if<ge::FileSend>(&e)) {
            out.push_back(std::move(f->event));
        }
    }
    return out;
}

// Hands the session the results of `count` hash jobs as its loop would.
void hash(Harness& h, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto result = h.s.files.results.recv_timeout(20s);
        ASSERT_TRUE(result) << "hash result " << i << " missing";
        on_hash_result(h.s, std::move(*result));
    }
}

std::vector<kt_files::FileChunk> chunks(Harness& h, std::vector<std::vector<std::uint8_t>>& keep) {
    std::vector<kt_files::FileChunk> out;
    for (auto& send : h.s.out.sends) {
        if (send.lane == Lane::Files) {
            keep.push_back(send.bytes);
        }
    }
    for (const auto& bytes : keep) {
        auto chunk = kt_files::decode_file_chunk(bytes);
        EXPECT_TRUE(chunk);
        out.push_back(*chunk);
    }
    return out;
}

struct Sending : ::testing::Test {
    SendFolder tmp;
    Harness h;

    void SetUp() override {
        h.connect();
        h.ctrl(cm::Welcome{4, "Studio", true, true, true, false, {}});
        h.take();
    }
    // Sends one file, hashes it and offers it: its id.
    std::uint64_t offer(const std::filesystem::path& path) {
        give(h, gc::SendFiles{{path}, {}}, 0ms);
        hash(h, 1);
        files_step(h.s, h.at(10ms), 0);
        const auto sent = h.sent();
        EXPECT_EQ(sent.size(), 1U);
        h.take();
        return sent.empty() ? 0 : std::get<cm::FileOffer>(sent[0]).offer.id;
    }
};

TEST_F(Sending, AFolderOfSixThousandPlansFiveThousandAndSaysSo) {
    std::filesystem::create_directories(tmp.dir / "set");
    for (int i = 0; i < 6000; ++i) {
        std::ofstream(tmp.dir / "set" / fmt::format("{:04}.wav", i)) << 'x';
    }
    GuestCommand send = gc::SendFiles{{tmp.dir / "set"}, DropInfo{1, 5, 6}};
    on_command(h.s, send, h.at(0ms));
    const auto events = file_events(h);
    ASSERT_EQ(events.size(), 5001U);
    EXPECT_EQ(events[0], kt_files::FileEvent(fe::Skipped{{}, true}));
    EXPECT_EQ(events[1], kt_files::FileEvent(fe::Queued{"0000.wav", "set", 1, 1}));
    EXPECT_EQ(events[5000], kt_files::FileEvent(fe::Queued{"4999.wav", "set", 5000, 1}));
    // Every job is hashed before the threads are left with the queue.
    hash(h, 5000);
    EXPECT_EQ(h.s.files.transfers->queue().size(), 5000U);
    // Files inside a folder keep its layout: the drop point is dropped for the whole batch.
    EXPECT_EQ(h.s.files.transfers->queue().front().tag16, 0U);
}

// The digest is the file's BLAKE3 (as b3sum has it); a 100,000-byte file goes out as
// 49,152 + 49,152 + 1,696, at most the first budget of 65,536 bytes in the lane per step.
TEST_F(Sending, OffersTheBlake3AndSendsChunksUnderTheFirstBudget) {
    const auto path = tmp.file("take.wav", 100'000);
    give(h, gc::SendFiles{{path}, {}}, 0ms);
    EXPECT_EQ(file_events(h),
              (std::vector<kt_files::FileEvent>{fe::Queued{"take.wav", "", 1, 100'000}}));
    hash(h, 1);
    files_step(h.s, h.at(10ms), 0);
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1U);
    const auto& offer = std::get<cm::FileOffer>(sent[0]).offer;
    if (kt_test_support::on_path("b3sum")) {
        auto b3 = kt_test_support::run_command({"b3sum", "--no-names", path.string()}, 10s);
        ASSERT_TRUE(b3);
        EXPECT_EQ(offer.digest + "\n", b3->output);
    }
    EXPECT_EQ(offer.name, "take.wav");
    EXPECT_EQ(offer.size, 100'000U);
    EXPECT_EQ(file_budget(h.s, h.at(10ms), 0), kMinFileBudget);

    // Nothing goes before the host accepts.
    files_step(h.s, h.at(20ms), 0);
    EXPECT_TRUE(h.s.out.sends.empty());
    h.ctrl(cm::FileAccept{1, 0}, 30ms);
    files_step(h.s, h.at(40ms), 0);
    std::vector<std::vector<std::uint8_t>> keep;
    auto first = chunks(h, keep);
    ASSERT_EQ(first.size(), 2U) << "49,157 bytes in the lane is below 65,536; 98,314 is not";
    h.take();
    files_step(h.s, h.at(50ms), 0);
    auto all = chunks(h, keep);
    ASSERT_EQ(all.size(), 3U);
    const std::vector<std::pair<std::uint64_t, std::size_t>> want = {
        {0, 49'152}, {49'152, 49'152}, {98'304, 1'696}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].id, 1U);
        EXPECT_EQ(all[i].offset, want[i].first) << i;
        EXPECT_EQ(all[i].bytes.size(), want[i].second) << i;
    }
    // Varints: id 1 (1 byte), offset 0 (1 byte), length 49,152 (3 bytes), then the data.
    EXPECT_EQ(keep[0].size(), 1 + 1 + 3 + 49'152U);
    EXPECT_EQ((std::vector<std::uint8_t>(keep[0].begin(), keep[0].begin() + 5)),
              (std::vector<std::uint8_t>{0x01, 0x00, 0x80, 0x80, 0x03}));
    const auto events = file_events(h);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kt_files::FileEvent(fe::Progress{"take.wav", 1, 100'000, 100'000}));

    h.ctrl(cm::FileDone{1, false}, 60ms);
    EXPECT_EQ(file_events(h),
              (std::vector<kt_files::FileEvent>{fe::Done{"take.wav", 1, false, 0, 0}}));
    EXPECT_FALSE(h.s.files.busy());
}

// Budget = rate / 8 × (round trip + 15 ms, or 75 ms unknown), within 65,536 .. 262,144; nothing
// while a button is held or the last key went less than 300 ms ago.
TEST(GuestFileBudget, FollowsTheRateAndTheRoundTrip) {
    struct Case {
        const char* what;
        double rate_bps;
        float rtt_ms;
        std::uint64_t budget;
    };
    const Case cases[] = {
        {"nothing measured yet", 0, 0, 65'536},
        {"10 Mb/s, no round trip: 1.25 MB/s × 75 ms", 10e6, 0, 93'750},
        {"10 Mb/s, 35 ms: 1.25 MB/s × 50 ms = 62,500, raised", 10e6, 35, 65'536},
        {"20 Mb/s, 45 ms: 2.5 MB/s × 60 ms", 20e6, 45, 150'000},
        {"100 Mb/s, 100 ms: 1,437,500, lowered", 100e6, 100, 262'144},
    };
    for (const auto& c : cases) {
        Harness h;
        h.s.files.rate_bps = c.rate_bps;
        h.s.link.latest.rtt_ms = c.rtt_ms;
        EXPECT_EQ(file_budget(h.s, h.at(0ms), 0), c.budget) << c.what;
    }

    Harness h;
    h.s.files.rate_bps = 20e6;
    h.s.files.last_live_input = h.at(0ms);
    EXPECT_EQ(file_budget(h.s, h.at(300ms), 0), 0U) << "300 ms after a key";
    EXPECT_EQ(file_budget(h.s, h.at(301ms), 0), 187'500U) << "2.5 MB/s × 75 ms";
}

// 100,000 bytes queued, the lane back to 0 after 500 ms: 1.6 Mb/s measured; 200 ms later
// another 0 drained bytes pull it 40 % towards 0.
TEST(GuestFileBudget, MeasuresTheLanesDrain) {
    Harness h;
    (void)file_budget(h.s, h.at(0ms), 0);
    h.s.files.sent_since_sample = 100'000;
    (void)file_budget(h.s, h.at(100ms), 50'000);
    EXPECT_EQ(h.s.files.rate_bps, 0) << "a sample under 200 ms is kept";
    (void)file_budget(h.s, h.at(500ms), 0);
    EXPECT_DOUBLE_EQ(h.s.files.rate_bps, 1.6e6);
    (void)file_budget(h.s, h.at(700ms), 0);
    EXPECT_DOUBLE_EQ(h.s.files.rate_bps, 1.6e6 * 0.6);
    (void)file_budget(h.s, h.at(1800ms), 0);
    EXPECT_DOUBLE_EQ(h.s.files.rate_bps, 1.6e6 * 0.6) << "over 1 s: no measurement";
}

TEST_F(Sending, PauseKeepsTheOffsetAndCancelTellsTheHostOnlyOfOfferedFiles) {
    const auto a = tmp.file("a.wav", 200'000);
    const std::uint64_t id = offer(a);
    ASSERT_EQ(id, 1U);
    h.ctrl(cm::FileAccept{id, 0}, 10ms);
    files_step(h.s, h.at(20ms), 0);
    std::vector<std::vector<std::uint8_t>> keep;
    ASSERT_EQ(chunks(h, keep).size(), 2U);
    h.take();

    give(h, gc::PauseFile{0, true}, 30ms);
    EXPECT_EQ(file_events(h), (std::vector<kt_files::FileEvent>{fe::Paused{1, true}}));
    files_step(h.s, h.at(40ms), 0);
    EXPECT_TRUE(h.s.out.sends.empty()) << "paused: no chunk and no message";
    give(h, gc::PauseFile{1, false}, 50ms);
    files_step(h.s, h.at(60ms), 0);
    keep.clear();
    auto resumed = chunks(h, keep);
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed[0].offset, 98'304U);
    EXPECT_TRUE(h.sent().empty()) << "no new offer";
    h.take();

    // A second file still hashing: cancelled at once, never offered, its hash ignored.
    const auto b = tmp.file("b.wav", 10);
    give(h, gc::SendFiles{{b}, {}}, 70ms);
    give(h, gc::CancelFile{2}, 71ms);
    EXPECT_EQ(file_events(h),
              (std::vector<kt_files::FileEvent>{fe::Queued{"b.wav", "", 2, 10}, fe::Cancelled{2}}));
    EXPECT_TRUE(h.sent().empty());
    // The cancelled job may be skipped by its thread; a result that does come is dropped.
    if (auto late = h.s.files.results.recv_timeout(200ms)) {
        on_hash_result(h.s, std::move(*late));
    }
    files_step(h.s, h.at(80ms), 0);
    for (const auto& m : h.sent()) {
        EXPECT_FALSE(std::holds_alternative<cm::FileOffer>(m));
    }
    h.take();

    give(h, gc::CancelFile{1}, 90ms);
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::FileCancel{1}}));
    EXPECT_EQ(file_events(h), (std::vector<kt_files::FileEvent>{fe::Cancelled{1}}));
    EXPECT_FALSE(h.s.files.busy());
}

// The link drops mid-file and comes back: the file is offered again and restarts where the
// host says it has the bytes up to.
TEST_F(Sending, ALostLinkOffersAgainAndResumesAtTheHostsOffset) {
    const std::uint64_t id = offer(tmp.file("long.wav", 300'000));
    h.ctrl(cm::FileAccept{id, 0}, 10ms);
    files_step(h.s, h.at(20ms), 0);
    h.take();
    h.event(ev::Disconnected{}, 30ms);
    files_step(h.s, h.at(40ms), 0);
    EXPECT_TRUE(h.s.out.sends.empty()) << "nothing while the link is down";
    h.event(ev::Connected{false}, 50ms);
    h.event(ev::ChannelOpen{Lane::Ctrl}, 50ms);
    h.take();
    files_step(h.s, h.at(60ms), 0);
    const auto again = h.sent();
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(std::get<cm::FileOffer>(again[0]).offer.id, id);
    h.ctrl(cm::FileAccept{id, 49'152}, 70ms);
    files_step(h.s, h.at(80ms), 0);
    std::vector<std::vector<std::uint8_t>> keep;
    const auto resumed = chunks(h, keep);
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed[0].offset, 49'152U);
}

TEST_F(Sending, HostRepliesAndAFailedReadThatTheHostIsToldOf) {
    const auto path = tmp.file("gone.wav", 100'000);
    const std::uint64_t id = offer(path);
    h.ctrl(cm::FileAccept{id, 0}, 10ms);
    // The file shrinks under the sender: the read fails, and the host, which accepted and
    // waits for the rest, hears that the transfer is over.
    std::filesystem::resize_file(path, 1000);
    files_step(h.s, h.at(20ms), 0);
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::FileCancel{id}}));
    const auto failed = file_events(h);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(std::get<fe::Failed>(failed[0]).id, id);
    EXPECT_FALSE(h.s.files.busy());

    // A refusal ends the file with the host's text.
    const std::uint64_t refused = offer(tmp.file("r.wav", 10));
    h.ctrl(cm::FileFailed{refused, "Pas de place"}, 30ms);
    EXPECT_EQ(file_events(h),
              (std::vector<kt_files::FileEvent>{fe::Failed{"r.wav", "Pas de place", refused}}));

    // A dropped file that the host finished is placed at the drop point; unknown ids change
    // nothing.
    give(h, gc::SendFiles{{tmp.dir / "r.wav"}, {1, 7, 9}}, 40ms);
    hash(h, 1);
    files_step(h.s, h.at(50ms), 0);
    h.take();
    h.ctrl(cm::FileDone{99, false}, 60ms);
    h.ctrl(cm::FileDone{3, true}, 60ms);
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::DropFile{3, 7, 9}}));
    EXPECT_EQ(file_events(h), (std::vector<kt_files::FileEvent>{
                                  fe::Done{"r.wav", 3, true, drop_tag32({1, 7, 9}), 1}}));
}

} // namespace
} // namespace kt_session::guest::testing
