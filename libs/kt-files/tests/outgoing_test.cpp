/*
 * Exercises the sending end, from the user's selection to the end of a transfer. plan_folder_send
 * turns chosen paths into a list of files, prepare_offer checks and hashes one of them, and
 * OutgoingFile reads it out in chunks. OutgoingTransfers ties these together: submitted jobs are
 * hashed, their results come back over a channel and must be handed to on_hashed, which queues
 * them until open_next makes one active.
 */
#include "helpers.hpp"
#include "kt_files/outgoing.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace kt_files {
namespace {

using namespace kt_files_test;

// Gives a file a length without writing its content, so tests can use sizes of many GiB; file
// systems that support holes store next to nothing for it. The file has to exist before
// resize_file is called, hence the empty stream that is closed first.
void sparse(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, size);
}

TEST(OutgoingPlan, FolderWalkOrderFiltersAndFolderTexts) {
    TempDir dir;
    const auto kit = dir.path() / "Kit";
    // Two names start with É (C3 89) and é (C3 A9); their literals are split because the hex
    // escape would take in the letter that follows.
    for (const char* name : {"\xC3\x89"
                             "b.wav",
                             "\xC3\xA9"
                             "a.wav",
                             "b.wav", "A.wav", ".DS_Store", "Thumbs.db", "desktop.INI", "notes.txt",
                             "Sub/c.mid", ".hidden/x.wav"}) {
        write_file(kit / utf8_path(name), {1});
    }
    // Never followed, where it can be made.
    (void)make_link(kit / "A.wav", kit / "link.wav");
    const auto loose = dir.path() / "loose.txt";
    write_file(loose, {1, 2});
    const FolderPlan plan = plan_folder_send({kit, loose, dir.path() / "missing.wav"});
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : plan.files) {
        files.emplace_back(utf8_text(f.path.filename()), f.folder);
    }
    // Files and subfolders are sorted together without regard to case, so Sub comes after b.wav
    // and before the accented names. By plain bytes "Éb" would come before "éa". The folder text
    // starts with the chosen folder's own name and is empty for a file chosen directly.
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                         {"A.wav", "Kit"},
                         {"b.wav", "Kit"},
                         {"c.mid", "Kit/Sub"},
                         {"\xC3\xA9"
                          "a.wav",
                          "Kit"}, // é and É sort as one letter, after ASCII
                         {"\xC3\x89"
                          "b.wav",
                          "Kit"},
                         {"loose.txt", ""}}))
        << "a file chosen by itself is checked later, not here";
    // The system files and the hidden folder are missing from both lists: they are dropped
    // silently, while an unsupported type or a missing path is reported.
    EXPECT_EQ(plan.skipped,
              (std::vector<std::filesystem::path>{kit / "notes.txt", dir.path() / "missing.wav"}));
    // Five files of one byte from the folder plus the two bytes of loose.txt.
    EXPECT_EQ(plan.total, 7u);
    EXPECT_FALSE(plan.truncated);
}

TEST(OutgoingPlan, LimitsTruncateThePlan) {
    TempDir dir;
    {
        const auto many = dir.path() / "Many";
        std::filesystem::create_directories(many);
        // One file more than the plan holds. Counting from 10000 keeps the names equally long.
        for (int i = 0; i < 5001; ++i) {
            write_file(many / ("f" + std::to_string(10000 + i) + ".wav"), {});
        }
        const FolderPlan plan = plan_folder_send({many});
        EXPECT_EQ(plan.files.size(), 5000u);
        EXPECT_TRUE(plan.truncated);
    }
    {
        // 6 GiB loose, then a folder whose 5 GiB file would pass 10 GiB in total.
        sparse(dir.path() / "big" / "six.wav", 6ULL << 30);
        sparse(dir.path() / "Big" / "a.wav", 1ULL << 30);
        sparse(dir.path() / "Big" / "b.wav", 5ULL << 30);
        const FolderPlan plan =
            plan_folder_send({dir.path() / "big" / "six.wav", dir.path() / "Big"});
        // 6 + 1 = 7 GiB fit, and another 5 would make 12. The total covers just the files that
        // were planned.
        EXPECT_EQ(plan.files.size(), 2u);
        EXPECT_EQ(plan.total, 7ULL << 30);
        EXPECT_TRUE(plan.truncated);
    }
    {
        // A 20 GiB file chosen by itself is planned, then refused before it is hashed.
        sparse(dir.path() / "huge.wav", 20ULL << 30);
        const FolderPlan plan = plan_folder_send({dir.path() / "huge.wav"});
        ASSERT_EQ(plan.files.size(), 1u);
        auto offer = prepare_offer(1, dir.path() / "huge.wav", "");
        ASSERT_FALSE(offer);
        EXPECT_EQ(offer.error().display(), "Fichier trop volumineux (20480 Mo, maximum 2048 Mo).");
    }
}

