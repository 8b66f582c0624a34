// The host's side of each guest's real-time lane: the send step of every tick and after every
// received packet, and what the worker does with the messages of a packet (MIDI and held-note
// pictures to the MIDI hub, the clock sample to the guest's MIDI clock). Input messages of the
// same packets went to the input thread straight from the peer thread.

#include "kt_core/log.hpp"
#include "state.hpp"

#include <array>

namespace kt_session::host {

namespace rm = kt_proto::rt_message;

namespace {

constexpr std::string_view kRtNames[] = {"ClockPing", "ClockPong", "Midi",        "Button", "Key",
                                         "Wheel",     "Pointer",   "ReleaseAll",  "Held",   "Probe",
                                         "MidiState", "Pointers",  "RelativeMode"};
static_assert(std::size(kRtNames) == std::variant_size_v<kt_proto::RtMessage>);

void send_step(HostState& s, GuestPeer& g, std::uint64_t now_us) {
    if (!g.rt_lane.sending) {
        return;
    }
    for (auto& packet : kt_proto::rt_send_tick(g.rt_lane, now_us)) {
        g.transport->send(kt_transport::Lane::Rt, std::move(packet));
    }
    (void)s;
}

} // namespace

void flush_rt_lanes(HostState& s, std::optional<std::uint32_t> only) {
    const std::uint64_t now_us = s.now_us();
    if (only) {
        if (GuestPeer* g = s.guest(*only)) {
            send_step(s, *g, now_us);
        }
        return;
    }
    for (auto& [id, g] : s.guests) {
        send_step(s, g, now_us);
    }
}

void receive_rt(HostState& s, std::uint32_t id, std::span<const std::uint8_t> packet) {
    const std::uint64_t now_us = s.now_us();
    GuestPeer* g = s.guest(id);
    if (g == nullptr) {
        return;
    }
    const bool midi_right = g->rights.midi;
    auto delivered = kt_proto::rt_receive(g->rt_lane, packet, now_us);
    const auto sample = std::exchange(g->rt_lane.last_packet_times, std::nullopt);
    auto& hub = *s.services.midi;
    bool carried_midi = false;
    bool accepted_midi = false;
    for (auto& d : delivered) {
        if (auto* midi = std::get_if<rm::Midi>(&d.message); midi && midi_right) {
            carried_midi = true;
            accepted_midi |= hub.send_guest_midi(id, midi->t_us, midi->bytes, now_us);
            continue;
        }
        if (auto* held = std::get_if<rm::MidiState>(&d.message); held && midi_right) {
            std::array<kt_proto::u128, 16> picture{};
            for (const auto& entry : held->notes) {
                if (entry.channel <= 15) {
                    picture[entry.channel] |= entry.notes;
                }
            }
            hub.repair_stuck_notes(id, picture, held->t_us, held->sustain);
            continue;
        }
        KT_LOG_TRACE(kLogTarget, "guest {}: rt event {}", id, kRtNames[d.message.index()]);
    }
    // A packet with MIDI carries the guest's send time of its notes already; only the others
    // refine the clock mapping.
    if (midi_right && !carried_midi && sample) {
        hub.observe_clock(id, sample->first, sample->second);
    }
    if (accepted_midi) {
        const Instant now = s.now();
        if (now - g->midi_activity_at > std::chrono::milliseconds(300)) {
            g->midi_activity_at = now;
            s.emit(host_event::GuestMidiActivity{id});
        }
    }
    flush_rt_lanes(s, id);
}

} // namespace kt_session::host
