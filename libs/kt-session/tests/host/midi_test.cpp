// Guests' MIDI through the worker into the session's hub and out of its virtual JACK port, on a
// private `jackd -d dummy`: what a guest with the right plays arrives spaced as the guest played
// it, a guest without the right plays nothing, and notes still held when a guest leaves or loses
// the right are released at once. What the port plays is heard by a JACK client of the test's
// own, as the DAW hears it: at the frames of the cycles that carry it.

#include "fakes.hpp"
#include "host/midi.hpp"
#include "kt_link_shm/section.hpp"
#include "kt_midi/alsa_seq.hpp"
#include "kt_midi/jack.hpp"
#include "kt_test_support/jack_midi_listener.hpp"
#include "kt_test_support/jackd.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_test_support/shm_object.hpp"

namespace {

using namespace kt_session::host;
using namespace kt_session::host::test;
using namespace std::chrono_literals;
namespace te = kt_transport::event;

constexpr const char* kHubJackPort = "Kestrune:Kestrune";

class HostMidi : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_JACKD(server_);
        daw_.emplace("DAW");
        ASSERT_TRUE(daw_->ok()) << daw_->why();
        auto backend = kt_midi::open_jack_backend();
        ASSERT_TRUE(backend) << backend.error();

        auto [tx, rx] = kt_core::Channel<HostEvent>::unbounded();
        events_ = std::move(rx);
        HostConfig config = Fixture::defaults();
        // Time for the output thread to hand each note over a JACK period and its margin before
        // it sounds: the default 4 ms is less, and a burst's first note then waits for the next
        // cycle, up to a period late, which is JACK's latency rather than the hub's spacing.
        config.midi_delay_us = 50'000;
        HostServices services = fake_services(std::make_shared<NeighbourCalls>());
        services.midi = midi_hub_service(
            config, [b = std::move(*backend)]() mutable { return std::move(b); }, ring_name_);
        services.transport = fake_factory(links_);
        services.displays = std::make_unique<FakeDisplays>(std::make_shared<DisplayCalls>());
        services.tick = [] { return kt_core::never<Instant>(); };
        state_ =
            std::make_unique<HostState>(std::move(config), std::move(tx),
                                        std::make_shared<HostSharedState>(), std::move(services));
        ASSERT_TRUE(start_up(*state_));
        ASSERT_TRUE(daw_->listen_to(kHubJackPort)) << daw_->why();
    }
    void TearDown() override {
        if (state_) {
            end_session(*state_);
            // The hub's output thread is never joined: it closes its JACK client once its queue
            // has drained. A server stopped during that close keeps both waiting until it is
            // killed, and a client left behind would stand in the next test's way, so the
            // hub's client has to be gone first.
            EXPECT_TRUE(daw_ && daw_->wait_gone(kHubJackPort, 30s));
        }
        daw_.reset();
    }

    std::uint32_t guest() {
        const std::uint32_t id = admit_guest(*state_)->first;
        handle_guest_control(*state_, id,
                             kt_proto::encode_control_message(cm::Hello{2, "G", "1.0"}));
        return id;
    }
    void play(std::uint32_t id, std::uint64_t t_us, std::vector<std::uint8_t> bytes) {
        GuestPeer& g = state_->guests.at(id);
        te::LaneData data{kt_proto::encode_midi_lane_packet({t_us, std::move(bytes)}), Lane::Midi};
        handle_peer_event(*state_, {id, g.connection, std::move(data)});
    }
    // The bytes of what the DAW heard, once `n` messages have come (the limit guards against a
    // hang: under CI's load a note-off took over 5 s to reach the port through the dummy driver).
    std::vector<std::vector<std::uint8_t>> heard(std::size_t n) {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& m : daw_->wait_for(n, 30s)) {
            out.push_back(std::move(m.bytes));
        }
        return out;
    }

    const std::string ring_name_ = "KtHostMidiTest." + std::to_string(getpid());
    kt_test_support::UnlinkedShmObject ring_{kt_link_shm::section_object_name(ring_name_)};
    kt_test_support::JackdServer server_;
    std::optional<kt_test_support::JackMidiListener> daw_;
    std::shared_ptr<Links> links_ = std::make_shared<Links>();
    kt_core::Receiver<HostEvent> events_;
    std::unique_ptr<HostState> state_;
};

using Bytes = std::vector<std::uint8_t>;

TEST_F(HostMidi, PortsReportedAndNotesKeepTheGuestsSpacing) {
    std::optional<host_event::MidiPorts> ports;
    while (auto e = events_.try_recv()) {
        if (auto* p = std::get_if<host_event::MidiPorts>(&*e)) {
            ports = *p;
        }
    }
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->virtual_port, std::optional<std::string>("Kestrune"));

    const auto g = guest();
    // Played 40 ms apart on the guest and arriving together, as after a stall on the way: the
    // DAW still hears them 40 ms apart on its frame clock, at the host times the hub mapped the
    // guest's stamps to.
    play(g, 1'000'000, {0x90, 60, 100});
    play(g, 1'040'000, {0x80, 60, 0});
    const auto got = daw_->wait_for(2, 30s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x90, 60, 100}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x80, 60, 0}));
    const auto period = std::int64_t{server_.options().period};
    const auto spacing = std::int64_t{static_cast<std::uint32_t>(got[1].frame - got[0].frame)};
    // 40 ms at the server's rate, less the little that JACK's estimate of its own clock may move
    // between the two notes' hand-overs (a period at most).
    EXPECT_GE(spacing, 40 * std::int64_t{daw_->rate()} / 1000 - period) << spacing << " frames";
}

