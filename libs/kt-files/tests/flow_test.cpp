#include "helpers.hpp"
#include "kt_files/outgoing.hpp"
#include "kt_files/receive.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <random>

namespace kt_files {
namespace {

using namespace kt_files_test;

const FilePolicy kPolicy{{}, 1ULL << 30};
const std::tm kStart = [] {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 7;
    return t;
}();

Inbox make_inbox(const std::filesystem::path& root, FilePolicy policy = kPolicy) {
    return Inbox::create(root, InboxLayout::Guest, std::move(policy), kStart);
}

FileOffer offer_for(const std::vector<std::uint8_t>& bytes, std::string name, std::uint64_t id,
                    std::string folder = "") {
    return FileOffer{id, std::move(name), bytes.size(), blake3_hex(bytes), std::move(folder)};
}

// Sends every chunk of `bytes` from `from`; the outcome of the last one.
std::optional<TransferOutcome> send_all(Inbox& inbox, std::uint32_t guest, std::uint64_t id,
                                        const std::vector<std::uint8_t>& bytes,
                                        std::uint64_t from = 0) {
    std::optional<TransferOutcome> last;
    for (std::uint64_t at = from; at < bytes.size(); at += kChunkBytes) {
        const auto n = std::min<std::uint64_t>(kChunkBytes, bytes.size() - at);
        const auto wire = encode_file_chunk(id, at, {bytes.data() + at, n});
        auto chunk = decode_file_chunk(wire);
        EXPECT_TRUE(chunk);
        last = receive(inbox, guest, *chunk);
        if (last) {
            break;
        }
    }
    return last;
}

const Received& received(const std::optional<TransferOutcome>& outcome) {
    static const Received none;
    EXPECT_TRUE(outcome && std::holds_alternative<Received>(*outcome));
    if (!outcome || !std::holds_alternative<Received>(*outcome)) {
        return none;
    }
    return std::get<Received>(*outcome);
}

std::string failed_text(const std::optional<TransferOutcome>& outcome) {
    if (!outcome || !std::holds_alternative<Failed>(*outcome)) {
        return "(no failure)";
    }
    return std::get<Failed>(*outcome).text;
}

std::string refusal(const OfferDecision& decision) {
    if (const auto* r = std::get_if<Refuse>(&decision)) {
        return r->text;
    }
    return "(not refused)";
}

// Every regular file below `root`, relative, except the bookkeeping folder.
std::set<std::string> files_below(const std::filesystem::path& root) {
    std::set<std::string> out;
    if (!std::filesystem::exists(root)) {
        return out;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            out.insert(e.path().lexically_relative(root).generic_string());
        }
    }
    return out;
}

// ---- one guest, a lossy link, a folder of real audio and MIDI files ------------------------

struct Ctrl {
    enum Kind { Offer, Accept, Refuse, Complete } kind;
    FileOffer offer;
    std::uint64_t id = 0;
    std::uint64_t offset = 0;
    std::string text;
    bool existing = false;
};

// The "ctrl" and "files" lanes of one connection: each lane keeps its order, but the two lanes
// are served in a random interleaving, and a link loss drops everything in flight.
struct FakeLink {
    std::deque<Ctrl> to_host_ctrl, to_guest_ctrl;
    std::deque<std::vector<std::uint8_t>> to_host_files;
    std::mt19937 rng{42};

