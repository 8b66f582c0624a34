// Guests' files through the host's file layer into a real inbox in a temporary folder: offers
// answered, chunks written, finished files in place with their events, refusals, cancels, a lost
// link against a removal, and the answers that wait for the file worker, both on the layer alone
// and through the session's own loop.

#include "fakes.hpp"
#include "kt_files/blake3.hpp"
#include "kt_files/incoming.hpp"
#include "kt_session/host/session.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_test_support/temp_dir.hpp"

#include <deque>
#include <fstream>
#include <random>
#include <thread>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace he = host_event;
namespace te = kt_transport::event;

constexpr std::uint64_t kChunk = 49'152;

struct Content {
    std::vector<std::uint8_t> bytes;
    std::string digest;
};

Content content(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Content c;
    c.bytes.resize(n);
    for (auto& b : c.bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    kt_files::Blake3 h;
    h.update(c.bytes);
    c.digest = h.hex();
    return c;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// What the layer told guests and the shell.
struct Outbox final : GuestOutbox {
    void broadcast_ctrl(const kt_proto::ControlMessage&) override {}
    void send_ctrl_to_guest(std::uint32_t guest, const kt_proto::ControlMessage& m) override {
        sent.emplace_back(guest, m);
    }
    void emit(HostEvent event) override { events.push_back(std::move(event)); }
    std::string guest_name(std::uint32_t guest) const override {
        const auto it = names.find(guest);
        return it == names.end() ? std::string() : it->second;
    }
    std::vector<std::pair<std::uint32_t, kt_proto::ControlMessage>> take_sent() {
        return std::exchange(sent, {});
    }
    std::vector<HostEvent> take_events() { return std::exchange(events, {}); }

    std::string guest_account(std::uint32_t guest) const override {
        const auto it = accounts.find(guest);
        return it == accounts.end() ? std::string() : it->second;
    }

    std::map<std::uint32_t, std::string> names;
    std::map<std::uint32_t, std::string> accounts;
    std::vector<std::pair<std::uint32_t, kt_proto::ControlMessage>> sent;
    std::vector<HostEvent> events;
};

using Sent = std::vector<std::pair<std::uint32_t, kt_proto::ControlMessage>>;

struct FilesTest : ::testing::Test {
    void SetUp() override {
        root = dir.path() / "Inbox";
        HostConfig config;
        config.inbox_dir = root;
        config.max_file_bytes = std::uint64_t{1} << 30;
        config.disabled_file_groups = {"presets"};
        files = inbox_file_service(config);
        files->start();
        out.names = {{3, "Léa"}, {4, "Marc"}};
    }
    void TearDown() override { files->stop(); }

    void offer(std::uint32_t guest, std::uint64_t id, const std::string& name, const Content& c,
               const std::string& folder = {}, bool right = true) {
        files->file_message(guest, cm::FileOffer{{id, name, c.bytes.size(), c.digest, folder}},
                            right, out);
    }
    // The file's chunks from byte `from` up to byte `to` (the end when none), as the guest cuts
    // them.
    void chunks(std::uint32_t guest, std::uint64_t id, const Content& c, std::uint64_t from,
                std::optional<std::uint64_t> to = {}) {
        const std::uint64_t end = to.value_or(c.bytes.size());
        for (std::uint64_t at = from; at < end; at += kChunk) {
            const auto n = std::min(kChunk, end - at);
            files->file_chunk(
                guest, kt_files::encode_file_chunk(id, at, std::span(c.bytes).subspan(at, n)), out);
        }
    }
    // The file worker's next result, handed back as the session loop does.
    void settle_deferred() {
        auto result = files->file_results().recv_timeout(30s);
        ASSERT_TRUE(result) << "the file worker sent nothing";
        files->file_work_done(std::move(*result), out);
    }

    kt_test_support::TempDir dir{"kt-host-files"};
    std::filesystem::path root;
    std::unique_ptr<FileService> files;
    Outbox out;
};

TEST_F(FilesTest, AnOfferedFileArrivesInTheGuestsFolderWithItsBytesAndEvent) {
    const Content c = content(120'000, 1); // two whole chunks and one of 21,696 bytes
    offer(3, 7, "kick.WAV", c, "Kit/Drums");
    EXPECT_EQ(out.take_sent(), (Sent{{3, cm::FileAccept{7, 0}}}));
    EXPECT_TRUE(out.take_events().empty());

    chunks(3, 7, c, 0, 2 * kChunk);
    EXPECT_TRUE(out.take_sent().empty()) << "a chunk that does not end the file is not answered";
    EXPECT_EQ(files->received_file(3, 7), std::nullopt) << "still running";
    chunks(3, 7, c, 2 * kChunk);
    EXPECT_TRUE(out.take_sent().empty()) << "the finish runs on the file worker";
    settle_deferred();

    const auto path = root / "Léa" / "Kit" / "Drums" / "kick.WAV";
    EXPECT_EQ(out.take_sent(), (Sent{{3, cm::FileDone{7, false}}}));
    EXPECT_EQ(only<he::FileReceived>(out.take_events()),
              (std::vector<he::FileReceived>{{3, "kick.WAV", path}}));
    EXPECT_EQ(read_file(path), c.bytes);
    EXPECT_EQ(files->received_file(3, 7), path);
    EXPECT_EQ(files->received_file(4, 7), std::nullopt) << "another guest's id";
    EXPECT_EQ(files->received_file(3, 8), std::nullopt) << "an unknown id";
    // A chunk after the end belongs to no transfer: ignored without an answer.
    chunks(3, 7, c, 0, kChunk);
    EXPECT_TRUE(out.take_sent().empty());
    EXPECT_TRUE(out.take_events().empty());
}

TEST_F(FilesTest, RefusalsAnswerTheGuestAndTellTheShellWithoutTouchingTheDisk) {
    const Content c = content(1'000, 2);
    struct Case {
        const char* what;
        std::string name;
        std::string folder;
        bool right;
        std::string text;
    };
    const Case cases[] = {
        {"no files right", "a.wav", "", false, "L'hôte n'autorise pas l'envoi de fichiers."},
        {"group disabled by the host", "lead.fxp", "", true,
         "L'hôte n'accepte pas les fichiers .fxp."},
        {"not an accepted kind", "notes.txt", "", true,
         "Type de fichier non autorisé (.txt). Formats acceptés : audio, MIDI et presets."},
        {"folder climbing out", "a.wav", "Kit/../..", true, "Nom de dossier invalide."},
    };
    std::uint64_t id = 20;
    for (const Case& k : cases) {
        offer(3, ++id, k.name, c, k.folder, k.right);
        EXPECT_EQ(out.take_sent(), (Sent{{3, cm::FileFailed{id, k.text}}})) << k.what;
        EXPECT_EQ(only<he::FileFailed>(out.take_events()),
                  (std::vector<he::FileFailed>{{3, k.name, k.text}}))
            << k.what;
    }
    EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is created for a refused offer";
}

TEST_F(FilesTest, ALostLinkKeepsWhatTheGuestFinishedAndItsOfferResumesFromTheKeptBlocks) {
    const Content done = content(10'000, 3);
    offer(3, 1, "clap.wav", done);
    chunks(3, 1, done, 0);
    settle_deferred();
    const auto clap = files->received_file(3, 1);
    ASSERT_TRUE(clap);

    const Content big = content(300'000, 4);
    offer(3, 2, "pad.flac", big);
    chunks(3, 2, big, 0, 2 * kChunk + 1'000); // 98,304 whole bytes and a torn 1,000
    out.take_sent();
    out.take_events();

    files->drop_guest_files(3);
    settle_deferred(); // the kept part file's sync
    EXPECT_EQ(files->received_file(3, 1), clap) << "a re-joining guest keeps its finished files";
    // Chunks still in flight from the old link find no transfer.
    chunks(3, 2, big, 2 * kChunk + 1'000, 3 * kChunk);
    EXPECT_TRUE(out.take_sent().empty());

    // The re-joined guest offers again: the kept part is read back on the file worker and the
    // guest continues after the last whole block (98,304 = 2 × 49,152).
    offer(3, 2, "pad.flac", big);
    EXPECT_TRUE(out.take_sent().empty()) << "the answer waits for the file worker";
    settle_deferred();
    EXPECT_EQ(out.take_sent(), (Sent{{3, cm::FileAccept{2, 2 * kChunk}}}));
    chunks(3, 2, big, 2 * kChunk);
    settle_deferred();
    EXPECT_EQ(out.take_sent(), (Sent{{3, cm::FileDone{2, false}}}));
    EXPECT_EQ(read_file(root / "Léa" / "pad.flac"), big.bytes);
}

TEST_F(FilesTest, ARemovalForgetsTheGuestsFilesAndEndsItsTransfers) {
    const Content c = content(60'000, 5);
    offer(3, 1, "a.wav", c);
    chunks(3, 1, c, 0);
    settle_deferred();
    offer(3, 2, "b.wav", content(60'000, 6));
    out.take_sent();
    out.take_events();

    files->close_guest_files(3);
    EXPECT_EQ(files->received_file(3, 1), std::nullopt);
    chunks(3, 2, content(60'000, 6), 0);
    EXPECT_TRUE(out.take_sent().empty()) << "the removed guest's transfer is gone";
    EXPECT_TRUE(out.take_events().empty());
    EXPECT_EQ(read_file(root / "Léa" / "a.wav"), c.bytes) << "the received file stays";
}

TEST_F(FilesTest, ACancelEndsTheTransferQuietlyAndKeepsItsPartFile) {
    const Content c = content(150'000, 7);
    offer(3, 5, "loop.wav", c);
    chunks(3, 5, c, 0, kChunk);
    out.take_sent();
    files->file_message(3, cm::FileCancel{5}, true, out);
    settle_deferred(); // the part file's sync
    chunks(3, 5, c, kChunk);
    EXPECT_TRUE(out.take_sent().empty());
    EXPECT_TRUE(out.take_events().empty());
    EXPECT_FALSE(std::filesystem::exists(root / "Léa" / "loop.wav"));
    // Guest 3's own resumable part file.
    EXPECT_EQ(std::filesystem::file_size(root / ".kestrune" / "partial" /
                                         kt_files::resumable_part_name("g3", c.digest)),
              kChunk);
}

// A guest's program killed mid-transfer and started again is a new guest of the same account:
// its offer of the same content resumes past what reached the disk, and the host asks for no
// byte it holds.
TEST_F(FilesTest, TheSameAccountUnderANewGuestIdResumesWhatArrived) {
    const Content c = content(200'000, 12);
    out.names[7] = "Léa";
    out.accounts = {{3, "user-lea"}, {7, "user-lea"}};
    offer(3, 1, "loop.wav", c);
    chunks(3, 1, c, 0, 2 * kChunk);
    EXPECT_EQ(out.take_sent(), (Sent{{3, cm::FileAccept{1, 0}}}));
    files->drop_guest_files(3);  // the link lost
    settle_deferred();           // the part file's sync
    files->close_guest_files(3); // the place given up
    out.take_events();

    offer(7, 1, "loop.wav", c);
    settle_deferred(); // the kept part read back
    EXPECT_EQ(out.take_sent(), (Sent{{7, cm::FileAccept{1, 2 * kChunk}}}));
    chunks(7, 1, c, 2 * kChunk);
    settle_deferred(); // the finish
    EXPECT_EQ(out.take_sent(), (Sent{{7, cm::FileDone{1, false}}}));
    EXPECT_EQ(read_file(root / "Léa" / "loop.wav"), c.bytes);
    EXPECT_TRUE(std::filesystem::is_empty(root / ".kestrune" / "partial"));
}

TEST_F(FilesTest, ContentAlreadyReceivedIsCopiedForAnotherGuestWithoutABytePassing) {
    const Content c = content(70'000, 8);
    offer(3, 1, "take.wav", c);
    chunks(3, 1, c, 0);
    settle_deferred();
    out.take_sent();
    out.take_events();

    offer(4, 9, "take.wav", c);
    EXPECT_TRUE(out.take_sent().empty()) << "the copy runs on the file worker";
    settle_deferred();
    const auto copy = root / "Marc" / "take.wav";
    EXPECT_EQ(out.take_sent(), (Sent{{4, cm::FileDone{9, true}}}));
    EXPECT_EQ(only<he::FileReceived>(out.take_events()),
              (std::vector<he::FileReceived>{{4, "take.wav", copy}}));
    EXPECT_EQ(read_file(copy), c.bytes);
    EXPECT_EQ(files->received_file(4, 9), copy);
}

// A host without an inbox folder answers every offer with the refusal a guest without the files
// right gets, and writes nothing anywhere.
TEST(HostFilesWithoutInbox, EveryOfferIsRefused) {
    kt_test_support::LogCapture logs;
    HostConfig config;
    auto files = inbox_file_service(config);
    EXPECT_EQ(logs.count("no inbox folder: guests' files are refused"), 1);
    files->start();
    Outbox out;
    const Content c = content(1'000, 2);
    for (const bool right : {true, false}) {
        files->file_message(3, cm::FileOffer{{7, "kick.wav", c.bytes.size(), c.digest, {}}}, right,
                            out);
        const std::string refused = kt_files::files_not_allowed().text;
        EXPECT_EQ(out.take_sent(), (Sent{{3, cm::FileFailed{7, refused}}}));
        EXPECT_EQ(only<he::FileFailed>(out.take_events()),
                  (std::vector<he::FileFailed>{{3, "kick.wav", refused}}));
    }
    EXPECT_EQ(files->received_file(3, 7), std::nullopt);
    files->stop();
}

// The worker tells its file service a lost link apart from a removal.
TEST(HostFilesWorker, ALostLinkDropsTheGuestsFilesAndARemovalClosesThem) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    on_link_lost(f.s(), id);
    EXPECT_EQ(f.rest->count(fmt::format("drop files {}", id)), 1);
    EXPECT_EQ(f.rest->count(fmt::format("close files {}", id)), 0);
    remove_guest(f.s(), id, "bye");
    EXPECT_EQ(f.rest->count(fmt::format("close files {}", id)), 1);
}

// A host session with an inbox, driven over its first guest's fake link.
struct InboxSession {
    explicit InboxSession(kt_files::FileJobRunner run = kt_files::run_file_job) {
        HostConfig config = Fixture::defaults();
        config.inbox_dir = root;
        config.max_file_bytes = std::uint64_t{1} << 30;
        HostServices services = f.services();
        services.files = inbox_file_service(config, std::move(run));
        auto started = start_host_session(config, std::move(services));
        EXPECT_TRUE(started);
        handle.emplace(std::move(*started));
        EXPECT_TRUE(handle->add_guest());
        link = f.links->made[0].get();
        ctrl(cm::Hello{2, "Léa", "1.0"});
    }

    void ctrl(const kt_proto::ControlMessage& m) {
        ASSERT_TRUE(link->event_tx.send(
            te::LaneData{kt_proto::encode_control_message(m), kt_transport::Lane::Ctrl}));
    }
    void chunks(std::uint64_t id, const Content& c, std::uint64_t from) {
        for (std::uint64_t at = from; at < c.bytes.size(); at += kChunk) {
            const auto n = std::min<std::uint64_t>(kChunk, c.bytes.size() - at);
            ASSERT_TRUE(link->event_tx.send(
                te::LaneData{kt_files::encode_file_chunk(id, at, std::span(c.bytes).subspan(at, n)),
                             kt_transport::Lane::Files}));
        }
    }
    // The session's next answer about a file, in the order sent.
    std::optional<kt_proto::ControlMessage> answer() {
        const auto until = kt_core::Clock::now() + 30s;
        while (answers.empty() && kt_core::Clock::now() < until) {
            for (auto& m : link->take_ctrl()) {
                if (std::holds_alternative<cm::FileAccept>(m) ||
                    std::holds_alternative<cm::FileDone>(m) ||
                    std::holds_alternative<cm::FileFailed>(m)) {
                    answers.push_back(std::move(m));
                }
            }
            if (answers.empty()) {
                std::this_thread::sleep_for(5ms);
            }
        }
        if (answers.empty()) {
            return std::nullopt;
        }
        auto m = std::move(answers.front());
        answers.pop_front();
        return m;
    }
    std::optional<he::FileReceived> received() {
        while (auto e = handle->events().recv_timeout(30s)) {
            if (const auto* r = std::get_if<he::FileReceived>(&*e)) {
                return *r;
            }
        }
        return std::nullopt;
    }

    kt_test_support::TempDir dir{"kt-host-files"};
    std::filesystem::path root = dir.path() / "Inbox";
    Fixture f;
    std::optional<HostHandle> handle;
    FakeLink* link = nullptr;
    std::deque<kt_proto::ControlMessage> answers;
};

// The session's own loop carries the file worker's result back: a resume from a kept part file,
// offered and sent over a guest's link.
TEST(HostFilesSession, AResumedOfferIsAnsweredThroughTheSessionLoop) {
    const Content c = content(200'000, 9);
    InboxSession session;
    // Kept from an earlier attempt of the session's first guest.
    write_file(session.root / ".kestrune" / "partial" /
                   kt_files::resumable_part_name("g1", c.digest),
               std::span(c.bytes).first(100'000));
    session.ctrl(cm::FileOffer{{4, "pad.wav", c.bytes.size(), c.digest, ""}});
    // 100,000 kept bytes hold two whole blocks: 98,304.
    EXPECT_EQ(session.answer(), kt_proto::ControlMessage(cm::FileAccept{4, 2 * kChunk}));
    session.chunks(4, c, 2 * kChunk);
    EXPECT_EQ(session.answer(), kt_proto::ControlMessage(cm::FileDone{4, false}));
    const auto path = session.root / "Léa" / "pad.wav";
    EXPECT_EQ(session.received(), (he::FileReceived{1, "pad.wav", path}));
    EXPECT_EQ(read_file(path), c.bytes);
}

// A finish that takes long (the sync of a big file, a copy to another file system) runs on the
// file worker: held there, it leaves the session loop free to answer the guest's next offer.
TEST(HostFilesSession, TheSessionAnswersWhileAFinishedFileIsStillBeingSynced) {
    auto [started_tx, started_rx] = kt_core::Channel<std::uint64_t>::unbounded();
    auto [release_tx, release_rx] = kt_core::Channel<bool>::unbounded();
    InboxSession session([started = started_tx, release = release_rx](kt_files::FileJob job) {
        if (std::holds_alternative<kt_files::FinishJob>(job.work)) {
            (void)started.send(job.key.second);
            (void)release.recv_timeout(30s);
        }
        return kt_files::run_file_job(std::move(job));
    });
    const Content first = content(120'000, 10);
    session.ctrl(cm::FileOffer{{1, "kick.wav", first.bytes.size(), first.digest, ""}});
    ASSERT_EQ(session.answer(), kt_proto::ControlMessage(cm::FileAccept{1, 0}));
    session.chunks(1, first, 0);
    ASSERT_EQ(started_rx.recv_timeout(30s), 1u) << "the finish never reached the file worker";

    const Content second = content(1'000, 11);
    session.ctrl(cm::FileOffer{{2, "snare.wav", second.bytes.size(), second.digest, ""}});
    EXPECT_EQ(session.answer(), kt_proto::ControlMessage(cm::FileAccept{2, 0}))
        << "the session waited for the finish";

    ASSERT_TRUE(release_tx.send(true));
    EXPECT_EQ(session.answer(), kt_proto::ControlMessage(cm::FileDone{1, false}));
    EXPECT_EQ(read_file(session.root / "Léa" / "kick.wav"), first.bytes);
}

} // namespace
} // namespace kt_session::host::test
