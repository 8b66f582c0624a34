// A guest sends a folder to the host program (its own process, receiving into an inbox of the
// test's): what lands in the guest's folder of the inbox is the sent folder, file for file and
// byte for byte. Across a link cut the host keeps what reached its disk, and the re-joined guest
// continues from there.

#include "kt_files/blake3.hpp"
#include "kt_session/guest/session.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/event_pump.hpp"
#include "kt_test_support/hex.hpp"
#include "kt_test_support/netns.hpp"
#include "kt_test_support/temp_dir.hpp"
#include "kt_test_support/xvfb.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;
using kt_test_support::from_hex;
using kt_test_support::to_hex;
namespace gs = kt_session::guest;
namespace ge = kt_session::guest::guest_event;
namespace fe = kt_files::file_event;
using GuestEvents = kt_test_support::EventPump<gs::GuestEvent>;

constexpr std::uint64_t kChunk = 49'152;

void write_random(const std::filesystem::path& path, std::size_t n, std::uint32_t seed) {
    std::filesystem::create_directories(path.parent_path());
    std::mt19937 rng(seed);
    std::vector<char> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<char>(rng());
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
}

// BLAKE3 of every file below `root`, by its path relative to `root`.
std::map<std::string, std::string> digests(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::is_directory(root)) {
        return out;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        kt_files::Blake3 h;
        h.update(bytes.data(), bytes.size());
        out[std::filesystem::relative(entry.path(), root).string()] = h.hex();
    }
    return out;
}

// Starting the host under ASan on a busy machine has been seen to take over 30 s.
constexpr auto kStart = 90s;

struct FilesPair : ::testing::Test {
    void SetUp() override {
        screen.emplace(320, 240);
        if (!screen->running()) {
            GTEST_SKIP() << "no Xvfb (deps/test/pair.apt)";
        }
    }

    std::expected<ChildProcess, std::string>
    start_host(bool lan, const kt_test_support::NetLab* lab = nullptr, const std::string& ns = {}) {
        kt_test_support::ChildOptions options;
        options.argv = {KT_PAIR_HOST, "Studio", "--inbox", inbox.path().string()};
        if (lan) {
            options.argv.emplace_back("--lan");
        }
        options.env = {"DISPLAY=" + screen->name()};
        options.grace = 5000ms;
        if (lab != nullptr) {
            options = lab->in_namespace(ns, std::move(options));
        }
        auto child = ChildProcess::spawn(std::move(options));
        if (!child) {
            return std::unexpected(child.error());
        }
        if (!says(*child, "ready", kStart)) {
            return std::unexpected("the host program did not start");
        }
        return child;
    }

    static std::optional<std::string> says(ChildProcess& host, std::string_view prefix,
                                           std::chrono::milliseconds limit = 60s) {
        return host.read_until([&](const std::string& l) { return l.starts_with(prefix); }, limit);
    }

    // The guest engine, without a window, admitted on `host`.
    std::expected<gs::GuestHandle, std::string> join(ChildProcess& host, bool lan) {
        host.write_line("guest");
        const auto offer = says(host, "offer ", kStart);
        if (!offer) {
            return std::unexpected("no offer from the host");
        }
        const auto space = offer->find(' ', 6);
        gs::GuestConfig config;
        config.name = "Invitée";
        config.open_window = false;
        config.transport.loopback_only = !lan;
        config.transport.ipv6 = false;
        config.transport.stun_servers.clear();
        auto started =
            gs::start_guest_session(std::move(config), from_hex(offer->substr(space + 1)), {});
        if (!started) {
            return std::unexpected(started.error());
        }
        host.write_line("answer " + offer->substr(6, space - 6) + " " + to_hex(started->answer));
        return std::move(started->handle);
    }

    // The guest's file events of one kind.
    template <typename T>
    static std::vector<T> file_events(GuestEvents& events) {
        std::vector<T> out;
        for (const auto& e : events.seen()) {
            if (const auto* f = std::get_if<ge::FileSend>(&e)) {
                if (const auto* v = std::get_if<T>(&f->event)) {
                    out.push_back(*v);
                }
            }
        }
        return out;
    }