// The guest that has the right plays after the one that lost it: the DAW hears its note first.
TEST_F(HostMidi, NoRightNoNotes) {
    const auto g = guest();
    const auto h = guest();
    handle_command(*state_, HostCommand{host_command::SetPermissions{g, 0x0000'0101}});
    play(g, 1'000'000, {0x90, 61, 100});
    play(g, 1'000'100, {0x90, 200, 100}); // and an absurd one, refused by the hub anyway
    play(h, 1'000'000, {0x90, 62, 100});
    EXPECT_EQ(heard(1), (std::vector<Bytes>{{0x90, 62, 100}}));
}

TEST_F(HostMidi, HeldNotesReleasedWhenTheGuestLeavesOrLosesTheRight) {
    const auto g = guest();
    play(g, 1'000'000, {0x90, 64, 90});
    play(g, 1'000'000, {0x90, 67, 90});
    ASSERT_EQ(heard(2).size(), 2u);
    handle_command(*state_, HostCommand{host_command::SetPermissions{g, 0x0000'0101}});
    auto got = heard(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], (Bytes{0x80, 64, 0}));
    EXPECT_EQ(got[3], (Bytes{0x80, 67, 0}));

    const auto h = guest();
    play(h, 5'000'000, {0x91, 48, 80});
    ASSERT_EQ(heard(5).size(), 5u);
    remove_guest(*state_, h, "bye");
    got = heard(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[5], (Bytes{0x81, 48, 0}));
}

// The guest's choice comes back in its report: stable and tight as chosen, nothing when it never
// chose; the host's sound delay is the capture's frame (none here) plus 10 ms.
TEST_F(HostMidi, TimingReportCarriesTheGuestsChoice) {
    using Mode = kt_proto::MidiTimingMode;
    const std::optional<Mode> choices[] = {Mode::Stable, Mode::Tight, std::nullopt};
    std::uint64_t t = 1'000'000;
    for (const auto& choice : choices) {
        const auto g = guest();
        if (choice) {
            handle_guest_control(*state_, g,
                                 kt_proto::encode_control_message(cm::MidiTiming{*choice}));
        }
        play(g, t += 10'000, {0x90, 70, 90});
        play(g, t += 10'000, {0x80, 70, 0});
        state_->guests.at(g).rt_lane.sending = true;
        auto& link = static_cast<FakeLink&>(*state_->guests.at(g).transport);
        link.take_ctrl();
        handle_guest_control(*state_, g, kt_proto::encode_control_message(cm::ReceiverReport{}));
        std::optional<cm::MidiTimingReport> report;
        for (const auto& m : link.take_ctrl()) {
            if (const auto* r = std::get_if<cm::MidiTimingReport>(&m)) {
                report = *r;
            }
        }
        ASSERT_TRUE(report) << (choice ? int(*choice) : -1);
        EXPECT_EQ(report->mode, choice);
        EXPECT_FLOAT_EQ(report->host_audio_ms, 10.0f);
        EXPECT_EQ(report->events, 2u);
    }
}

// The program's hub, opened by the session on its own thread: the session's MIDI ports are the
// hub's, and without an ALSA sequencer one log line says so and the session runs on.
TEST(HostMidiSystem, TheSessionOpensTheHubAndDegradesWithoutASequencer) {
    const bool sequencer = kt_midi::alsa_seq_present();
    kt_test_support::LogCapture logs;
    Fixture fakes;
    auto services = fakes.services();
    const std::string ring_name = "KtHostMidiSystemTest." + std::to_string(getpid());
    kt_test_support::UnlinkedShmObject ring(kt_link_shm::section_object_name(ring_name));
    services.midi = system_midi_service(Fixture::defaults(), ring_name);
    auto handle = start_host_session(Fixture::defaults(), std::move(services));
    ASSERT_TRUE(handle);
    auto events = handle->events();
    std::optional<host_event::MidiPorts> ports;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!ports && std::chrono::steady_clock::now() < end) {
        if (auto e = events.recv_timeout(100ms)) {
            if (const auto* p = std::get_if<host_event::MidiPorts>(&*e)) {
                ports = *p;
            }
        }
    }
    ASSERT_TRUE(ports);
    // The fakes would say {1, 0, "out"}: these are the hub's, its section open.
    EXPECT_EQ(ports->ring_open, 1);
    EXPECT_NE(ports->output, std::optional<std::string>("out"));
    const auto lines = logs.lines(kLogTarget);
    const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("no ALSA sequencer");
    });
    EXPECT_EQ(said, sequencer ? 0 : 1);
    handle->stop();
}

} // namespace
