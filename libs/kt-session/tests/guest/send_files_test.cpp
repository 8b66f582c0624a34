// The guest engine sends a folder of sound files over a real loopback connection to a host
// played by the test, which writes what the "files" lane brings; the link is replaced halfway
// (a re-join) and the transfer goes on from what the host holds. The received folder must be
// the sent one, byte for byte, as b3sum sees them.

#include "kt_files/receive.hpp"
#include "kt_session/guest/session.hpp"
#include "kt_test_support/child.hpp"
#include "loopback.hpp"
#include "stream_files.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <ranges>
#include <unistd.h>

namespace kt_session::guest::testing {
namespace {

using namespace std::chrono_literals;
namespace cm = kt_proto::cm;
namespace ev = kt_transport::event;
namespace fe = kt_files::file_event;
using kt_transport::Lane;

// "<b3sum> <path relative to the folder>" for every file, sorted.
std::vector<std::string> b3sums(const std::filesystem::path& root) {
    // Builds one line per regular file, with paths relative to `root`, so two trees in different
    // places compare equal when names, layout and contents match.
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        auto sum =
            kt_test_support::run_command({"b3sum", "--no-names", entry.path().string()}, 30s);
        EXPECT_TRUE(sum && sum->status.success());
        // A digest is 64 hex characters, so the cut drops the line end b3sum prints. A failed run
        // still leaves a "?" entry for its file.
        out.push_back((sum ? sum->output.substr(0, 64) : std::string("?")) + " " +
                      std::filesystem::relative(entry.path(), root).string());
    }
    // Directory iteration has no fixed order; without the sort, equal trees could compare unequal.
    std::ranges::sort(out);
    return out;
}

// The host's side of the exchange: offers accepted at what it already holds, chunks written
// where they say, completion reported.
struct FileHost {
    std::filesystem::path inbox;
    struct Incoming {
        kt_proto::FileOfferRecord offer;
        int fd = -1;
        // Bytes held so far from the start of the file, without gaps. It is both the offset the
        // next chunk must have and the point where a repeated offer resumes.
        std::uint64_t written = 0;
    };
    // Keyed by offer id and not tied to a link, so progress survives the change of connection.
    std::map<std::uint64_t, Incoming> files;
    // Counts the bytes of accepted chunks over every link, so a range accepted twice would push it
    // past the size of the set.
    std::uint64_t bytes_in = 0;
    std::uint64_t done = 0;
    // Problems are collected here and checked once at the end of the test, so serving goes on
    // after one.
    std::vector<std::string> faults;

    ~FileHost() {
        for (auto& [id, f] : files) {
            ::close(f.fd);
        }
    }

