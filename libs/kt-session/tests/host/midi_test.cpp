// Guests' MIDI through the worker into the session's hub and out of its virtual JACK port, on a
// private `jackd -d dummy`: what a guest with the right plays arrives spaced as the guest played
// it, a guest without the right plays nothing, and notes still held when a guest leaves or loses
// the right are released at once.

#include "fakes.hpp"
#include "host/midi.hpp"
#include "kt_link_shm/section.hpp"
#include "kt_midi/alsa_seq.hpp"
#include "kt_midi/jack.hpp"
#include "kt_test_support/jackd.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_test_support/shm_object.hpp"

#include <condition_variable>
#include <thread>

namespace {

using namespace kt_session::host;
using namespace kt_session::host::test;
using namespace std::chrono_literals;
namespace te = kt_transport::event;

struct Heard {
    std::uint64_t time_us;
    std::vector<std::uint8_t> bytes;
};

// What our own JACK input hears of the hub's port.
struct Listener {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Heard> got;
    kt_midi::MidiSink sink() {
        return [this](std::uint64_t t, std::span<const std::uint8_t> bytes) {
            std::lock_guard lock(m);
            got.push_back({t, {bytes.begin(), bytes.end()}});
            cv.notify_all();
        };
    }
    std::vector<Heard> wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        cv.wait_for(lock, limit, [&] { return got.size() >= n; });
        return got;
    }
};

class HostMidi : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_JACKD(server_);
        auto backend = kt_midi::open_jack_backend();
        ASSERT_TRUE(backend) << backend.error();
        auto listening = kt_midi::open_jack_backend();
        ASSERT_TRUE(listening) << listening.error();
        listening_ = std::move(*listening);

        auto [tx, rx] = kt_core::Channel<HostEvent>::unbounded();
        events_ = std::move(rx);
        HostConfig config = Fixture::defaults();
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

        const auto inputs = listening_->list_inputs();
        const kt_midi::MidiPort* port = kt_midi::find_port_by_name(inputs, "Kestrune:Kestrune");
        ASSERT_NE(port, nullptr);
        auto in = listening_->open_input(*port, listener_.sink());
        ASSERT_TRUE(in) << in.error();
        in_ = std::move(*in);
    }
    void TearDown() override {
        if (state_) {
            end_session(*state_);
            // The hub's output thread is never joined: it closes its JACK client once its queue
            // has drained. A server stopped during that close keeps both waiting until it is
            // killed, so the port has to be gone first.
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (kt_midi::find_port_by_name(listening_->list_inputs(), "Kestrune:Kestrune") !=
                       nullptr &&
                   std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(10ms);
            }
        }
        in_.reset();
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

    const std::string ring_name_ = "KtHostMidiTest." + std::to_string(getpid());
    kt_test_support::UnlinkedShmObject ring_{kt_link_shm::section_object_name(ring_name_)};
    kt_test_support::JackdServer server_;
    std::unique_ptr<kt_midi::MidiBackend> listening_;
    std::unique_ptr<kt_midi::MidiIn> in_;
    Listener listener_;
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
    // Played 40 ms apart on the guest and arriving so: the port plays them 40 ms apart, at the
    // host times the hub mapped the guest's stamps to.
    play(g, 1'000'000, {0x90, 60, 100});
    std::this_thread::sleep_for(40ms);
    play(g, 1'040'000, {0x80, 60, 0});
    const auto got = listener_.wait_for(2, 30s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, (Bytes{0x90, 60, 100}));
    EXPECT_EQ(got[1].bytes, (Bytes{0x80, 60, 0}));
    const auto period_us =
        std::int64_t{server_.options().period} * 1'000'000 / std::int64_t{server_.options().rate};
    const auto spacing = static_cast<std::int64_t>(got[1].time_us - got[0].time_us);
    // Never closer than the guest played them; how much later depends on when a busy machine
    // hands the second note over, which is no property of the hub.
    EXPECT_GE(spacing, 40'000 - period_us) << spacing;
}

TEST_F(HostMidi, NoRightNoNotes) {
    const auto g = guest();
    handle_command(*state_, HostCommand{host_command::SetPermissions{g, 0x0000'0101}});
    play(g, 1'000'000, {0x90, 61, 100});
    play(g, 1'000'100, {0x90, 200, 100}); // and an absurd one, refused by the hub anyway
    EXPECT_TRUE(listener_.wait_for(1, 300ms).empty());
}

// The limits only guard against a hang: under CI's load a note-off took over 5 s to reach the
// port through the JACK dummy driver.
TEST_F(HostMidi, HeldNotesReleasedWhenTheGuestLeavesOrLosesTheRight) {
    const auto g = guest();
    play(g, 1'000'000, {0x90, 64, 90});
    play(g, 1'000'000, {0x90, 67, 90});
    ASSERT_EQ(listener_.wait_for(2, 30s).size(), 2u);
    handle_command(*state_, HostCommand{host_command::SetPermissions{g, 0x0000'0101}});
    auto got = listener_.wait_for(4, 30s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].bytes, (Bytes{0x80, 64, 0}));
    EXPECT_EQ(got[3].bytes, (Bytes{0x80, 67, 0}));

    const auto h = guest();
    play(h, 5'000'000, {0x91, 48, 80});
    ASSERT_EQ(listener_.wait_for(5, 30s).size(), 5u);
    remove_guest(*state_, h, "bye");
    got = listener_.wait_for(6, 30s);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[5].bytes, (Bytes{0x81, 48, 0}));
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
