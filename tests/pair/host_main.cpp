// The host session engine as a program of its own, for the tests that pair it with the guest
// engine: it streams the X displays of $DISPLAY with the real capture and encoder, and takes
// one-line commands on stdin:
//   guest              admits a guest and prints "offer <id> <hex SDP>"
//   answer <id> <hex>  hands the guest's answer to the session
//   rejoin <id>        offers a lost guest a new connection: "offer <id> <hex SDP>" again
//   stop               ends the session
// It reports on stdout "ready", "hello <id> <name>", "encoder <display> <width> <height>",
// "lost <id>", "removed <id>" and "error <text>". The parts of the host the pair does not
// exercise (MIDI, DAW, files, sound, and input injection without --input) are inert.
// Usage: kt_pair_host NAME [--lan] [--input] (--lan: gather the namespaces' addresses, not only
// loopback; --input: guests' input is injected into $DISPLAY through XTest).

#include "kt_session/host/session.hpp"
#include "kt_test_support/hex.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace kt_session::host;
using kt_session::ArbiterEvents;
namespace he = host_event;

template <typename... Args>
void say(const char* format, Args... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

using kt_test_support::from_hex;
using kt_test_support::to_hex;

// Nothing but the session's own parts: the pair's tests look at pictures and links.
class InertNeighbours final : public HostNeighbours {
public:
    InertNeighbours() {
        auto [tx, rx] = kt_core::Channel<RtInputBatch>::unbounded();
        input_tx_ = std::move(tx);
        input_rx_ = std::move(rx);
        auto [otx, orx] = kt_core::Channel<ArbiterEvents>::unbounded();
        outcome_tx_ = std::move(otx);
        outcome_rx_ = std::move(orx);
    }
    std::expected<void, std::string> start() override { return {}; }
    he::MidiPorts midi_ports() override { return {}; }
    bool send_guest_midi(std::uint32_t, std::uint64_t, std::span<const std::uint8_t>,
                         std::uint64_t) override {
        return false;
    }
    void repair_stuck_notes(std::uint32_t, const std::array<kt_proto::u128, 16>&, std::uint64_t,
                            std::uint16_t) override {}
    void observe_clock(std::uint32_t, std::uint64_t, std::uint64_t) override {}
    void release_midi(std::uint32_t) override {}
    void forget_midi(std::uint32_t) override {}
    void set_midi_timing(std::uint32_t, std::uint8_t) override {}
    std::optional<MidiTimingFigures> midi_timing(std::uint32_t) override { return std::nullopt; }
    kt_core::Sender<RtInputBatch> input_sender() override { return input_tx_; }
    std::function<void()> input_wake() override {
        return [] {};
    }
    ArbiterEvents apply_guest_input(std::uint32_t, const kt_proto::ControlMessage&, bool) override {
        return {};
    }
    kt_core::Receiver<ArbiterEvents> control_outcomes() override { return outcome_rx_; }
    void release_held_input() override {}
    std::optional<Instant> last_host_input() override { return std::nullopt; }
    bool daw_link_up() override { return false; }
    void daw_action(std::uint32_t, const kt_proto::cm::DawAction&) override {}
    std::optional<std::string> focus_window(std::uint64_t) override { return std::nullopt; }
    void file_message(std::uint32_t, const kt_proto::ControlMessage&, bool, GuestOutbox&) override {
    }
    void file_chunk(std::uint32_t, std::span<const std::uint8_t>, GuestOutbox&) override {}
    void close_guest_files(std::uint32_t) override {}
    void sound_message(std::uint32_t, const kt_proto::ControlMessage&, GuestOutbox&) override {}
    void update_guest_sound(GuestOutbox&) override {}
    void stop() override {}

private:
    kt_core::Sender<RtInputBatch> input_tx_;
    kt_core::Receiver<RtInputBatch> input_rx_;
    kt_core::Sender<ArbiterEvents> outcome_tx_;
    kt_core::Receiver<ArbiterEvents> outcome_rx_;
};

void report(const HostEvent& event) {
    if (const auto* h = std::get_if<he::GuestHello>(&event)) {
        say("hello %u %s", h->guest, h->name.c_str());
    } else if (const auto* o = std::get_if<he::DisplayEncoderOpened>(&event)) {
        say("encoder %u %u %u", o->display, o->width, o->height);
    } else if (const auto* l = std::get_if<he::LinkLost>(&event)) {
        say("lost %u", l->guest);
    } else if (const auto* r = std::get_if<he::GuestRemoved>(&event)) {
        say("removed %u", r->guest);
    } else if (const auto* d = std::get_if<he::Displays>(&event)) {
        say("displays %zu", d->rows.size());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kt_pair_host NAME [--lan]\n");
        return 2;
    }
    HostConfig config;
    config.host_name = argv[1];
    bool lan = false;
    bool input = false;
    for (int i = 2; i < argc; ++i) {
        lan = lan || std::string(argv[i]) == "--lan";
        input = input || std::string(argv[i]) == "--input";
    }
    config.transport.loopback_only = !lan;
    config.transport.ipv6 = false;
    config.transport.stun_servers.clear(); // never a public server: the tests' own network only
    config.default_rights = {true, true, true, false};
    HostServices services;
    services.transport = real_transport_factory();
    services.neighbours = std::make_unique<InertNeighbours>();
    if (input) {
        services.neighbours = with_host_input(std::move(services.neighbours), config);
    }
    auto started = start_host_session(std::move(config), std::move(services));
    if (!started) {
        say("error %s", started.error().c_str());
        return 1;
    }
    HostHandle host = std::move(*started);
    std::thread pump([events = host.events()] {
        while (auto e = events.recv()) {
            report(*e);
        }
    });
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "guest") {
            auto added = host.add_guest();
            if (!added) {
                say("error %s", added.error().c_str());
            } else {
                say("offer %u %s", added->first, to_hex(added->second).c_str());
            }
        } else if (line.starts_with("rejoin ")) {
            const auto id = static_cast<std::uint32_t>(std::stoul(line.substr(7)));
            auto offer = host.rejoin_guest(id);
            if (!offer) {
                say("error %s", offer.error().c_str());
            } else {
                say("offer %u %s", id, to_hex(*offer).c_str());
            }
        } else if (line.starts_with("answer ")) {
            const auto space = line.find(' ', 7);
            if (space == std::string::npos) {
                say("error answer needs an id and the SDP");
                continue;
            }
            const auto id = static_cast<std::uint32_t>(std::stoul(line.substr(7, space - 7)));
            host.accept_answer(id, from_hex(line.substr(space + 1)));
        } else if (line == "stop") {
            break;
        }
    }
    host.stop();
    pump.join();
    say("stopped");
    return 0;
}
