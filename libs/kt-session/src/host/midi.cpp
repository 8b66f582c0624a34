// Guests' MIDI served by the session's hub.

#include "midi.hpp"

#include "kt_core/log.hpp"
#include "kt_midi/alsa_seq.hpp"
#include "kt_midi/system.hpp"
#include "state.hpp"

namespace kt_session::host {

namespace {

class HubMidi final : public MidiService {
public:
    HubMidi(kt_midi::MidiHubOptions options, BackendOpener open_backend)
        : options_(std::move(options)), open_backend_(std::move(open_backend)) {}

    void start() override {
        backend_ = open_backend_();
        hub_.emplace(kt_midi::MidiHub::open(backend_.get(), options_));
    }
    void stop() override {
        hub_.reset(); // its output thread sends what it holds and ends
        backend_.reset();
    }

    host_event::MidiPorts midi_ports() override {
        const kt_midi::MidiPortStatus st = hub_->port_status();
        host_event::MidiPorts ports;
        ports.ring_open = st.plugin ? 1 : 0;
        ports.status = st.note ? 1 : 0;
        ports.note = st.note;
        if (st.virtual_port) {
            ports.virtual_port = st.port;
        } else {
            ports.output = st.port;
        }
        return ports;
    }
    bool send_guest_midi(std::uint32_t guest, std::uint64_t t_us,
                         std::span<const std::uint8_t> bytes, std::uint64_t now_us) override {
        return hub_->send_guest_midi(guest, t_us, bytes, now_us);
    }
    void repair_stuck_notes(std::uint32_t guest, const std::array<kt_proto::u128, 16>& held,
                            std::uint64_t t_us, std::uint16_t sustain) override {
        kt_midi::HeldProbe probe;
        probe.t_us = t_us;
        probe.sustain = sustain;
        for (std::size_t c = 0; c < held.size() && c < probe.notes.size(); ++c) {
            for (std::size_t n = 0; n < 128; ++n) {
                probe.notes[c][n] = ((held[c] >> n) & 1) != 0;
            }
        }
        hub_->repair_stuck_notes(guest, probe);
    }
    void observe_clock(std::uint32_t guest, std::uint64_t guest_us,
                       std::uint64_t host_us) override {
        hub_->guest_state(guest).clock.observe(guest_us, host_us);
    }
    void release_midi(std::uint32_t guest) override { hub_->remove_guest(guest); }
    void forget_midi(std::uint32_t guest) override { hub_->forget_guest(guest); }
    // The worker hands over the guest's wish (1 stable, 0 tight); a guest reaches only the hub's
    // modes 2 and 0, mode 1 being the default of one that never chose.
    void set_midi_timing(std::uint32_t guest, std::uint8_t stable) override {
        hub_->set_timing_mode(guest, stable != 0 ? 2 : 0);
    }
    std::optional<MidiTimingFigures> midi_timing(std::uint32_t guest) override {
        const auto stats = hub_->timing_stats(guest);
        if (!stats) {
            return std::nullopt;
        }
        return MidiTimingFigures{stats->events,          stats->late_events, stats->delay_ms,
                                 stats->lateness_p99_ms, stats->timing_mode, 0.0f};
    }

private:
    kt_midi::MidiHubOptions options_;
    BackendOpener open_backend_;
    // Declared before the hub, which sends through it until it goes.
    std::unique_ptr<kt_midi::MidiBackend> backend_;
    std::optional<kt_midi::MidiHub> hub_;
};

} // namespace

void report_midi_timing(HostState& s, const GuestPeer& g, MidiTimingFigures& figures) {
    float frame_ms = 0;
    if (s.audio.capture) {
        frame_ms = s.audio.capture->status().frame_ms;
    }
    figures.host_audio_ms = frame_ms + 10.0f;
    if (!g.rt_lane.sending) {
        return;
    }
    // The hub's modes 0 and 2 are the two a guest can choose; mode 1 is the default it never
    // chose.
    std::optional<kt_proto::MidiTimingMode> mode;
    if (figures.mode == 0) {
        mode = kt_proto::MidiTimingMode::Tight;
    } else if (figures.mode == 2) {
        mode = kt_proto::MidiTimingMode::Stable;
    }
    g.transport->send(kt_transport::Lane::Ctrl,
                      kt_proto::encode_control_message(kt_proto::cm::MidiTimingReport{
                          mode, figures.delay_ms, figures.events, figures.late, figures.late_p99_ms,
                          figures.host_audio_ms}));
}

std::unique_ptr<MidiService> system_midi_service(const HostConfig& config, std::string ring_name) {
    return midi_hub_service(
        config,
        [] {
            // The sequencer is opened on the worker as the session starts: a machine whose
            // sequencer comes later is served by the next session.
            if (!kt_midi::alsa_seq_present()) {
                KT_LOG_WARN(kLogTarget, "no ALSA sequencer: guests' MIDI has no virtual port "
                                        "there, only JACK's when it runs and the DAW plug-ins' "
                                        "section");
            }
            return kt_midi::open_system_midi();
        },
        std::move(ring_name));
}

std::unique_ptr<MidiService> midi_hub_service(const HostConfig& config, BackendOpener open_backend,
                                              std::string ring_name) {
    kt_midi::MidiHubOptions options;
    options.port_choice = config.midi_port;
    if (config.midi_delay_us != 0) {
        options.default_delay_us = config.midi_delay_us;
    }
    options.ring_name = std::move(ring_name);
    return std::make_unique<HubMidi>(std::move(options), std::move(open_backend));
}

} // namespace kt_session::host
