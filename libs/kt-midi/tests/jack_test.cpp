#include "kt_link_shm/section.hpp"
#include "kt_midi/hub.hpp"
#include "kt_midi/jack.hpp"
#include "kt_rt/clock.hpp"
#include "kt_test_support/jack_midi_listener.hpp"
#include "kt_test_support/jackd.hpp"
#include "kt_test_support/shm_object.hpp"

#include <condition_variable>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using kt_midi::MidiPort;

struct Received {
    uint64_t time_us;
    std::vector<uint8_t> bytes;
};

// What our own input port hears.
struct Listener {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Received> got;
    kt_midi::MidiSink sink() {
        return [this](uint64_t t, std::span<const uint8_t> bytes) {
            std::lock_guard lock(m);
            got.push_back({t, {bytes.begin(), bytes.end()}});
            cv.notify_all();
        };
    }
    std::vector<Received> wait_for(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        cv.wait_for(lock, limit, [&] { return got.size() >= n; });
        return got;
    }
};

// The output thread is detached; its port must close before the test stops the server, or
// libjack's global lock is held by a client that can no longer reach it.
void wait_finished(const std::shared_ptr<const std::atomic<bool>>& finished) {
    for (int i = 0; finished && !finished->load() && i < 500; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(!finished || finished->load());
}

class JackMidi : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_JACKD(server_);
        auto backend = kt_midi::open_jack_backend();
        ASSERT_TRUE(backend) << backend.error();
        backend_ = std::move(*backend);
    }
    uint64_t period_ns() const {
        return uint64_t{server_.options().period} * 1'000'000'000u / server_.options().rate;
    }
    std::unique_ptr<kt_midi::MidiIn> listen_to(const std::string& name, Listener& listener) {
        const auto inputs = backend_->list_inputs();
        const MidiPort* source = kt_midi::find_port_by_name(inputs, name);
        EXPECT_NE(source, nullptr) << name;
        if (source == nullptr) {
            return nullptr;
        }
        auto in = backend_->open_input(*source, listener.sink());
        EXPECT_TRUE(in) << in.error();
        return in ? std::move(*in) : nullptr;
    }

    kt_test_support::JackdServer server_;
    std::unique_ptr<kt_midi::MidiBackend> backend_;
};

TEST_F(JackMidi, VirtualPortCarriesTimedMessagesIntactAndInOrder) {
    auto port = backend_->open_virtual_port();
    ASSERT_TRUE(port) << port.error();
    const auto lsp = server_.command({"jack_lsp"});
    ASSERT_TRUE(lsp);
    EXPECT_NE(lsp->output.find("Kestrune:Kestrune\n"), std::string::npos) << lsp->output;

    Listener listener;
    auto in = listen_to("Kestrune:Kestrune", listener);
    ASSERT_TRUE(in);
    auto link = kt_midi::start_output_thread(std::move(*port));
    ASSERT_TRUE(link);

    // A System Exclusive larger than two cycles' MIDI buffers (4 bytes a frame) goes in three
    // pieces and must come back whole. When each one sounds is the frame-clock test's.
    std::vector<uint8_t> sysex(server_.options().period * 4 * 5 / 2, 0);
    for (size_t i = 1; i + 1 < sysex.size(); ++i) {
        sysex[i] = static_cast<uint8_t>(i % 128);
    }
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const std::vector<std::vector<uint8_t>> messages{
        {0x90, 60, 100}, {0xC3, 7}, {0xF8}, {0xB0, 64, 127}, sysex, {0x80, 60, 0}, {0xE1, 0, 64}};
    // A server starved of processor time skips cycles (an xrun) and drops what they carried; on
    // a machine that busy a round may be repeated, but one must come through whole.
    std::string faults;
    bool clean = false;
    for (int round = 0; round < 3 && !clean; ++round) {
        {
            std::lock_guard lock(listener.m);
            listener.got.clear();
        }
        const uint64_t t0 = kt_rt::now_ns() + 50'000'000;
        std::vector<uint64_t> scheduled;
        for (size_t i = 0; i < messages.size(); ++i) {
            scheduled.push_back(t0 + i * 13'000'000);
            ASSERT_TRUE(link->budget->admit(messages[i].size(), false));
            link->sender.send({scheduled.back(), messages[i]});
        }
        listener.wait_for(messages.size(), 3s);
        std::this_thread::sleep_for(50ms); // nothing more may come
        const auto got = listener.wait_for(0, 0ms);
        // Whatever arrives is intact and in order, whatever the load.
        size_t next = 0;
        for (const auto& r : got) {
            while (next < messages.size() && messages[next] != r.bytes) {
                ++next;
            }
            ASSERT_LT(next, messages.size()) << "a message arrived altered or out of order";
            ++next;
        }
        clean = got.size() == messages.size();
        if (!clean) {
            faults +=
                fmt::format("round {}: {} of {} arrived; ", round, got.size(), messages.size());
        }
    }
    EXPECT_TRUE(clean) << faults;
    const auto finished = link->finished;
    link = std::unexpected(std::string());
    wait_finished(finished);
}