    // Waits until `n` files are done; a failure ends the wait.
    static bool all_done(GuestEvents& events, std::size_t n, std::chrono::seconds limit) {
        const auto deadline = kt_core::Clock::now() + limit;
        while (kt_core::Clock::now() < deadline) {
            if (!file_events<fe::Failed>(events).empty()) {
                return false;
            }
            if (file_events<fe::Done>(events).size() >= n) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::optional<kt_test_support::XvfbServer> screen;
    kt_test_support::TempDir sent{"kt-pair-sent"};
    kt_test_support::TempDir inbox{"kt-pair-inbox"};
};

TEST_F(FilesPair, AFolderSentByTheGuestLandsInItsFolderOfTheHostsInbox) {
    const auto folder = sent.path() / "Prises";
    // More than one chunk, less than one, and one whole number of them.
    write_random(folder / "basse.wav", 1'000'000, 1);
    write_random(folder / "voix" / "lead.flac", 30'000, 2);
    write_random(folder / "voix" / "chœur.wav", 4 * kChunk, 3);
    auto host = start_host(false);
    ASSERT_TRUE(host) << host.error();
    // The pump goes after the engine, whose end closes the events it waits on.
    std::optional<GuestEvents> pump;
    auto guest = join(*host, false);
    ASSERT_TRUE(guest) << guest.error();
    GuestEvents& events = pump.emplace(guest->events(), 60s);
    ASSERT_TRUE(says(*host, "hello ")) << "the host did not accept the guest's hello";

    guest->send_files({folder});
    ASSERT_TRUE(all_done(events, 3, 120s))
        << file_events<fe::Done>(events).size() << " files done; "
        << (file_events<fe::Failed>(events).empty() ? "" : file_events<fe::Failed>(events)[0].text);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(says(*host, "received ", 30s)) << "the shell heard of " << i << " files";
    }
    for (const auto& done : file_events<fe::Done>(events)) {
        EXPECT_FALSE(done.existing) << done.name << ": every byte crossed";
    }
    EXPECT_EQ(digests(inbox.path() / "Invitée"), digests(sent.path()));
}

// The size of the host's biggest part file: the transfer of the long file.
std::uint64_t kept_bytes(const std::filesystem::path& inbox) {
    std::uint64_t kept = 0;
    const auto partial = inbox / ".kestrune" / "partial";
    if (!std::filesystem::is_directory(partial)) {
        return 0;
    }
    for (const auto& entry : std::filesystem::directory_iterator(partial)) {
        kept = std::max<std::uint64_t>(kept, entry.file_size());
    }
    return kept;
}

// A pause stops the file's bytes at the host and a resume continues them; a cancel ends the
// transfer there, keeping what arrived for a later send of the same content. Small files sent
// after each step are the barriers: the "files" lane is ordered, so once the host has finished
// one, it has written every chunk sent before it.
TEST_F(FilesPair, PauseStopsTheBytesAtTheHostAndCancelEndsTheTransfer) {
    const std::uint64_t size = 64'000'000;
    const auto long_file = sent.path() / "long.wav";
    write_random(long_file, size, 5);
    auto host = start_host(false);
    ASSERT_TRUE(host) << host.error();
    std::optional<GuestEvents> pump;
    auto guest = join(*host, false);
    ASSERT_TRUE(guest) << guest.error();
    GuestEvents& events = pump.emplace(guest->events(), 60s);
    ASSERT_TRUE(says(*host, "hello ")) << "the host did not accept the guest's hello";

    guest->send_files({long_file});
    const auto going = events.wait_for<ge::FileSend>(
        [&](const ge::FileSend& f) {
            const auto* p = std::get_if<fe::Progress>(&f.event);
            return p != nullptr && p->sent >= 4 * kChunk;
        },
        120s);
    ASSERT_TRUE(going) << "the file did not get going";
    const std::uint64_t id = std::get<fe::Progress>(going->event).id;
    guest->pause_file(id, true);
    ASSERT_TRUE(events.wait_for<ge::FileSend>(
        [&](const ge::FileSend& f) {
            return f.event == kt_files::FileEvent(fe::Paused{id, true});
        },
        30s));
    const std::size_t progress_at_pause = file_events<fe::Progress>(events).size();

    std::size_t barriers = 0;
    const auto barrier = [&] {
        const auto path = sent.path() / ("click" + std::to_string(barriers) + ".wav");
        write_random(path, 3 * kChunk, 10 + static_cast<std::uint32_t>(barriers));
        guest->send_files({path});
        ++barriers;
        return all_done(events, barriers, 120s) && says(*host, "received ", 30s);
    };
    ASSERT_TRUE(barrier()) << "the first barrier file did not arrive";
    const std::uint64_t paused_at = kept_bytes(inbox.path());
    ASSERT_GT(paused_at, 0U);
    ASSERT_LT(paused_at, size) << "the whole file crossed before the pause";
    ASSERT_TRUE(barrier()) << "the second barrier file did not arrive";
    EXPECT_EQ(kept_bytes(inbox.path()), paused_at) << "bytes crossed while paused";
    for (const auto& p : file_events<fe::Progress>(events)) {
        EXPECT_FALSE(p.id == id && p.sent > paused_at) << "the guest sent while paused";
    }
    // A barrier may report its progress more than once; the long file must not report any.
    const auto progress = file_events<fe::Progress>(events);
    for (std::size_t i = progress_at_pause; i < progress.size(); ++i) {
        EXPECT_NE(progress[i].id, id) << "the paused file progressed at " << progress[i].sent;
    }

    guest->pause_file(id, false);
    ASSERT_TRUE(events.wait_for<ge::FileSend>(
        [&](const ge::FileSend& f) {
            const auto* p = std::get_if<fe::Progress>(&f.event);
            return p != nullptr && p->id == id && p->sent > paused_at;
        },
        60s))
        << "the resumed file sent nothing more";
    guest->cancel_file(id);
    ASSERT_TRUE(events.wait_for<ge::FileSend>(
        [&](const ge::FileSend& f) { return f.event == kt_files::FileEvent(fe::Cancelled{id}); },
        30s));
    ASSERT_TRUE(barrier()) << "the third barrier file did not arrive";
    const std::uint64_t cancelled_at = kept_bytes(inbox.path());
    ASSERT_TRUE(barrier()) << "the fourth barrier file did not arrive";
    EXPECT_EQ(kept_bytes(inbox.path()), cancelled_at) << "bytes crossed after the cancel";
    EXPECT_FALSE(std::filesystem::exists(inbox.path() / "Invitée" / "long.wav"));
    EXPECT_TRUE(file_events<fe::Done>(events).size() == barriers) << "the long file completed";
}

TEST_F(FilesPair, ALinkCutMidFileResumesFromWhatTheHostKept) {
    auto lab = kt_test_support::two_hosts(1);
    if (!lab) {
        GTEST_SKIP() << "no network namespaces here: " << lab.error();
    }
    // A delay on the link paces the guest's sending, so the cut falls inside the file.
    if (lab->lab.netem_available()) {
        ASSERT_TRUE(lab->lab.shape(lab->links[0].a, {20ms, 0}));
        ASSERT_TRUE(lab->lab.shape(lab->links[0].b, {20ms, 0}));
    }
    const std::uint64_t size = 16'000'000;
    write_random(sent.path() / "Prises" / "long.wav", size, 4);
    auto host = start_host(true, &lab->lab, lab->a);
    ASSERT_TRUE(host) << host.error();
    // The guest's threads start inside its namespace, and so stay there. The pump goes after
    // the engine, whose end closes the events it waits on.
    std::optional<GuestEvents> pump;
    std::expected<gs::GuestHandle, std::string> guest = std::unexpected("not started");
    ASSERT_TRUE(lab->lab.run_in(lab->b, [&] { guest = join(*host, true); }));
    ASSERT_TRUE(guest) << guest.error();
    GuestEvents& events = pump.emplace(guest->events(), 60s);
    ASSERT_TRUE(says(*host, "hello ")) << "the host did not accept the guest's hello";

    guest->send_files({sent.path() / "Prises"});
    ASSERT_TRUE(events.wait_for<ge::FileSend>(
        [&](const ge::FileSend& f) {
            const auto* p = std::get_if<fe::Progress>(&f.event);
            return p != nullptr && p->sent >= size / 8;
        },
        120s))
        << "the file did not get going";
    ASSERT_TRUE(lab->lab.set_silent(lab->links[0], true));
    const auto lost = says(*host, "lost ", 60s);
    ASSERT_TRUE(lost) << "the host did not see the loss";
    ASSERT_TRUE(file_events<fe::Done>(events).empty()) << "the cut came after the end";
    // The host closed the transfer and kept its part file, flushed.
    std::uint64_t kept = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(inbox.path() / ".kestrune" / "partial")) {
        kept = std::max<std::uint64_t>(kept, entry.file_size());
    }
    ASSERT_GE(kept, kChunk) << "nothing reached the host's disk before the cut";
    const std::uint64_t resume_at = kept / kChunk * kChunk;

    ASSERT_TRUE(lab->lab.set_silent(lab->links[0], false));
    const std::string id = lost->substr(5);
    host->write_line("rejoin " + id);
    const auto offer = says(*host, "offer ");
    ASSERT_TRUE(offer) << "no re-join offer";
    const auto space = offer->find(' ', 6);
    std::expected<gs::RejoinAnswer, std::string> rejoined = std::unexpected("not started");
    ASSERT_TRUE(lab->lab.run_in(lab->b, [&] {
        rejoined = gs::accept_rejoin_offer(guest->transport(), from_hex(offer->substr(space + 1)));
    }));
    ASSERT_TRUE(rejoined) << rejoined.error();
    const std::size_t progress_before = file_events<fe::Progress>(events).size();
    host->write_line("answer " + id + " " + to_hex(rejoined->answer));
    guest->rejoin(std::move(rejoined->link));

    ASSERT_TRUE(all_done(events, 1, 240s))
        << (file_events<fe::Failed>(events).empty() ? "not done"
                                                    : file_events<fe::Failed>(events)[0].text);
    EXPECT_TRUE(says(*host, "received ", 30s));
    EXPECT_EQ(digests(inbox.path() / "Invitée"), digests(sent.path()));
    // The re-offer was accepted where the host's kept blocks end, not from the start.
    const auto progress = file_events<fe::Progress>(events);
    ASSERT_GT(progress.size(), progress_before);
    auto after = std::vector(progress.begin() + static_cast<std::ptrdiff_t>(progress_before),
                             progress.end());
    EXPECT_GE(std::ranges::min(after, {}, &fe::Progress::sent).sent, resume_at)
        << "kept " << kept << " bytes";
}

} // namespace
