// The host session engine as a program of its own, for the tests that pair it with the guest
// engine: it streams the X displays of $DISPLAY with the real capture and encoder, and takes
// one-line commands on stdin:
//   guest              admits a guest and prints "offer <id> <hex SDP>"
//   answer <id> <hex>  hands the guest's answer to the session
//   rejoin <id>        offers a lost guest a new connection: "offer <id> <hex SDP>" again
//   stop               ends the session
// It reports on stdout "ready", "hello <id> <name>", "encoder <display> <width> <height>",
// "lost <id>", "removed <id>", "received <id> <path>", "file failed <id> <name>: <text>" and
// "error <text>". The parts of the host the pair does not exercise stay off this machine's
// devices: without --midi-ring guests' MIDI goes nowhere, without --inbox guests' files are
// refused, and without --input guests' input is recorded, not injected.
// Usage: kt_pair_host NAME [--lan] [--input] [--daw-pid PID] [--midi-ring RING] [--inbox DIR]
// (--lan: gather
// the namespaces' addresses, not only loopback; --input: guests' input is injected into $DISPLAY
// through XTest; --daw-pid: the process whose sound the host streams, captured from the sound
// server of $PULSE_SERVER, standing in for the DAW; --midi-ring: guests' MIDI goes through the
// host's hub to its virtual port on the JACK server of $JACK_DEFAULT_SERVER, and into a MIDI
// section of that name instead of the plug-ins' own; --inbox: guests' files are received into
// that folder, in the guest layout).

#include "kt_desktop/host/real_engine.hpp"
#include "kt_session/host/session.hpp"
#include "kt_test_support/hex.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace kt_session::host;
namespace he = host_event;

template <typename... Args>
void say(const char* format, Args... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

using kt_test_support::from_hex;
using kt_test_support::to_hex;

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
    } else if (const auto* f = std::get_if<he::FileReceived>(&event)) {
        say("received %u %s", f->guest, f->path.c_str());
    } else if (const auto* x = std::get_if<he::FileFailed>(&event)) {
        say("file failed %u %s: %s", x->guest, x->name.c_str(), x->error.c_str());
    }
}

// The pair's tests that do not ask for MIDI leave this machine's MIDI system alone: guests' notes
// are refused as they would be with no port and no section.
struct NoMidi final : MidiService {
    void start() override {}
    void stop() override {}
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
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kt_pair_host NAME [--lan] [--input] [--daw-pid PID] "
                             "[--midi-ring RING] [--inbox DIR]\n");
        return 2;
    }
    bool lan = false;
    bool input = false;
    std::optional<std::uint32_t> daw_pid;
    std::optional<std::string> midi_ring;
    std::optional<std::string> inbox;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lan") {
            lan = true;
        } else if (arg == "--input") {
            input = true;
        } else if (arg == "--daw-pid" && i + 1 < argc) {
            daw_pid = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else if (arg == "--midi-ring" && i + 1 < argc) {
            midi_ring = argv[++i];
        } else if (arg == "--inbox" && i + 1 < argc) {
            inbox = argv[++i];
        }
    }
    HostConfig config;
    config.host_name = argv[1];
    config.transport.loopback_only = !lan;
    config.transport.ipv6 = false;
    config.transport.stun_servers.clear(); // never a public server: the tests' own network only
    config.default_rights = {true, true, true, false};
    config.record_input = !input;
    if (inbox) {
        config.inbox_dir = *inbox;
        config.max_file_bytes = std::uint64_t{1} << 30;
    }
    std::unique_ptr<MidiService> midi = std::make_unique<NoMidi>();
    if (midi_ring) {
        midi = system_midi_service(config, *midi_ring);
    }
    HostServices services(host_input_service(config, kt_desktop::host::desktop_host_activity()),
                          std::move(midi), kt_desktop::host::desktop_daw_service(),
                          inbox_file_service(config));
    services.transport = real_transport_factory();
    if (daw_pid) {
        // No plug-in writes a link section here: the capture falls back to the process at once.
        config.allow_loopback = true;
        kt_audio::CaptureConfig capture;
        capture.loopback_allowed = true;
        capture.daw_locator = [pid = *daw_pid] {
            return std::optional<kt_audio::DawTarget>({{pid}, pid, 0});
        };
        capture.loopback = kt_audio::system_loopback_platform();
        services.audio = audio_capture_with(std::move(capture));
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
