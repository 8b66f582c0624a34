// The feed relay on JACK MIDI ports, between a script side of our own and a real bridge server.
// The script side is a second JACK backend. Where the feed ports are someone else's, its virtual
// port, named as the feed ports are, stands for the script's output, and an input listening to
// that port stands for the script's input; where they are the relay's own, the script connects
// to them. The hub's own virtual port is never taken for the feed.

#include "kt_daw/adapter.hpp"
#include "kt_daw/midi_feed.hpp"
#include "kt_midi/jack.hpp"
#include "kt_midi/system.hpp"
#include "kt_test_support/jackd.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace kt_daw {
namespace {

using namespace std::chrono_literals;

// The texts that reach the script's input from the relay (its own frames come back there too,
// being of the other kind they are left out).
struct ScriptInput {
    std::mutex m;
    SysexAssembler assembler;
    std::vector<std::string> texts;

    kt_midi::MidiSink sink() {
        return [this](std::uint64_t, std::span<const std::uint8_t> message) {
            std::lock_guard g(m);
            if (auto text = assembler.push(message, kFeedToScript)) {
                texts.push_back(std::move(*text));
            }
        };
    }
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard g(m);
                if (!texts.empty()) {
                    std::string t = texts.front();
                    texts.erase(texts.begin());
                    return t;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }
};

class MidiFeedJack : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_JACKD(server_);
        auto script = kt_midi::open_jack_backend(kt_midi::kJackOpenLimit, kt_midi::kFeedPortName);
        ASSERT_TRUE(script) << script.error();
        script_ = std::move(*script);
        auto relay = kt_midi::open_jack_backend();
        ASSERT_TRUE(relay) << relay.error();
        relay_ = std::move(*relay);
    }

    kt_test_support::JackdServer server_;
    std::unique_ptr<kt_midi::MidiBackend> script_;
    std::unique_ptr<kt_midi::MidiBackend> relay_;
};

TEST_F(MidiFeedJack, NoFeedPortsNoRelay) {
    EXPECT_FALSE(start_midi_feed_relay(*relay_, 1));
}

// A hello of two frames, then a state, reach the bridge through the feed ports; a command of the
// bridge reaches the script's input.
void relays_both_ways(DawAdapter& bridge, kt_midi::MidiOutPort& script_out,
                      ScriptInput& script_in) {
    const std::string version(1200, 'v');
    const std::string hello = R"({"type":"hello","daw":"fl","version":")" + version + R"("})";
    // jackd's dummy driver drops a whole cycle when the machine is too busy to run its clients in
    // time, and a lost frame loses the message: the script says it again, as a script does until
    // the program answers.
    std::expected<DawEvent, kt_core::RecvError> ev = std::unexpected(kt_core::RecvError::Timeout);
    for (uint8_t attempt = 1; attempt <= 5; ++attempt) {
        for (const SysexFrame& f : encode_sysex_frames(hello, attempt, kFeedFromScript)) {
            ASSERT_TRUE(script_out.send(f));
        }
        if (auto got = bridge.events().recv_timeout(3s)) {
            ev = std::move(got);
            break;
        }
    }
    ASSERT_TRUE(ev && std::holds_alternative<event::Hello>(*ev));
    EXPECT_EQ(std::get<event::Hello>(*ev).kind, DawKind::FlStudio);
    EXPECT_EQ(std::get<event::Hello>(*ev).version, version);
    // The state is said again for the same reason, each time under a sequence number none of the
    // messages before took; a hello that arrived late is passed over.
    bool state = false;
    for (uint8_t attempt = 6; attempt <= 10 && !state; ++attempt) {
        for (const SysexFrame& f : encode_sysex_frames(R"({"type":"state","tracks":[{"index":1}]})",
                                                       attempt, kFeedFromScript)) {
            ASSERT_TRUE(script_out.send(f));
        }
        while (auto got = bridge.events().recv_timeout(3s)) {
            if (std::holds_alternative<event::State>(*got)) {
                state = true;
                break;
            }
            ASSERT_TRUE(std::holds_alternative<event::Hello>(*got));
        }
    }
    ASSERT_TRUE(state);

    // A command reaches the script's input as frames on the feed output (sent again if a dropped
    // cycle lost it).
    std::optional<std::string> command;
    for (int attempt = 0; attempt < 5 && !command; ++attempt) {
        bridge.send(cmd::SetPan{1, 0.5f});
        command = script_in.next(3s);
    }
    EXPECT_EQ(command, R"({"cmd":"set_pan","track":1,"value":0.5})");
}

TEST_F(MidiFeedJack, RelaysBetweenTheFeedPortsAndTheBridge) {
    auto bridge = DawAdapter::start(0);
    ASSERT_TRUE(bridge);
    auto script_out = script_->open_virtual_port();
    ASSERT_TRUE(script_out) << script_out.error();
    ScriptInput script_in;
    const auto sources = script_->list_inputs();
    const kt_midi::MidiPort* source =
        kt_midi::find_port_by_name(sources, "Kestrune Feed:Kestrune Feed");
    ASSERT_NE(source, nullptr);
    auto listening = script_->open_input(*source, script_in.sink());
    ASSERT_TRUE(listening) << listening.error();

    {
        auto feed = start_midi_feed_relay(*relay_, bridge->port());
        ASSERT_TRUE(feed);
        EXPECT_EQ(feed->input_name(), "Kestrune Feed:Kestrune Feed");
        relays_both_ways(*bridge, **script_out, script_in);
    }
    // Releasing the relay closes its ports: the script's side is alone on the server again.
    const auto lsp = server_.command({"jack_lsp"});
    ASSERT_TRUE(lsp);
    EXPECT_EQ(lsp->output.find("Kestrune out"), std::string::npos) << lsp->output;
}

// With no one else's feed ports, the relay makes its own, which the script connects to.
TEST_F(MidiFeedJack, RelaysOverFeedPortsOfItsOwn) {
    auto bridge = DawAdapter::start(0);
    ASSERT_TRUE(bridge);
    {
        auto feed = start_own_feed_relay(*relay_, bridge->port());
        ASSERT_TRUE(feed) << feed.error();
        EXPECT_EQ(feed->input_name(), "Kestrune Feed");

        // The script listens to the relay's output and writes into the relay's input.
        ScriptInput script_in;
        const auto sources = script_->list_inputs();
        const kt_midi::MidiPort* source =
            kt_midi::find_port_by_name(sources, "Kestrune Feed:Kestrune Feed");
        ASSERT_NE(source, nullptr);
        auto listening = script_->open_input(*source, script_in.sink());
        ASSERT_TRUE(listening) << listening.error();
        const auto destinations = script_->list_outputs();
        const kt_midi::MidiPort* destination =
            kt_midi::find_port_by_name(destinations, "Kestrune Feed in:Kestrune Feed");
        ASSERT_NE(destination, nullptr);
        auto script_out = script_->open_output(*destination);
        ASSERT_TRUE(script_out) << script_out.error();

        relays_both_ways(*bridge, **script_out, script_in);
    }
    // Releasing the relay removes its ports.
    const auto lsp = server_.command({"jack_lsp"});
    ASSERT_TRUE(lsp);
    EXPECT_EQ(lsp->output.find("Kestrune Feed"), std::string::npos) << lsp->output;
}

// Without a MIDI system there are no ports to make, and the caller is told why.
TEST(MidiFeedOwnPorts, NoMidiSystemNoPorts) {
    auto none = kt_midi::combine_backends(nullptr, nullptr);
    const auto feed = start_own_feed_relay(*none, 1);
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error(), "no MIDI system");
}

} // namespace
} // namespace kt_daw