    bool empty() const {
        return to_host_ctrl.empty() && to_guest_ctrl.empty() && to_host_files.empty();
    }
    void lose_everything() {
        to_host_ctrl.clear();
        to_guest_ctrl.clear();
        to_host_files.clear();
    }
};

void make_fixture_folder(const std::filesystem::path& kit) {
    std::filesystem::create_directories(kit / "Sub");
    const std::string sox = "sox -q -n -r 48000 -c 2 ";
    ASSERT_EQ(std::system((sox + "-b 24 '" + (kit / "kick.wav").string() +
                           "' synth 1.2 sine 55 fade 0 1.2 1")
                              .c_str()),
              0);
    ASSERT_EQ(
        std::system((sox + "-b 16 '" + (kit / "Pad.flac").string() + "' synth 2 pinknoise vol 0.3")
                        .c_str()),
        0);
    ASSERT_EQ(std::system((sox + "-b 16 '" + (kit / "Sub" / "loop.aiff").string() +
                           "' synth 1.5 square 220 vol 0.2")
                              .c_str()),
              0);
    // A one-track Standard MIDI File: four quarter notes.
    std::vector<std::uint8_t> smf = {'M', 'T', 'h',  'd', 0,   0,   0,   6, 0, 0, 0,
                                     1,   1,   0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, 0};
    const std::vector<std::uint8_t> events = {0x00, 0x90, 60,   100,  0x83, 0x60, 0x80, 60,
                                              0,    0x00, 0x90, 64,   100,  0x83, 0x60, 0x80,
                                              64,   0,    0x00, 0x90, 67,   100,  0x83, 0x60,
                                              0x80, 67,   0,    0x00, 0xFF, 0x2F, 0x00};
    smf[21] = static_cast<std::uint8_t>(events.size());
    smf.insert(smf.end(), events.begin(), events.end());
    write_file(kit / "Sub" / "groove.mid", smf);
    write_file(kit / "notes.txt", {'h', 'i'});
    write_file(kit / ".DS_Store", {0});
}

TEST(ReceiveFlow, AFolderArrivesExactOverALossyLink) {
    if (!have_tool("sox") || !have_tool("b3sum")) {
        GTEST_SKIP() << "sox or b3sum not installed";
    }
    TempDir dir;
    const auto kit = dir.path() / "Kit";
    make_fixture_folder(kit);
    const FolderPlan plan = plan_folder_send({kit});
    ASSERT_EQ(plan.files.size(), 4u);
    ASSERT_EQ(plan.skipped, std::vector<std::filesystem::path>{kit / "notes.txt"});

    // The guest's end.
    auto [result_tx, result_rx] = kt_core::Channel<HashResult>::unbounded();
    OutgoingTransfers out(result_tx);
    std::uint64_t next_id = 1;
    for (const auto& file : plan.files) {
        out.submit(HashJob{file.path, file.folder, next_id++, 0, 0});
    }
    // The host's end.
    Inbox inbox = make_inbox(dir.path() / "inbox");
    auto [job_result_tx, job_result_rx] = kt_core::Channel<FileJobResult>::unbounded();
    auto worker = FileWorker::start(job_result_tx);
    ASSERT_TRUE(worker);
    constexpr std::uint32_t kGuest = 1;

    FakeLink link;
    std::map<std::uint64_t, FileEvent> ends;
    int link_losses = 0;
    int since_loss = 0;
    int deferred = 0;
    auto submit_jobs = [&] {
        for (auto& job : std::exchange(inbox.jobs, {})) {
            worker->submit(std::move(job));
        }
    };
    auto host_reply = [&](std::uint64_t id, const OfferDecision& decision) {
        if (const auto* a = std::get_if<Accept>(&decision)) {
            link.to_guest_ctrl.push_back(Ctrl{Ctrl::Accept, {}, id, a->offset, {}, false});
        } else if (const auto* r = std::get_if<Refuse>(&decision)) {
            link.to_guest_ctrl.push_back(Ctrl{Ctrl::Refuse, {}, id, 0, r->text, false});
        } else if (const auto* e = std::get_if<Ended>(&decision)) {
            if (const auto* ok = std::get_if<Received>(&e->outcome)) {
                link.to_guest_ctrl.push_back(Ctrl{Ctrl::Complete, {}, id, 0, {}, ok->existing});
            } else {
                link.to_guest_ctrl.push_back(
                    Ctrl{Ctrl::Refuse, {}, id, 0, std::get<Failed>(e->outcome).text, false});
            }
        } else {
            ++deferred;
        }
        submit_jobs();
    };
    auto host_outcome = [&](std::uint64_t id, const TransferOutcome& outcome) {
        host_reply(id, Ended{outcome});
    };

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ends.size() < plan.files.size() && std::chrono::steady_clock::now() < deadline) {
        // Guest: hash results, open the next file, pump chunks of accepted sends.
        while (auto r = result_rx.try_recv()) {
            if (auto ev = out.on_hashed(std::move(*r))) {
                ends[std::get<file_event::Failed>(*ev).id] = *ev;
            }
        }
        if (auto opened = out.open_next(kt_core::Clock::now()); opened && *opened) {
            link.to_host_ctrl.push_back(Ctrl{Ctrl::Offer, **opened, 0, 0, {}, false});
        }
        for (auto& send : out.active()) {
            for (int k = 0; k < 2 && send.accepted && !send.paused; ++k) {
                auto chunk = send.file.next_chunk();
                ASSERT_TRUE(chunk);
                if (!*chunk) {
                    break;
                }
                link.to_host_files.push_back(encode_file_chunk(
                    send.file.offer().id, send.file.offset() - (*chunk)->size(), **chunk));
            }
        }
        // Host: results of the file worker.
        while (auto r = job_result_rx.try_recv()) {
            if (auto reply = complete_file_job(inbox, std::move(*r))) {
                host_reply(reply->id, reply->decision);
            }
        }
        // The link: lanes interleaved at random; now and then the link drops.
        const bool resumable_progress = std::ranges::any_of(inbox.incoming, [](const auto& e) {
            return e.second.resumable() && e.second.written() >= kChunkBytes;
        });
        if (link_losses < 3 && resumable_progress && ++since_loss >= 4) {
            since_loss = 0;
            ++link_losses;
            link.lose_everything();
            IncomingTransfers::drop_guest(inbox, kGuest);
            submit_jobs();
            // The guest re-joins and offers its open sends again, as they stand.
            for (auto& send : out.active()) {
                send.accepted = false;
                link.to_host_ctrl.push_back(Ctrl{Ctrl::Offer, send.file.offer(), 0, 0, {}, false});
            }
            continue;
        }
        for (int step = 0; step < 8 && !link.empty(); ++step) {
            const int lane = static_cast<int>(link.rng() % 3);
            if (lane == 0 && !link.to_host_ctrl.empty()) {
                const Ctrl msg = link.to_host_ctrl.front();
                link.to_host_ctrl.pop_front();
                host_reply(msg.offer.id, accept_offer(inbox, kGuest, "Alice", msg.offer));
            } else if (lane == 1 && !link.to_host_files.empty()) {
                const auto wire = std::move(link.to_host_files.front());
                link.to_host_files.pop_front();
                const auto chunk = decode_file_chunk(wire);
                ASSERT_TRUE(chunk);
                if (auto outcome = receive_chunk(inbox, kGuest, *chunk)) {
                    host_outcome(chunk->id, *outcome);
                }
                submit_jobs();
            } else if (lane == 2 && !link.to_guest_ctrl.empty()) {
                const Ctrl msg = link.to_guest_ctrl.front();
                link.to_guest_ctrl.pop_front();
                std::optional<FileEvent> ev;
                if (msg.kind == Ctrl::Accept) {
                    ev = out.seek_to(msg.id, msg.offset);
                } else if (msg.kind == Ctrl::Refuse) {
                    ev = out.fail(msg.id, msg.text);
                } else {
                    ev = out.complete(msg.id, msg.existing);
                }
                if (ev) {
                    ends[msg.id] = *ev;
                }
            }
        }
        if (link.empty() && out.active().empty() && out.queue().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(ends.size(), plan.files.size());
    EXPECT_GE(link_losses, 1);
    EXPECT_GE(deferred, 1) << "a resume after a loss re-hashes on the file worker";
    for (const auto& [id, ev] : ends) {
        ASSERT_TRUE(std::holds_alternative<file_event::Done>(ev)) << id;
        EXPECT_FALSE(std::get<file_event::Done>(ev).existing);
    }
    for (const auto& file : plan.files) {
        const auto rel = std::filesystem::path(file.folder) / file.path.filename();
        const auto arrived = dir.path() / "inbox" / "Alice" / rel;
        ASSERT_TRUE(std::filesystem::exists(arrived)) << rel;
        EXPECT_EQ(b3sum(arrived), b3sum(file.path)) << rel;
    }
    EXPECT_EQ(files_below(dir.path() / "inbox" / "Alice"),
              (std::set<std::string>{"Kit/Pad.flac", "Kit/kick.wav", "Kit/Sub/groove.mid",
                                     "Kit/Sub/loop.aiff"}));
    EXPECT_TRUE(std::filesystem::is_empty(inbox.partial_dir()));
}

// ---- the offer's rules ---------------------------------------------------------------------

TEST(ReceiveFlow, EightTransfersPerGuest) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(1000);
    for (std::uint64_t id = 1; id <= 8; ++id) {
        auto content = random_bytes(100, static_cast<std::uint32_t>(id));
        const auto d = accept_offer(inbox, 1, "A", offer_for(content, "f.wav", id));
        ASSERT_TRUE(std::holds_alternative<Accept>(d)) << id;
    }
    EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", offer_for(bytes, "g.wav", 9))),
              "Trop de transferts en cours.");
    EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", offer_for(bytes, "g.wav", 3))),
              "Trop de transferts en cours.")
        << "even a repeated id";
    EXPECT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 2, "B", offer_for(bytes, "g.wav", 9))));
    IncomingTransfers::close(inbox, 1, 4);
    EXPECT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer_for(bytes, "g.wav", 9))));
}