TEST_F(JackMidi, HubPlaysAGuestIntoTheVirtualPort) {
    kt_midi::MidiHubOptions options;
    options.ring_name = "KestruneMidiJackTest." + std::to_string(getpid());
    kt_test_support::UnlinkedShmObject ring(kt_link_shm::section_object_name(options.ring_name));
    std::optional<kt_midi::MidiHub> hub(kt_midi::MidiHub::open(backend_.get(), options));
    EXPECT_EQ(hub->port_status(), (kt_midi::MidiPortStatus{"Kestrune", std::nullopt, false, true}));
    Listener listener;
    auto in = listen_to("Kestrune:Kestrune", listener);
    ASSERT_TRUE(in);
    hub->send_guest_midi_now(1, 1'000, std::vector<uint8_t>{0x90, 64, 90});
    hub->send_guest_midi_now(1, 11'000, std::vector<uint8_t>{0x90, 67, 90});
    hub->remove_guest(1); // both notes released, channel 0 ascending
    const auto got = listener.wait_for(4, 5s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].bytes, (std::vector<uint8_t>{0x80, 64, 0}));
    EXPECT_EQ(got[3].bytes, (std::vector<uint8_t>{0x80, 67, 0}));
    const auto finished = hub->output_finished();
    hub.reset();
    wait_finished(finished);
}

TEST_F(JackMidi, OutputToANamedPort) {
    // Our input is itself a destination in the list of outputs.
    Listener listener;
    auto source = backend_->open_virtual_port();
    ASSERT_TRUE(source);
    auto in = listen_to("Kestrune:Kestrune", listener);
    ASSERT_TRUE(in);
    const auto outputs = backend_->list_outputs();
    const auto ours = std::ranges::find_if(
        outputs, [](const MidiPort& p) { return p.name.starts_with("Kestrune in"); });
    ASSERT_NE(ours, outputs.end());
    auto out = backend_->open_output(*ours);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE((*out)->send(std::vector<uint8_t>{0x92, 1, 2}));
    const auto got = listener.wait_for(1, 5s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0x92, 1, 2}));
}

// Guest MIDI must sound at the time the hub gave it, not a period later: judged on JACK's own
// frame clock by a client that is not ours.
TEST_F(JackMidi, MessagesSoundAtTheirTimeOnJacksFrameClock) {
    auto port = backend_->open_virtual_port();
    ASSERT_TRUE(port) << port.error();
    // A JACK client of the test's own, as a DAW is: our own input is no judge here, as it moves
    // what it reads back by a period.
    kt_test_support::JackMidiListener stamper("Kestrune frame stamper");
    ASSERT_TRUE(stamper.ok()) << stamper.why();
    ASSERT_TRUE(stamper.listen_to("Kestrune:Kestrune")) << stamper.why();
    // JACK's microseconds as the shared clock's, measured once.
    const int64_t jack_minus_ours =
        static_cast<int64_t>(jack_get_time()) - static_cast<int64_t>(kt_rt::now_us());
    auto link = kt_midi::start_output_thread(std::move(*port));
    ASSERT_TRUE(link);
    constexpr size_t kNotes = 8;
    // Frames quantise the time to one frame; what matters is that no period is added.
    const auto tolerance = static_cast<int64_t>(period_ns() / 4);
    std::string faults;
    bool clean = false;
    for (int round = 0; round < 3 && !clean; ++round) {
        const uint64_t t0 = kt_rt::now_ns() + 100'000'000;
        std::vector<uint64_t> scheduled;
        for (size_t i = 0; i < kNotes; ++i) {
            scheduled.push_back(t0 + i * 13'000'000);
            const std::vector<uint8_t> note{0x90, static_cast<uint8_t>(60 + i), 100};
            ASSERT_TRUE(link->budget->admit(note.size(), false));
            link->sender.send({scheduled.back(), note});
        }
        const auto got = stamper.wait_for(kNotes, 5s);
        stamper.clear();
        clean = got.size() == kNotes;
        if (!clean) {
            faults += fmt::format("round {}: {} of {} arrived; ", round, got.size(), kNotes);
        }
        for (size_t i = 0; clean && i < kNotes; ++i) {
            const int64_t ours_us = static_cast<int64_t>(got[i].jack_us) - jack_minus_ours;
            const int64_t error = ours_us * 1000 - static_cast<int64_t>(scheduled[i]);
            if (std::abs(error) > tolerance) {
                faults += fmt::format("round {}: note {} off by {} ns; ", round, i, error);
                clean = false;
            }
        }
    }
    EXPECT_TRUE(clean) << faults << " (a period is " << period_ns() << " ns)";
    const auto finished = link->finished;
    link = std::unexpected(std::string());
    wait_finished(finished);
}

// JACK lists the hub's own port as "Kestrune:Kestrune": it carries the guests' MIDI, so the feed
// choice must pass it by, and take the DAW side's feed port beside it.
TEST_F(JackMidi, TheFeedChoicePassesTheHubsOwnPortBy) {
    auto own = backend_->open_virtual_port();
    ASSERT_TRUE(own) << own.error();
    const auto listed = backend_->list_inputs();
    ASSERT_NE(kt_midi::find_port_by_name(listed, "Kestrune:Kestrune"), nullptr);
    EXPECT_EQ(kt_midi::find_feed_port(backend_->list_inputs()), nullptr);

    // The DAW side's feed: a client of its own, as a bridge program would register it.
    jack_client_t* daw_side = jack_client_open("Kestrune Feed", JackNoStartServer, nullptr);
    ASSERT_NE(daw_side, nullptr);
    ASSERT_NE(jack_port_register(daw_side, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0),
              nullptr);
    const auto inputs = backend_->list_inputs();
    const MidiPort* feed = kt_midi::find_feed_port(inputs);
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(feed->name, "Kestrune Feed:out");
    jack_client_close(daw_side);
}

} // namespace
