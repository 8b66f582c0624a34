// The MIDI plug-in as a VST3 instrument whose output is the guests' MIDI.

#include "midi_reader.hpp"
#include "vst3/processor.hpp"

#include <new>

namespace kt_link::vst3 {

namespace {

// Channel messages map onto the interface's events; everything else has no form there.
bool to_event(const OwnEvent& own, Event& event) noexcept {
    // Below 0x80 is a data byte rather than a status, and from 0xF0 up are system messages, which
    // carry no channel. Returning before event is touched leaves the caller's copy unchanged.
    if (own.status < 0x80 || own.status > 0xEF) {
        return false;
    }
    event = Event{};
    event.bus_index = 0;
    event.sample_offset = static_cast<int32_t>(own.offset);
    event.ppq_position = 0.0;
    event.flags = kIsLive;
    const auto channel = static_cast<int16_t>(own.status & 0x0F);
    const uint8_t d1 = own.data1;
    const uint8_t d2 = own.data2;
    switch (own.status & 0xF0) {
    case 0x90:
        // A note-on with velocity 0 is a note-off by MIDI convention, so it falls through to the
        // next case.
        if (d2 > 0) {
            event.type = kNoteOnEvent;
            // Velocity is scaled from 1..127 to at most 1.0, so 127 gives 1.0 and 64 about 0.504.
            // The closing -1 means the note has no id, so a note-off is matched by channel and
            // pitch.
            event.note_on = NoteOnEvent{channel, d1, 0.0f, d2 / 127.0f, 0, -1};
            return true;
        }
        [[fallthrough]];
    case 0x80:
        event.type = kNoteOffEvent;
        // Only a true 0x8n status carries a release velocity. For 0x93 with data 60, 0 this gives
        // channel 3, pitch 60, velocity 0.0.
        event.note_off =
            NoteOffEvent{channel, d1, (own.status & 0xF0) == 0x80 ? d2 / 127.0f : 0.0f, -1, 0.0f};
        return true;
    case 0xA0:
        event.type = kPolyPressureEvent;
        event.poly_pressure = PolyPressureEvent{channel, d1, d2 / 127.0f, -1};
        return true;
    case 0xB0:
        event.type = kLegacyMIDICCOutEvent;
        event.midi_cc_out =
            LegacyMIDICCOutEvent{d1, static_cast<int8_t>(channel), static_cast<int8_t>(d2), 0};
        return true;
    case 0xC0:
        event.type = kLegacyMIDICCOutEvent;
        // Program change and channel pressure have one data byte and no controller number, so a
        // special number past the 0..127 controllers tells the host which message it is.
        event.midi_cc_out = LegacyMIDICCOutEvent{kCtrlProgramChange, static_cast<int8_t>(channel),
                                                 static_cast<int8_t>(d1), 0};
        return true;
    case 0xD0:
        event.type = kLegacyMIDICCOutEvent;
        event.midi_cc_out = LegacyMIDICCOutEvent{kAfterTouch, static_cast<int8_t>(channel),
                                                 static_cast<int8_t>(d1), 0};
        return true;
    default: // 0xE0, pitch bend: least significant 7 bits first
        event.type = kLegacyMIDICCOutEvent;
        // The two 7-bit halves stay apart. The centre position, bytes 0x00 and 0x40, becomes
        // values 0 and 64, which is 0 + 64 * 128 = 8192.
        event.midi_cc_out = LegacyMIDICCOutEvent{kPitchBend, static_cast<int8_t>(channel),
                                                 static_cast<int8_t>(d1), static_cast<int8_t>(d2)};
        return true;
    }
}

// Messages that to_event refuses are dropped here without a trace in the output.
void emit_own(IEventList& out, const OwnEvent& own) noexcept {
    Event event{};
    if (to_event(own, event)) {
        out.addEvent(event);
    }
}

// setupProcessing records the rate, setActive opens or closes the reader, and process merges the
// section's events with the track's own while its audio output stays silent.
class MidiProcessor final : public ProcessorBase {
public:
    tresult terminate() noexcept override {
        midi_close(state_);
        return kResultOk;
    }

    int32_t getBusCount(int32_t type, int32_t direction) noexcept override {
        if (type == kEvent && valid_direction(direction)) {
            return 1;
        }
        return type == kAudio && direction == kOutput ? 1 : 0;
    }