TEST(ReceiveFlow, WithoutTheFilesRightNothingIsCreated) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path() / "inbox");
    const auto bytes = random_bytes(10);
    EXPECT_EQ(refusal(offer_file(inbox, 1, "A", false, offer_for(bytes, "a.wav", 1))),
              "L'hôte n'autorise pas l'envoi de fichiers.");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "inbox"));
    EXPECT_TRUE(std::holds_alternative<Accept>(
        offer_file(inbox, 1, "A", true, offer_for(bytes, "a.wav", 1))));
}

TEST(ReceiveFlow, RefusedOffers) {
    TempDir dir;
    const auto root = dir.path() / "inbox";
    Inbox inbox = make_inbox(root, FilePolicy{{"presets"}, 1ULL << 20});
    const std::string digest(64, 'a');
    const struct {
        FileOffer offer;
        const char* text;
    } cases[] = {
        {{1, "a.exe", 1, digest, ""},
         "Type de fichier non autorisé (.exe). Formats acceptés : audio, MIDI et presets."},
        {{2, "a.fxp", 1, digest, ""}, "L'hôte n'accepte pas les fichiers .fxp."},
        {{3, "a.wav", (1ULL << 20) + 1, digest, ""},
         "Fichier trop volumineux (1 Mo, maximum 1 Mo)."},
        {{4, "a.wav", ~0ULL, digest, ""},
         "Fichier trop volumineux (17592186044415 Mo, maximum 1 Mo)."},
        {{5, "..", 1, digest, ""}, "Nom de fichier invalide."},
        {{6, "a.wav", 1, "zz", ""}, "Nom de fichier invalide."},
        {{7, "a.wav", 1, digest, "../up"}, "Nom de dossier invalide."},
        {{8, "a.wav", 1, digest, "/abs"}, "Nom de dossier invalide."},
        {{9, "a.wav", 1, digest, "C:\\x"}, "Nom de dossier invalide."},
        {{10, "a.wav", 1, digest, "\\\\server\\share"}, "Nom de dossier invalide."},
        {{11, "a.wav", 1, digest, "Kit\\..\\..\\x"}, "Nom de dossier invalide."},
        {{12, "a.wav", 1, digest, "Kit/x:stream"}, "Nom de dossier invalide."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", c.offer)), c.text) << c.offer.name;
    }
    EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is created for a refused offer";
}

// Names that try to leave the inbox land inside the guest's folder.
TEST(ReceiveFlow, HostileNamesStayInsideTheInbox) {
    TempDir dir;
    const auto root = dir.path() / "inbox";
    Inbox inbox = make_inbox(root);
    const struct {
        const char* name;
        const char* folder;
        const char* where;
    } cases[] = {
        {"../../../escape.wav", "", "A/escape.wav"},
        {"..\\..\\escape2.wav", "", "A/escape2.wav"},
        {"/etc/passwd.wav", "", "A/passwd.wav"},
        {"a\xC0\xAF..\xC0\xAFx.wav", "", "A/a__..__x.wav"},
        {"nul.mid", "Kit/ sub /", "A/Kit/sub/_nul.mid"},
        // A drive, a share, the long-path prefix, a drive-relative name.
        {"C:\\Windows\\drive.wav", "", "A/drive.wav"},
        {"\\\\server\\share\\share.wav", "", "A/share.wav"},
        {"\\\\?\\C:\\long.wav", "", "A/long.wav"},
        {"D:relative.wav", "", "A/D_relative.wav"},
        // A named stream of another file, and the dots and spaces Win32 drops from a name's end.
        {"notes.txt:stream.wav", "", "A/notes.txt_stream.wav"},
        {"trail.wav. . ", "Kit. /Deep ", "A/Kit/Deep/trail.wav"},
        {"mixed.wav", "Kit\\Deep/..x", "A/Kit/Deep/..x/mixed.wav"},
    };
    std::uint64_t id = 0;
    for (const auto& [name, folder, where] : cases) {
        ++id;
        const auto bytes = random_bytes(10, static_cast<std::uint32_t>(id));
        const auto offer = offer_for(bytes, name, id, folder);
        const auto d = accept_offer(inbox, 1, "../A", offer);
        ASSERT_TRUE(std::holds_alternative<Accept>(d)) << offer.name << refusal(d);
        EXPECT_EQ(received(send_all(inbox, 1, offer.id, bytes)).path, root / where) << name;
    }
    const auto everything = files_below(dir.path());
    EXPECT_EQ(everything.size(), std::size(cases));
    for (const auto& file : everything) {
        EXPECT_TRUE(file.starts_with("inbox/A/")) << file;
    }
}

// An inbox deep in the user's folders, the guest's folder and a sent folder of sixteen levels
// together pass the 260 characters that Win32 calls take in their short form.
TEST(ReceiveFlow, FilesArriveBelowPathsOfAnyLength) {
    TempDir dir;
    const auto root = dir.path() / std::string(60, 'r') / std::string(60, 's');
    Inbox inbox = make_inbox(root);
    std::string folder;
    for (char c = 'a'; c < 'a' + 16; ++c) {
        folder.append(40, c).push_back('/');
    }
    const auto bytes = random_bytes(2 * kChunkBytes + 5);
    const auto offer = offer_for(bytes, std::string(100, 'n') + ".wav", 1, folder);
    const auto d = accept_offer(inbox, 1, std::string(60, 'g'), offer);
    ASSERT_TRUE(std::holds_alternative<Accept>(d)) << refusal(d);
    const Received got = received(send_all(inbox, 1, 1, bytes));
    EXPECT_GT(got.path.native().size(), 900u);
    EXPECT_EQ(read_file(full_length(got.path)), bytes);
    // The index finds it again in a later session.
    inbox.index().save();
    Inbox later = make_inbox(root);
    const auto again =
        accept_offer(later, 1, std::string(60, 'g'), offer_for(bytes, offer.name, 2, folder));
    const auto* ended = std::get_if<Ended>(&again);
    ASSERT_NE(ended, nullptr) << refusal(again);
    const auto* found = std::get_if<Received>(&ended->outcome);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->existing);
    EXPECT_EQ(found->path, got.path);
}

