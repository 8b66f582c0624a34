// A guest plays a MIDI keyboard into the host's DAW: the keyboard is a JACK client on the guest's
// own JACK server, the guest engine reads it, and the host program (its own process, on a JACK
// server of its own, as on another machine) plays what arrives through its MIDI hub into the
// virtual port a DAW would open. The test listens on that port with jack_midi_dump.

#include "join.hpp"
#include "kt_link_shm/section.hpp"
#include "kt_session/guest/session.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/event_pump.hpp"
#include "kt_test_support/hex.hpp"
#include "kt_test_support/jackd.hpp"
#include "kt_test_support/shm_object.hpp"
#include "kt_test_support/xvfb.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;
namespace gs = kt_session::guest;
namespace ge = kt_session::guest::guest_event;
using GuestEvents = kt_test_support::EventPump<gs::GuestEvent>;
using Message = std::vector<std::uint8_t>;

// A hardware keyboard as JACK shows it: a client with one MIDI output. Keys pressed on the test's
// thread reach the process callback through JACK's lock-free ring and leave in the next cycle.
class JackKeyboard {
public:
    explicit JackKeyboard(const char* name)
        : client_(jack_client_open(name, JackNoStartServer, nullptr)),
          ring_(jack_ringbuffer_create(4096)) {
        if (client_ == nullptr) {
            return;
        }
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (port_ == nullptr || jack_set_process_callback(client_, &JackKeyboard::process, this)) {
            return;
        }
        active_ = jack_activate(client_) == 0;
    }
    ~JackKeyboard() {
        if (client_ != nullptr) {
            jack_client_close(client_);
        }
        jack_ringbuffer_free(ring_);
    }
    JackKeyboard(const JackKeyboard&) = delete;
    JackKeyboard& operator=(const JackKeyboard&) = delete;

    bool ok() const { return active_; }
    std::string port_name() const { return jack_port_name(port_); }
    void press(const Message& message) {
        ASSERT_EQ(message.size(), kSize);
        ASSERT_EQ(
            jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(message.data()), kSize),
            kSize);
    }

private:
    static constexpr std::size_t kSize = 3;
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackKeyboard*>(arg);
        void* buffer = jack_port_get_buffer(self->port_, frames);
        jack_midi_clear_buffer(buffer);
        std::array<char, kSize> bytes{};
        for (jack_nframes_t at = 0; at < frames && jack_ringbuffer_read_space(self->ring_) >= kSize;
             ++at) {
            jack_ringbuffer_read(self->ring_, bytes.data(), kSize);
            jack_midi_event_write(buffer, at, reinterpret_cast<jack_midi_data_t*>(bytes.data()),
                                  kSize);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
    jack_port_t* port_ = nullptr;
    bool active_ = false;
};