    void on_ctrl(kt_transport::TransportHandle& link, const kt_proto::ControlMessage& m) {
        const auto* offered = std::get_if<cm::FileOffer>(&m);
        if (offered == nullptr) {
            return;
        }
        const auto& o = offered->offer;
        // An id offered again finds its existing entry. Opening the file again would truncate it
        // and lose what the first link brought.
        auto [it, fresh] = files.try_emplace(o.id);
        if (fresh) {
            const auto folder = inbox / o.folder;
            std::filesystem::create_directories(folder);
            it->second.offer = o;
            it->second.fd = ::open((folder / o.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        // A new file is accepted at 0; one offered again after 300000 bytes were written is
        // accepted at 300000.
        link.send(Lane::Ctrl,
                  kt_proto::encode_control_message(cm::FileAccept{o.id, it->second.written}));
    }

    void on_chunk(kt_transport::TransportHandle& link, const std::vector<std::uint8_t>& bytes) {
        auto chunk = kt_files::decode_file_chunk(bytes);
        if (!chunk) {
            faults.push_back("undecodable chunk");
            return;
        }
        auto it = files.find(chunk->id);
        // Chunks must follow on exactly: with 300000 bytes written, one at 299000 or 301000 is
        // recorded as a fault and neither written nor counted.
        if (it == files.end() || chunk->offset != it->second.written) {
            faults.push_back(fmt::format("chunk of {} at {}", chunk->id, chunk->offset));
            return;
        }
        auto& f = it->second;
        if (::pwrite(f.fd, chunk->bytes.data(), chunk->bytes.size(),
                     static_cast<off_t>(chunk->offset)) != std::ssize(chunk->bytes)) {
            faults.push_back("write failed");
        }
        f.written += chunk->bytes.size();
        bytes_in += chunk->bytes.size();
        if (f.written == f.offer.size) {
            ++done;
            link.send(Lane::Ctrl,
                      kt_proto::encode_control_message(cm::FileDone{f.offer.id, false}));
        }
    }

    // Serves the link until `stop` says so or the deadline passes.
    template <typename Stop>
    bool serve(kt_transport::TransportHandle& link, Stop stop, kt_core::Duration wait) {
        // One deadline for the whole call; arriving events do not extend it.
        const auto until = kt_core::Clock::now() + wait;
        // Tested before each wait, so a condition that already holds returns true without taking
        // an event.
        while (!stop()) {
            auto event = link.events().recv_deadline(until);
            if (!event) {
                return false;
            }
            auto* data = std::get_if<ev::LaneData>(&*event);
            if (data == nullptr) {
                continue;
            }
            if (data->lane == Lane::Files) {
                on_chunk(link, data->data);
            } else if (data->lane == Lane::Ctrl) {
                // Control messages that don't decode are dropped silently, whereas a bad chunk
                // counts as a fault.
                if (auto m = kt_proto::decode_control_message(data->data)) {
                    on_ctrl(link, *m);
                }
            }
        }
        return true;
    }
};

TEST(GuestSendsFiles, AFolderArrivesByteForByteAcrossARejoin) {
    if (!kt_test_support::on_path("sox") || !kt_test_support::on_path("b3sum")) {
        GTEST_SKIP() << "sox and b3sum are needed (deps/test/guest-files.apt)";
    }
    StreamFiles sent;
    StreamFiles inbox;
    // The folder sits inside `sent.dir`, whose tree is compared with the inbox, so "Prises" itself
    // must be recreated on the host's side.
    const auto set = sent.dir / "Prises";
    std::filesystem::create_directories(set / "voix");
    const std::vector<std::pair<std::string, std::string>> sounds = {
        {"basse.wav", "sine 55"}, {"voix/lead.flac", "pluck 440"}, {"voix/chœur.wav", "noise"}};
    std::uint64_t total = 0;
    for (const auto& [name, synth] : sounds) {
        // Four seconds at 48000 Hz, two channels and 16 bits make 48000 * 4 * 2 * 2 = 768000 bytes
        // of samples per WAV file, plus its header.
        std::vector<std::string> argv = {
            "sox", "-n", "-r", "48000", "-c", "2", "-b", "16", (set / name).string(), "synth", "4"};
        // No shell splits the command, so "sine 55" must become two arguments.
        for (auto word : std::views::split(synth, ' ')) {
            argv.emplace_back(word.begin(), word.end());
        }
        auto made = kt_test_support::run_command(argv, 30s);
        ASSERT_TRUE(made && made->status.success()) << name;
        // Measured on disk, since the FLAC file's size depends on how well it compresses.
        total += std::filesystem::file_size(set / name);
    }

    auto first = kt_transport::Transport::offer(loopback_config());
    ASSERT_TRUE(first) << first.error().display();
    GuestConfig config;
    config.transport = loopback_config();
    config.open_window = false;
    auto started = start_guest_session(config, first->sdp);
    ASSERT_TRUE(started) << started.error();
    first->handle.accept_answer(started->answer);
    // Taken before the transfer starts but read only after it, when the Done events are counted.
    auto events = started->handle.events();

    FileHost host;
    host.inbox = inbox.dir;
    started->handle.send_files({set});
    // Half the bytes over the first connection, then it is replaced.
    ASSERT_TRUE(host.serve(
        first->handle, [&] { return host.bytes_in >= total / 2; }, 60s))
        << host.bytes_in << " of " << total << " bytes before the cut";
    const std::uint64_t before_cut = host.bytes_in;
    // Serving stops at the first chunk that reaches half, which may overshoot it; if everything
    // had arrived, the second link would have nothing to resume.
    ASSERT_LT(before_cut, total) << "the cut came after the end";
    auto second = kt_transport::Transport::offer(loopback_config());
    ASSERT_TRUE(second) << second.error().display();
    auto rejoined = accept_rejoin_offer(started->handle.transport(), second->sdp);
    ASSERT_TRUE(rejoined) << rejoined.error();
    second->handle.accept_answer(rejoined->answer);
    // The session gets its new link before the old one is closed, so the replacement doesn't begin
    // with a lost connection.
    started->handle.rejoin(std::move(rejoined->link));
    first->handle.close();

    // The same `host` serves the second link, so its `files` entries answer the repeated offers
    // with what is already held.
    ASSERT_TRUE(host.serve(
        second->handle, [&] { return host.done == sounds.size(); }, 60s))
        << host.done << " files done, " << host.bytes_in << " of " << total << " bytes";
    // The message is evaluated only when the check fails, so `front()` is never called on an empty
    // list.
    EXPECT_TRUE(host.faults.empty()) << host.faults.front();
    // Chunks in flight on the old link were lost with it; none that arrived was sent again.
    EXPECT_EQ(host.bytes_in, total) << before_cut << " before the cut";
    EXPECT_EQ(b3sums(sent.dir), b3sums(inbox.dir));

    std::size_t finished = 0;
    const auto until = kt_core::Clock::now() + 10s;
    // Other session events are skipped. The ten seconds cover all three files together, and a
    // single Failed ends the test with its text.
    while (finished < sounds.size()) {
        auto event = events.recv_deadline(until);
        ASSERT_TRUE(event) << finished << " Done events";
        if (auto* f = std::get_if<ge::FileSend>(&*event)) {
            finished += std::holds_alternative<fe::Done>(f->event) ? 1 : 0;
            ASSERT_FALSE(std::holds_alternative<fe::Failed>(f->event))
                << std::get<fe::Failed>(f->event).text;
        }
    }
}

} // namespace
} // namespace kt_session::guest::testing