TEST(ReceiveFlow, EmptyFileSettlesWithoutABytePassingAndWithoutIndexEntry) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    ASSERT_TRUE(std::holds_alternative<Deferred>(
        accept_offer(inbox, 3, "Cleo", offer_for({}, "silence.wav", 1))));
    const auto replies = run_file_jobs_here(inbox);
    ASSERT_EQ(replies.size(), 1u);
    const auto& r = std::get<Received>(std::get<Ended>(replies[0].decision).outcome);
    EXPECT_FALSE(r.existing);
    EXPECT_EQ(r.path, dir.path() / "Cleo" / "silence.wav");
    EXPECT_EQ(std::filesystem::file_size(r.path), 0u);
    EXPECT_TRUE(inbox.index().entries().empty());
}

TEST(ReceiveFlow, RepeatedIds) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(70'000);
    const auto offer = offer_for(bytes, "take.wav", 5);
    ASSERT_TRUE(std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer)));
    const auto path = received(send_all(inbox, 1, 5, bytes)).path;
    EXPECT_EQ(CompletedTransfers::path(inbox, 1, 5), path);

    // The same id again: the file it left, not a new transfer.
    const auto again = accept_offer(inbox, 1, "A", offer);
    ASSERT_TRUE(std::holds_alternative<Ended>(again));
    const auto& r = std::get<Received>(std::get<Ended>(again).outcome);
    EXPECT_EQ(r.path, path);
    EXPECT_FALSE(r.existing);

    std::filesystem::remove(path);
    EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", offer)), "Transfert déjà connu.");
    // The guest's removal forgets its finished transfers.
    IncomingTransfers::close_guest(inbox, 1);
    EXPECT_FALSE(CompletedTransfers::path(inbox, 1, 5));
}

