#include "midi.hpp"

#include "input.hpp"
#include "kt_core/log.hpp"
#include "kt_midi/system.hpp"
#include "kt_session/shared/rt_lane.hpp"
#include "state.hpp"

namespace kt_session::guest {

namespace {

constexpr const char* kTarget = "kt_session::guest";

void clear_channel(kt_midi::HeldNotes& held, std::size_t channel) {
    for (std::size_t key = 0; key < kt_midi::kNotes; ++key) {
        held.note(channel, key) = 0;
    }
}

} // namespace

void track_held(kt_midi::HeldNotes& held, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 3) {
        return;
    }
    const std::uint8_t kind = bytes[0] & 0xF0;
    const std::size_t channel = bytes[0] & 0x0F;
    const std::size_t key = bytes[1] & 0x7F;
    if (kind == 0x80 || (kind == 0x90 && bytes[2] == 0)) {
        held.note(channel, key) = 0;
    } else if (kind == 0x90) {
        held.note(channel, key) = 1;
    } else if (kind == 0xB0) {
        if (bytes[1] == 64) {
            held.sustain[channel] = bytes[2] >= 64 ? 1 : 0;
        } else if (bytes[1] == 120 || bytes[1] == 123) {
            clear_channel(held, channel);
        }
    }
}

kt_proto::rt_message::MidiState midi_state(const kt_midi::HeldNotes& held, std::uint64_t t_us) {
    kt_proto::rt_message::MidiState state{t_us, {}, 0};
    for (std::size_t channel = 0; channel < kt_midi::kChannels; ++channel) {
        kt_proto::u128 notes = 0;
        for (std::size_t key = 0; key < kt_midi::kNotes; ++key) {
            if (held.note(channel, key) != 0) {
                notes |= kt_proto::u128{1} << key;
            }
        }
        if (notes != 0) {
            state.notes.push_back({static_cast<std::uint8_t>(channel), notes});
        }
        if (held.sustain[channel] != 0) {
            state.sustain |= static_cast<std::uint16_t>(1U << channel);
        }
    }
    return state;
}

std::vector<std::uint8_t> encode_midi_lane_message(std::uint64_t t_us,
                                                   const std::vector<std::uint8_t>& bytes) {
    kt_proto::Bytes out;
    kt_proto::encode(t_us, out);
    kt_proto::encode(bytes, out);
    return out;
}

void on_midi_input(GuestState& s, MidiInput input, std::uint64_t now_us) {
    if (!s.link.connected || !s.host.can_send_midi) {
        return;
    }
    s.files.last_live_input = kt_core::Clock::now();
    GuestMidi& m = s.midi;
    if (s.rt_lane && lane_live(*s.rt_lane)) {
        track_held(m.held, input.bytes);
        if (m.held.any_held() || m.probe_planned) {
            m.countdown = GuestMidi::kEmptyProbes;
            if (!m.probe_planned) {
                m.probe_planned = true;
                m.probe_at_us = now_us + GuestMidi::kProbeIntervalUs;
            }
        }
        s.rt_lane->sender.push(kt_proto::rt_message::Midi{input.t_us, std::move(input.bytes)});
        send_rt_tick(s, now_us);
        return;
    }
    s.out.sends.push_back(
        {kt_transport::Lane::Midi, encode_midi_lane_message(input.t_us, input.bytes)});
}

void midi_probe_tick(GuestState& s, std::uint64_t now_us) {
    GuestMidi& m = s.midi;
    if (!s.rt_lane || !s.rt_lane->sending || !m.probe_planned || now_us < m.probe_at_us) {
        return;
    }
    if (lane_live(*s.rt_lane)) {
        s.rt_lane->sender.push(midi_state(m.held, now_us));
    }
    if (m.held.any_held()) {
        m.countdown = GuestMidi::kEmptyProbes;
    } else {
        m.probe_planned = m.countdown >= 2;
        m.countdown = m.countdown > 0 ? m.countdown - 1 : 0;
    }
    m.probe_at_us = now_us + GuestMidi::kProbeIntervalUs;
    send_rt_tick(s, now_us);
}

bool midi_probe_planned(const GuestState& s) {
    return s.midi.probe_planned;
}

void change_midi_input(GuestState& s, const std::string& setting, std::uint64_t now_us) {
    GuestMidi& m = s.midi;
    m.input.reset();
    s.files.last_live_input.reset();
    // What the old keyboard held would otherwise sound on the host until the player pressed the
    // same keys again: the next probes say that nothing is held any more.
    if (m.held.any_held()) {
        m.countdown = GuestMidi::kEmptyProbes;
        if (!m.probe_planned) {
            m.probe_planned = true;
            m.probe_at_us = now_us;
        }
    }
    m.held = {};
    s.out.event(ge::MidiInputState{open_guest_midi_input(m, setting, m.sink)});
}

std::optional<std::string> open_guest_midi_input(GuestMidi& midi, const std::string& setting,
                                                 kt_midi::MidiSink sink) {
    midi.input.reset();
    if (setting == "off") {
        return std::nullopt;
    }
    if (!midi.system) {
        midi.system = kt_midi::open_system_midi();
    }
    if (!midi.system) {
        return std::nullopt;
    }
    const auto ports = midi.system->list_inputs();
    const kt_midi::MidiPort* port = kt_midi::choose_keyboard_port(ports, setting);
    if (port == nullptr) {
        return std::nullopt;
    }
    auto opened = midi.system->open_input(*port, std::move(sink));
    if (!opened) {
        KT_LOG_WARN(kTarget, "MIDI input {}: {}", port->name, opened.error());
        return std::nullopt;
    }
    midi.input = std::move(*opened);
    return port->name;
}

} // namespace kt_session::guest