    tresult getBusInfo(int32_t type, int32_t direction, int32_t index,
                       BusInfo& bus) noexcept override {
        if (index != 0) {
            return kInvalidArgument;
        }
        if (type == kEvent && valid_direction(direction)) {
            fill_bus(bus, kEvent, direction, 16, direction == kInput ? "MIDI In" : "Guest MIDI");
            return kResultOk;
        }
        if (type == kAudio && direction == kOutput) {
            fill_bus(bus, kAudio, kOutput, 2, "Out");
            return kResultOk;
        }
        return kInvalidArgument;
    }

    tresult setActive(TBool state) noexcept override {
        if (state != 0) {
            // Copied before the reader opens, so offsets within an active period use one rate. A
            // later setupProcessing takes effect at the next activation.
            state_.block_rate = state_.setup_rate;
            midi_activate(state_);
        } else {
            // Also discards an event the reader was holding. The next activation starts at the
            // then current write count, so what was published in between is not played.
            midi_close(state_);
        }
        return kResultOk;
    }

    tresult setBusArrangements(SpeakerArrangement*, int32_t num_ins, SpeakerArrangement* outputs,
                               int32_t num_outs) noexcept override {
        // Anything but no audio input and one stereo output is refused; the host can then read the
        // arrangement in use from getBusArrangement.
        const bool stereo_out =
            num_ins == 0 && num_outs == 1 && outputs != nullptr && outputs[0] == kStereo;
        return stereo_out ? kResultOk : kResultFalse;
    }

    tresult getBusArrangement(int32_t direction, int32_t index,
                              SpeakerArrangement& arrangement) noexcept override {
        if (direction != kOutput || index != 0) {
            return kInvalidArgument;
        }
        arrangement = kStereo;
        return kResultOk;
    }

    tresult setupProcessing(ProcessSetup& setup) noexcept override {
        state_.setup_rate = setup.sample_rate;
        return kResultOk;
    }

    tresult process(ProcessData& data) noexcept override {
        // A negative count becomes 0, as the cast to unsigned below would turn it into a huge
        // block. With 0 frames, events already overdue are still collected, at offset 0.
        const int32_t n = data.num_samples > 0 ? data.num_samples : 0;
        silence(data, n);

        BlockEvents own;
        // Runs before the output list is checked, so the reader keeps up with the section even
        // when the host takes no events.
        collect_block(state_, static_cast<uint32_t>(n), own);
        IEventList* out = data.output_events;
        if (out == nullptr) {
            return kResultOk; // the polled events are consumed and not played
        }
        // Merges two lists that are each expected in offset order; own is sorted by collect_block.
        // With own events at 10 and 64 and track events at 10 and 50, the output is own 10, track
        // 10, track 50, own 64.
        size_t next = 0;
        IEventList* in = data.input_events;
        const int32_t incoming = in != nullptr ? in->getEventCount() : 0;
        for (int32_t i = 0; i < incoming; ++i) {
            Event event{};
            if (in->getEvent(i, event) != kResultOk) {
                continue;
            }
            // Own events go first at equal offsets. The comparison is made in 64 bits because the
            // offsets differ in signedness: in 32 bits a track offset of -1 would compare as
            // 4294967295 and let all own events through.
            while (next < own.count &&
                   static_cast<int64_t>(own.events[next].offset) <= event.sample_offset) {
                emit_own(*out, own.events[next++]);
            }
            out->addEvent(event);
        }
        // Own events later than the last track event, or all of them when the track sent none.
        while (next < own.count) {
            emit_own(*out, own.events[next++]);
        }
        return kResultOk;
    }

private:
    static void silence(ProcessData& data, int32_t n) noexcept {
        if (data.num_outputs <= 0 || data.outputs == nullptr) {
            return;
        }
        AudioBusBuffers& out = data.outputs[0];
        if (data.symbolic_sample_size == kSample32 && out.channel_buffers32 != nullptr) {
            for (int32_t c = 0; c < out.num_channels; ++c) {
                if (float* channel = out.channel_buffers32[c]) {
                    for (int32_t i = 0; i < n; ++i) {
                        channel[i] = 0.0f;
                    }
                }
            }
        }
        // One bit per channel; setting all of them covers whatever channel count the host gave.
        out.silence_flags = ~uint64_t{0};
    }

    // Called when the last reference goes. Closing again after terminate or setActive(false) does
    // nothing, since the reader is already reset.
    void close() noexcept override { midi_close(state_); }

    MidiState state_;
};

} // namespace

FUnknown* create_midi_processor() noexcept {
    // The object reaches FUnknown through both of its interfaces, so the cast names one path; a
    // direct conversion would be ambiguous.
    return static_cast<IComponent*>(new (std::nothrow) MidiProcessor());
}

} // namespace kt_link::vst3