// A running id offered again (the guest re-joined): the running transfer is closed and the
// offer resumes from its part file; a chunk of the old attempt is then out of step.
TEST(ReceiveFlow, RepeatedRunningIdResumes) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(3 * kChunkBytes + 10);
    const auto offer = offer_for(bytes, "take.wav", 5);
    ASSERT_TRUE(std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer)));
    ASSERT_FALSE(receive_chunk(inbox, 1, FileChunk{5, 0, {bytes.data(), kChunkBytes}}));
    ASSERT_FALSE(
        receive_chunk(inbox, 1, FileChunk{5, kChunkBytes, {bytes.data() + kChunkBytes, 100}}));
    // One whole chunk kept: the running file's sync, then the re-hash, go to the file worker
    // and the answer comes later.
    const auto d = accept_offer(inbox, 1, "A", offer);
    ASSERT_TRUE(std::holds_alternative<Deferred>(d));
    ASSERT_EQ(inbox.jobs.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<CloseJob>(inbox.jobs[0].work));
    const auto replies = run_file_jobs_here(inbox);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Accept>(replies[0].decision));
    EXPECT_EQ(std::get<Accept>(replies[0].decision).offset, kChunkBytes);
    EXPECT_EQ(read_file(received(send_all(inbox, 1, 5, bytes, kChunkBytes)).path), bytes);
}

// A part file that already holds the whole content ends the offer without a byte: received,
// not "existing", and recorded in the index.
TEST(ReceiveFlow, CompletePartFileSettlesTheOffer) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(2 * kChunkBytes);
    const auto offer = offer_for(bytes, "take.wav", 1);
    write_file(inbox.partial_dir() / resumable_part_name(inbox.part_owner(1), offer.digest), bytes);
    ASSERT_TRUE(std::holds_alternative<Deferred>(accept_offer(inbox, 1, "A", offer)));
    // The re-hash, then the finish.
    const auto replies = run_file_jobs_here(inbox);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Ended>(replies[0].decision));
    const auto& r = std::get<Received>(std::get<Ended>(replies[0].decision).outcome);
    EXPECT_FALSE(r.existing);
    EXPECT_EQ(read_file(r.path), bytes);
    EXPECT_EQ(inbox.index().lookup(offer.digest, bytes.size()), r.path);
}

TEST(ReceiveFlow, DeferredOfferOfAGuestWhoLeftIsNotAnswered) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(2 * kChunkBytes + 1);
    const auto offer = offer_for(bytes, "take.wav", 1);
    write_file(inbox.partial_dir() / resumable_part_name(inbox.part_owner(1), offer.digest),
               std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kChunkBytes));
    ASSERT_TRUE(std::holds_alternative<Deferred>(accept_offer(inbox, 1, "A", offer)));
    // While the worker holds the part file, another guest's offer of that content starts at 0
    // in a part file of its own.
    const auto other = accept_offer(inbox, 2, "B", offer_for(bytes, "take.wav", 1));
    ASSERT_TRUE(std::holds_alternative<Accept>(other));
    EXPECT_EQ(std::get<Accept>(other).offset, 0u);

    IncomingTransfers::drop_guest(inbox, 1);
    auto result = run_file_job(std::move(inbox.jobs.front()));
    inbox.jobs.clear();
    EXPECT_FALSE(complete_file_job(inbox, std::move(result)));
    EXPECT_TRUE(inbox.pending.empty());
    EXPECT_EQ(std::filesystem::file_size(inbox.partial_dir() /
                                         resumable_part_name(inbox.part_owner(1), offer.digest)),
              kChunkBytes);
    EXPECT_EQ(read_file(received(send_all(inbox, 2, 1, bytes)).path), bytes);
}

// Content already in the inbox moves no byte: the same place gives the same file, another
// place a copy made by the file worker.
TEST(ReceiveFlow, DuplicateContent) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(100'000);
    ASSERT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer_for(bytes, "k.wav", 1))));
    const auto first = received(send_all(inbox, 1, 1, bytes)).path;

    const auto same = accept_offer(inbox, 1, "A", offer_for(bytes, "k.wav", 2));
    ASSERT_TRUE(std::holds_alternative<Ended>(same));
    EXPECT_EQ(std::get<Received>(std::get<Ended>(same).outcome).path, first);
    EXPECT_TRUE(std::get<Received>(std::get<Ended>(same).outcome).existing);

    const auto copy = accept_offer(inbox, 2, "B", offer_for(bytes, "k.wav", 1));
    ASSERT_TRUE(std::holds_alternative<Deferred>(copy));
    auto reply = complete_file_job(inbox, run_file_job(std::move(inbox.jobs.front())));
    inbox.jobs.clear();
    ASSERT_TRUE(reply);
    const auto& r = std::get<Received>(std::get<Ended>(reply->decision).outcome);
    EXPECT_TRUE(r.existing);
    EXPECT_EQ(r.path, dir.path() / "B" / "k.wav");
    EXPECT_EQ(read_file(r.path), bytes);
    EXPECT_EQ(inbox.index().entries().size(), 1u) << "the copy is not indexed";
}