// jack_midi_dump's line "  128: 90 3c 64 note on (channel  0): …" as its bytes; none for
// anything else it prints.
std::optional<Message> dumped_message(const std::string& line) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream words(line.substr(colon + 1));
    Message bytes;
    std::string word;
    while (words >> word && word.size() == 2 && std::isxdigit(word[0]) && std::isxdigit(word[1])) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    }
    if (bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

bool is_note(const Message& m) {
    return m.size() == 3 && ((m[0] & 0xF0) == 0x80 || (m[0] & 0xF0) == 0x90);
}

// Waits for `port` to appear on the server.
bool port_appears(const kt_test_support::JackdServer& server, const std::string& port) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto lsp = server.command({"jack_lsp"});
        if (lsp && lsp->output.find(port + "\n") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Starting the host under ASan on a busy machine has been seen to take over 30 s.
std::optional<std::string> host_says(ChildProcess& host, std::string_view prefix,
                                     std::chrono::milliseconds limit = 90s) {
    return kt_pair::host_says(host, prefix, limit);
}

TEST(MidiPairTest, NotesFromTheKeyboardTheGuestChoseLeaveTheHostsVirtualPortInOrder) {
    // The host streams a screen as always; the guest needs no window for its keyboard.
    kt_test_support::XvfbServer host_screen(320, 240);
    if (!host_screen.running()) {
        GTEST_SKIP() << "no Xvfb (deps/test/pair.apt)";
    }
    // A busy machine may take minutes over the whole exchange; only a hang inside libjack
    // should trip the servers' watchdog.
    kt_test_support::JackdOptions jack_options;
    jack_options.hang_limit = std::chrono::seconds(230);
    kt_test_support::JackdServer host_jack(jack_options);
    // The guest's server is made last, so that this process's own clients find it.
    kt_test_support::JackdServer guest_jack(jack_options);
    // deps/test/pair-midi.apt brings jackd.
    KT_REQUIRE_JACKD(host_jack);
    KT_REQUIRE_JACKD(guest_jack);

    JackKeyboard keyboard("Stage Piano");
    ASSERT_TRUE(keyboard.ok());

    // Made by the host, which leaves it for a DAW; declared first, so unlinked after the host.
    const std::string ring_name = "KestruneMidiPairTest." + std::to_string(getpid());
    kt_test_support::UnlinkedShmObject ring(kt_link_shm::section_object_name(ring_name));
    kt_test_support::ChildOptions options;
    options.argv = {KT_PAIR_HOST, "Studio", "--midi-ring", ring_name};
    options.env = {"DISPLAY=" + host_screen.name(), "JACK_DEFAULT_SERVER=" + host_jack.name(),
                   "JACK_NO_START_SERVER=1"};
    options.grace = 5000ms;
    auto host = ChildProcess::spawn(std::move(options));
    ASSERT_TRUE(host) << host.error();
    ASSERT_TRUE(host_says(*host, "ready"));
    ASSERT_TRUE(port_appears(host_jack, "Kestrune:Kestrune"))
        << "the host's hub made no virtual port";

    // What a DAW would hear on the virtual port.
    kt_test_support::ChildOptions dump_options;
    dump_options.argv = {"stdbuf", "-oL", "jack_midi_dump", "daw"};
    dump_options.env = {"JACK_DEFAULT_SERVER=" + host_jack.name(), "JACK_NO_START_SERVER=1"};
    dump_options.pipe_stdin = false;
    auto daw = ChildProcess::spawn(std::move(dump_options));
    ASSERT_TRUE(daw) << daw.error();
    ASSERT_TRUE(port_appears(host_jack, "daw:input"));
    const auto connected = host_jack.command({"jack_connect", "Kestrune:Kestrune", "daw:input"});
    ASSERT_TRUE(connected && connected->status.success());

    gs::GuestConfig config;
    config.name = "Pianiste";
    config.open_window = false;
    // The keyboard is chosen during the session, as the guest's MIDI input menu does.
    config.midi_input = "off";
    auto joined = kt_pair::join_host(*host, std::move(config), {}, 90s);
    ASSERT_TRUE(joined) << joined.error();
    std::optional<GuestEvents> pump;
    std::optional<gs::GuestHandle> guest(std::move(*joined));
    pump.emplace(guest->events(), 60s);
    GuestEvents& events = *pump;
    const auto none =
        events.wait_for<ge::MidiInputState>([](const ge::MidiInputState&) { return true; });
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->name.has_value()) << "\"off\" opened " << *none->name;
    guest->set_midi_input(keyboard.port_name());
    const auto opened = events.wait_for<ge::MidiInputState>(
        [](const ge::MidiInputState& m) { return m.name.has_value(); });
    ASSERT_TRUE(opened) << "the guest did not open its keyboard";
    EXPECT_EQ(*opened->name, keyboard.port_name());
    // Notes played before the host grants MIDI are not the host's to play.
    ASSERT_TRUE(
        events.wait_for<ge::Welcome>([](const ge::Welcome& w) { return w.permissions.midi; }));

    // A phrase whose notes differ in key, velocity and channel, each released, so a swapped,
    // altered or merged message shows. A JACK server starved of processor time may skip a cycle
    // and drop what it carried; a phrase is then played again a semitone higher, and one must
    // arrive whole. Whatever arrives is always intact and in order.
    const std::vector<Message> phrase{
        {0x90, 60, 100}, {0x80, 60, 0},   {0x90, 64, 64}, {0x91, 67, 20},
        {0x81, 67, 0},   {0x90, 72, 127}, {0x80, 64, 0},  {0x80, 72, 0},
    };
    std::vector<Message> heard;
    std::vector<Message> played;
    bool whole = false;
    for (std::uint8_t round = 0; round < 3 && !whole; ++round) {
        std::vector<Message> take;
        for (Message m : phrase) {
            m[1] = static_cast<std::uint8_t>(m[1] + round);
            take.push_back(m);
            keyboard.press(m);
            // A player's pace, so the phrase spans several of the guest's sends.
            std::this_thread::sleep_for(15ms);
        }
        played.insert(played.end(), take.begin(), take.end());
        std::vector<Message> round_heard;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (round_heard.size() < take.size() && std::chrono::steady_clock::now() < deadline) {
            const auto line = daw->read_line(1000ms);
            if (!line) {
                continue;
            }
            if (auto m = dumped_message(*line); m && is_note(*m)) {
                heard.push_back(*m);
                if (std::ranges::find(take, *m) != take.end()) {
                    round_heard.push_back(*m);
                }
            }
        }
        whole = round_heard == take;
    }
    // Every note heard was played, with its velocity and channel, and in the order played.
    std::size_t next = 0;
    for (const auto& m : heard) {
        while (next < played.size() && played[next] != m) {
            ++next;
        }
        ASSERT_LT(next, played.size()) << "the DAW heard a note altered or out of order: "
                                       << kt_test_support::to_hex(std::string_view(
                                              reinterpret_cast<const char*>(m.data()), m.size()));
        ++next;
    }
    EXPECT_TRUE(whole) << "no phrase reached the host's port whole (" << heard.size() << " of "
                       << played.size() << " notes heard)";

    guest.reset();
    pump.reset();
    EXPECT_TRUE(host_says(*host, "removed ", 20s));
}

} // namespace