TEST(OutgoingOffer, PrepareChecksBeforeHashing) {
    TempDir dir;
    write_file(dir.path() / "x.wav", random_bytes(100));
    write_file(dir.path() / "x.doc", random_bytes(100));
    // A directory whose name passes the extension check, so the refusal has to come from looking
    // at what the path is.
    std::filesystem::create_directories(dir.path() / "d.wav");
    // Exactly 2 GiB and one byte more. The second is refused, yet shows 2048 Mo on both sides
    // because mebibytes are truncated.
    sparse(dir.path() / "max.wav", 2'147'483'648ULL);
    sparse(dir.path() / "over.wav", 2'147'483'649ULL);
    auto ok = prepare_offer(7, dir.path() / "x.wav", "Kit");
    ASSERT_TRUE(ok);
    // b3sum's digest of random_bytes(100), which holds wherever the tool cannot run.
    EXPECT_EQ(*ok, (FileOffer{7, "x.wav", 100,
                              "c9bbd78befcdb49d37612bd4cb266f19e5ab9e9332b055a2bc334f812068ba5f",
                              "Kit"}));
    EXPECT_EQ(prepare_offer(1, dir.path() / "x.doc", "").error().display(),
              "Type de fichier non autorisé (.doc). Formats acceptés : audio, MIDI et presets.");
    EXPECT_EQ(prepare_offer(1, dir.path() / "d.wav", "").error().display(),
              "Nom de fichier invalide.");
    EXPECT_EQ(prepare_offer(1, dir.path() / "none.wav", "").error().display(),
              "Erreur d'écriture : No such file or directory (os error 2)");
    EXPECT_EQ(prepare_offer(1, dir.path() / "over.wav", "").error().display(),
              "Fichier trop volumineux (2048 Mo, maximum 2048 Mo).");
    // The exact limit is tried through check_offer with a made-up digest of valid form, which
    // avoids hashing 2 GiB.
    EXPECT_EQ(check_offer(FileOffer{1, "max.wav", 2'147'483'648ULL, std::string(64, '0'), ""},
                          guest_policy())
                  .has_value(),
              true);
}

TEST(OutgoingFile, ChunksSeekAndChangedFiles) {
    TempDir dir;
    // One full chunk and a single byte, so the last chunk is as short as it can be.
    const auto bytes = random_bytes(49'153);
    write_file(dir.path() / "a.wav", bytes);
    write_file(dir.path() / "empty.wav", {});
    const FileOffer offer{1, "a.wav", bytes.size(), blake3_hex(bytes), ""};
    {
        auto file = OutgoingFile::open(offer, dir.path() / "a.wav");
        ASSERT_TRUE(file);
        std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
        while (true) {
            // Has to be read before next_chunk(), which moves the offset on.
            const std::uint64_t at = file->offset();
            auto chunk = file->next_chunk();
            ASSERT_TRUE(chunk);
            // Two layers: the outer result carries a read error, the inner one is empty at the end
            // of the file.
            if (!*chunk) {
                break;
            }
            chunks.emplace_back(at, (*chunk)->size());
        }
        EXPECT_EQ(chunks,
                  (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 49'152}, {49'152, 1}}));
        // A position past the end is not an error; it is pulled back to the size, 49,153, and
        // nothing is left to read.
        ASSERT_TRUE(file->seek(1'000'000));
        EXPECT_EQ(file->offset(), bytes.size());
        EXPECT_FALSE(*file->next_chunk());
    }
    {
        auto file = OutgoingFile::open(FileOffer{2, "empty.wav", 0, blake3_hex({}), ""},
                                       dir.path() / "empty.wav");
        ASSERT_TRUE(file);
        EXPECT_FALSE(*file->next_chunk());
    }
    // The file now has 10 bytes where the offer promised 49,153, so opening it for that offer
    // fails before a chunk is sent.
    write_file(dir.path() / "a.wav", random_bytes(10));
    EXPECT_EQ(OutgoingFile::open(offer, dir.path() / "a.wav").error().display(),
              "Erreur d'écriture : le fichier a changé pendant l'envoi");
}

TEST(OutgoingTransfers, StagesRepliesAndCancels) {
    TempDir dir;
    write_file(dir.path() / "a.wav", random_bytes(100, 1));
    write_file(dir.path() / "b.wav", random_bytes(100, 2));
    write_file(dir.path() / "c.txt", random_bytes(100, 3));
    // The test plays the part of the owner's loop: it takes hash results from rx and passes them
    // to on_hashed itself, so nothing reaches the queue behind its back.
    auto [tx, rx] = kt_core::Channel<HashResult>::unbounded();
    OutgoingTransfers out(tx);
    // The three numbers are the id and the two tags, tag32 and tag16, which come back unchanged in
    // the Done event.
    out.submit(HashJob{dir.path() / "a.wav", "", 1, 11, 1});
    out.submit(HashJob{dir.path() / "b.wav", "", 2, 22, 2});
    out.submit(HashJob{dir.path() / "c.txt", "", 3, 33, 3});
    // Paused before its hash result has been handed over; the pause has to survive the move into
    // the queue.
    EXPECT_EQ(out.set_paused(2, true), (std::optional<FileEvent>(file_event::Paused{2, true})));
    std::vector<FileEvent> events;
    for (int i = 0; i < 3; ++i) {
        // The limit turns a stuck hash into a failure instead of a hanging test. No order of the
        // results is assumed.
        auto r = rx.recv_timeout(std::chrono::seconds(20));
        ASSERT_TRUE(r);
        // A successful hash gives no event and just queues the file. The one event comes from
        // c.txt, whose type is not accepted.
        if (auto ev = out.on_hashed(std::move(*r))) {
            events.push_back(*ev);
        }
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<file_event::Failed>(events[0]).id, 3u);
    EXPECT_EQ(out.queue().size(), 2u);
    // Queue order follows hashing; the paused one is passed over.
    auto opened = out.open_next(kt_core::Clock::now());
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->id, 1u);
    // Id 1 is already active and id 2 is paused, so there is nothing to open, which is not an
    // error.
    auto none = out.open_next(kt_core::Clock::now());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    EXPECT_FALSE(out.seek_to(99, 0)) << "unknown ids change nothing";
    EXPECT_FALSE(out.complete(99, true));
    EXPECT_FALSE(out.fail(99, "x"));
    // No event here does not mean a refusal: the next two lines show that the send is now marked
    // accepted and continues from byte 50, as for a receiver that kept the start of the file.
    EXPECT_FALSE(out.seek_to(1, 50));
    EXPECT_TRUE(out.active().front().accepted);
    EXPECT_EQ(out.active().front().file.offset(), 50u);
    auto done = out.complete(1, true);
    ASSERT_TRUE(done);
    const auto& d = std::get<file_event::Done>(*done);
    EXPECT_TRUE(d.existing);
    EXPECT_EQ(d.tag32, 11u);
    EXPECT_EQ(d.tag16, 1u);

    EXPECT_EQ(out.all_ids(), std::vector<std::uint64_t>{2});
    // Id 2 was hashed but never opened, so there is nothing to tell the host.
    auto cancelled = out.cancel(2);
    EXPECT_FALSE(cancelled.tell_host);
    EXPECT_TRUE(out.all_ids().empty());
    EXPECT_FALSE(out.cancel(2).event);

    // A cancel of a pending job: its late result is dropped without an event.
    out.submit(HashJob{dir.path() / "a.wav", "", 4, 0, 0});
    EXPECT_FALSE(out.cancel(4).tell_host);
    // Either outcome is fine: the job may have been dropped before hashing, and then nothing
    // arrives within the half second, or its result still comes and has to be ignored.
    if (auto late = rx.recv_timeout(std::chrono::milliseconds(500))) {
        EXPECT_FALSE(out.on_hashed(std::move(*late)));
    }
    EXPECT_TRUE(out.queue().empty());

    // An active send: the host must be told.
    out.submit(HashJob{dir.path() / "b.wav", "", 5, 0, 0});
    auto r = rx.recv_timeout(std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_FALSE(out.on_hashed(std::move(*r)));
    ASSERT_TRUE(out.open_next(kt_core::Clock::now()).value());
    EXPECT_TRUE(out.cancel(5).tell_host);
}

} // namespace
} // namespace kt_files