TEST(ReceiveFlow, TwoGuestsSendTheSameContentAtOnce) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(100'000);
    ASSERT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer_for(bytes, "k.wav", 1))));
    ASSERT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 2, "B", offer_for(bytes, "k.wav", 1))));
    // Each guest resumes only its own bytes, so each has a resumable part file of its own.
    EXPECT_TRUE(inbox.incoming.at({1, 1}).resumable());
    EXPECT_TRUE(inbox.incoming.at({2, 1}).resumable());
    EXPECT_NE(inbox.incoming.at({1, 1}).part_path(), inbox.incoming.at({2, 1}).part_path());
    EXPECT_EQ(read_file(received(send_all(inbox, 2, 1, bytes)).path), bytes);
    EXPECT_EQ(read_file(received(send_all(inbox, 1, 1, bytes)).path), bytes);
}

// ---- bad chunks ----------------------------------------------------------------------------

TEST(ReceiveFlow, BadChunksEndTheTransfer) {
    const auto bytes = random_bytes(3 * kChunkBytes);
    std::vector<std::uint8_t> wrong = bytes;
    wrong[kChunkBytes + 3] ^= 1;
    const std::span<const std::uint8_t> all = bytes;
    const struct {
        const char* what;
        std::vector<FileChunk> chunks; // after a first chunk at 0
        const char* text;
    } cases[] = {
        {"out of order",
         {{1, 2 * kChunkBytes, all.subspan(2 * kChunkBytes)}},
         "Transfert désynchronisé."},
        {"duplicate", {{1, 0, all.first(kChunkBytes)}}, "Transfert désynchronisé."},
        {"beyond the size",
         {{1, kChunkBytes, all.subspan(kChunkBytes)}, {1, 3 * kChunkBytes, all.first(1)}},
         "(no failure)"},
        {"reaching past the end",
         {{1, kChunkBytes, all.first(2 * kChunkBytes + 1)}},
         "Fichier trop volumineux (0 Mo, maximum 0 Mo)."},
        {"changed content",
         {{1, kChunkBytes, std::span<const std::uint8_t>(wrong).subspan(kChunkBytes)}},
         "Fichier corrompu pendant le transfert."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Inbox inbox = make_inbox(dir.path());
        const auto offer = offer_for(bytes, "take.wav", 1);
        ASSERT_TRUE(std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer)));
        ASSERT_FALSE(receive_chunk(inbox, 1, FileChunk{1, 0, all.first(kChunkBytes)}));
        std::optional<TransferOutcome> outcome;
        for (const auto& chunk : c.chunks) {
            if (auto o = receive(inbox, 1, chunk)) {
                outcome = o;
            }
        }
        if (std::string_view(c.text) == "(no failure)") {
            // The file completed with the first of them; the chunk after is ignored.
            EXPECT_EQ(read_file(received(outcome).path), bytes) << c.what;
            continue;
        }
        EXPECT_EQ(failed_text(outcome), c.text) << c.what;
        EXPECT_TRUE(inbox.incoming.empty()) << c.what;
        EXPECT_EQ(files_below(dir.path()), std::set<std::string>{}) << c.what << ": no file left";
        // Later chunks of that id are ignored without a reply.
        EXPECT_FALSE(receive_chunk(inbox, 1, FileChunk{1, kChunkBytes, all.subspan(kChunkBytes)}));
    }
}

TEST(ReceiveFlow, UndecodableLaneMessagesAreDropped) {
    const auto good = encode_file_chunk(300, 70'000, std::vector<std::uint8_t>{1, 2, 3});
    const auto chunk = decode_file_chunk(good);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->id, 300u);
    EXPECT_EQ(chunk->offset, 70'000u);
    EXPECT_EQ(std::vector<std::uint8_t>(chunk->bytes.begin(), chunk->bytes.end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {0x80},
        {1, 2},
        {1, 2, 5, 1, 2}, // 5 bytes announced, 2 there
        {1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, // bad varint
    };
    for (const auto& message : bad) {
        EXPECT_FALSE(decode_file_chunk(message)) << message.size();
    }
}

TEST(ReceiveFlow, FullDiskFailsTheTransferAndLeavesNothing) {
    TempDir dir;
    TmpfsMount disk(dir.path() / "inbox", "size=256k");
    if (!disk.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    Inbox inbox = make_inbox(dir.path() / "inbox");
    // The file system claims room it does not have (another writer filled it meanwhile).
    inbox.space.free_bytes = [](const std::filesystem::path&) { return 1ULL << 40; };
    const auto bytes = random_bytes(20 * kChunkBytes);
    ASSERT_TRUE(std::holds_alternative<Accept>(
        accept_offer(inbox, 1, "A", offer_for(bytes, "big.wav", 1))));
    EXPECT_EQ(failed_text(send_all(inbox, 1, 1, bytes)),
              "Erreur d'écriture : No space left on device (os error 28)");
    EXPECT_EQ(files_below(dir.path() / "inbox"), std::set<std::string>{});
    EXPECT_TRUE(inbox.incoming.empty());
}

// A guest with the files right cannot fill the host's disk: an offer beyond the free space
// (less a reserve kept for everything else) is refused before a byte is written.
TEST(ReceiveFlow, AnOfferBeyondTheFreeSpaceIsRefused) {
    TempDir dir;
    TmpfsMount disk(dir.path() / "inbox", "size=1m");
    if (!disk.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    Inbox inbox = make_inbox(dir.path() / "inbox");
    inbox.space.reserve_bytes = 256 * 1024;
    // 1 MiB free - 256 KiB reserve = 768 KiB usable.
    EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", offer_for(random_bytes(800'000), "big.wav", 1))),
              "Espace disque insuffisant sur l'ordinateur de l'hôte.");
    EXPECT_EQ(files_below(dir.path() / "inbox"), std::set<std::string>{});
    const auto fits = random_bytes(700'000);
    ASSERT_TRUE(std::holds_alternative<Accept>(
        accept_offer(inbox, 1, "A", offer_for(fits, "fits.wav", 2))));
    EXPECT_EQ(read_file(received(send_all(inbox, 1, 2, fits)).path), fits);
}

// What running transfers will still write counts against the room, and all guests of a session
// together stay under the session's total.
TEST(ReceiveFlow, RunningTransfersAndTheSessionTotalCount) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    inbox.space.free_bytes = [](const std::filesystem::path&) { return 1'000'000ULL; };
    inbox.space.reserve_bytes = 100'000;
    inbox.space.session_bytes = 1'200'000;
    const auto a = random_bytes(500'000, 1);
    const auto b = random_bytes(500'000, 2);
    ASSERT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer_for(a, "a.wav", 1))));
    // 900,000 usable, 500,000 promised to the running transfer: 500,000 more do not fit.
    EXPECT_EQ(refusal(accept_offer(inbox, 2, "B", offer_for(b, "b.wav", 1))),
              "Espace disque insuffisant sur l'ordinateur de l'hôte.");
    ASSERT_TRUE(received(send_all(inbox, 1, 1, a)).id == 1);
    // Written now, so no longer promised: the disk (as the reader says) has room again.
    ASSERT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 2, "B", offer_for(b, "b.wav", 1))));
    ASSERT_TRUE(received(send_all(inbox, 2, 1, b)).id == 1);
    // 1,000,000 written this session; 300,000 more would pass the 1,200,000 total.
    EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", offer_for(random_bytes(300'000, 3), "c.wav", 2))),
              "Limite de réception de la session atteinte.");
}

// A name within the character cap can still be too long in bytes for the file system (110 CJK
// characters are 330 bytes, the limit is 255): refused when offered, not after every byte came.
TEST(ReceiveFlow, ANameTooLongForTheFileSystemIsRefusedWhenOffered) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    std::string cjk;
    for (int i = 0; i < 110; ++i) {
        cjk += "\xE9\x9F\xB3"; // U+97F3
    }
    const auto bytes = random_bytes(1000);
    EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", offer_for(bytes, cjk + ".wav", 1))),
              "Nom de fichier trop long.");
    EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", offer_for(bytes, "k.wav", 2, cjk))),
              "Nom de fichier trop long.");
    // 78 of them (234 bytes) leave room for the ".wav", a number and the part suffix.
    const std::string fits = cjk.substr(0, 3 * 78) + ".wav";
    ASSERT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer_for(bytes, fits, 3))));
    EXPECT_EQ(read_file(received(send_all(inbox, 1, 3, bytes)).path), bytes);
}

// A part file kept from one guest's cancelled transfer is that guest's: another guest offering
// the same content starts at 0 (and so learns nothing of what the host kept).
TEST(ReceiveFlow, AnotherGuestDoesNotResumeAGuestsBytes) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(10 * kChunkBytes);
    ASSERT_TRUE(
        std::holds_alternative<Accept>(accept_offer(inbox, 1, "A", offer_for(bytes, "k.wav", 1))));
    const std::vector<std::uint8_t> half(bytes.begin(), bytes.begin() + 5 * kChunkBytes);
    for (std::uint64_t at = 0; at < half.size(); at += kChunkBytes) {
        const auto wire = encode_file_chunk(1, at, {bytes.data() + at, kChunkBytes});
        ASSERT_FALSE(receive_chunk(inbox, 1, *decode_file_chunk(wire)));
    }
    IncomingTransfers::close(inbox, 1, 1);
    EXPECT_TRUE(run_file_jobs_here(inbox).empty()) << "a cancel is not answered";

    const auto other = accept_offer(inbox, 2, "B", offer_for(bytes, "k.wav", 1));
    ASSERT_TRUE(std::holds_alternative<Accept>(other));
    EXPECT_EQ(std::get<Accept>(other).offset, 0u);
    EXPECT_EQ(read_file(received(send_all(inbox, 2, 1, bytes)).path), bytes);
}

// What a cancelled (or cut, or killed) transfer kept is resumed by its sender's next offer of that
// content: the same account under a new guest id (its program started again) continues from the
// last whole chunk; another account, a guest without account and a part file of the older
// per-guest naming start again at 0.
TEST(ReceiveFlow, TheSameAccountResumesUnderANewGuestId) {
    const std::uint64_t kept = 5 * kChunkBytes;
    const struct {
        const char* what;
        std::string account; // of the new guest, 9
        std::uint64_t offset;
    } cases[] = {
        {"the same account", "user-ana", kept},
        {"another account", "user-bob", 0},
        {"no account", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Inbox inbox = make_inbox(dir.path());
        const auto bytes = random_bytes(10 * kChunkBytes + 1234);
        inbox.set_sender(1, "user-ana");
        ASSERT_TRUE(std::holds_alternative<Accept>(
            accept_offer(inbox, 1, "Ana", offer_for(bytes, "k.wav", 1))));
        // Half a chunk past the last whole one: a torn tail is not resumed.
        for (std::uint64_t at = 0; at < kept + kChunkBytes / 2; at += kChunkBytes / 2) {
            const auto wire = encode_file_chunk(1, at, {bytes.data() + at, kChunkBytes / 2});
            ASSERT_FALSE(receive_chunk(inbox, 1, *decode_file_chunk(wire)));
        }
        // The old program is gone: its link lost, then its place.
        IncomingTransfers::drop_guest(inbox, 1);
        IncomingTransfers::close_guest(inbox, 1);
        ASSERT_TRUE(run_file_jobs_here(inbox).empty());

        inbox.set_sender(9, c.account);
        const auto d = accept_offer(inbox, 9, "Ana", offer_for(bytes, "k.wav", 3));
        std::uint64_t offset = 0;
        if (std::holds_alternative<Deferred>(d)) {
            const auto replies = run_file_jobs_here(inbox);
            ASSERT_EQ(replies.size(), 1u);
            ASSERT_TRUE(std::holds_alternative<Accept>(replies[0].decision));
            offset = std::get<Accept>(replies[0].decision).offset;
        } else {
            ASSERT_TRUE(std::holds_alternative<Accept>(d));
            offset = std::get<Accept>(d).offset;
        }
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(read_file(received(send_all(inbox, 9, 3, bytes, offset)).path), bytes);
    }
}

// The same account's old program still holds its part file (its link not yet seen lost): the new
// program's offer must not write into it, and starts at 0 in a part file of its own.
TEST(ReceiveFlow, TheSameAccountStillSendingElsewhereStartsAtZero) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(4 * kChunkBytes);
    inbox.set_sender(1, "user-ana");
    inbox.set_sender(2, "user-ana");
    ASSERT_TRUE(std::holds_alternative<Accept>(
        accept_offer(inbox, 1, "Ana", offer_for(bytes, "k.wav", 1))));
    const auto wire = encode_file_chunk(1, 0, {bytes.data(), kChunkBytes});
    ASSERT_FALSE(receive_chunk(inbox, 1, *decode_file_chunk(wire)));
    const auto d = accept_offer(inbox, 2, "Ana", offer_for(bytes, "k.wav", 1));
    ASSERT_TRUE(std::holds_alternative<Accept>(d));
    EXPECT_EQ(std::get<Accept>(d).offset, 0u);
    EXPECT_FALSE(inbox.incoming.at({2, 1}).resumable());
    EXPECT_EQ(read_file(received(send_all(inbox, 2, 1, bytes)).path), bytes);
    EXPECT_EQ(read_file(received(send_all(inbox, 1, 1, bytes, kChunkBytes)).path), bytes);
}

// A part file named by the older per-guest key is not picked up by an account's offer; the
// retention sweep removes it with the other old part files.
TEST(ReceiveFlow, APartFileOfTheOlderNamingIsNotResumed) {
    TempDir dir;
    Inbox inbox = make_inbox(dir.path());
    const auto bytes = random_bytes(4 * kChunkBytes);
    const auto offer = offer_for(bytes, "k.wav", 1);
    write_file(inbox.partial_dir() / resumable_part_name("g1", offer.digest),
               std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 2 * kChunkBytes));
    inbox.set_sender(1, "user-ana");
    const auto d = accept_offer(inbox, 1, "Ana", offer);
    ASSERT_TRUE(std::holds_alternative<Accept>(d));
    EXPECT_EQ(std::get<Accept>(d).offset, 0u);
    EXPECT_EQ(read_file(received(send_all(inbox, 1, 1, bytes)).path), bytes);
}

TEST(ReceiveFlow, ReadOnlyInboxRefusesWithTheSystemText) {
    TempDir dir;
    TmpfsMount disk(dir.path() / "inbox", "size=256k");
    if (!disk.ok() || !disk.remount_read_only()) {
        GTEST_SKIP() << "cannot mount a read-only tmpfs here";
    }
    Inbox inbox = make_inbox(dir.path() / "inbox");
    inbox.space.reserve_bytes = 0;
    EXPECT_EQ(refusal(accept_offer(inbox, 1, "A", offer_for(random_bytes(10), "a.wav", 1))),
              "Erreur d'écriture : Read-only file system (os error 30)");
}

} // namespace
} // namespace kt_files
