// The MIDI plug-in as a CLAP note effect.

#include "clap/plugins.hpp"
#include "midi_reader.hpp"

#include <cstring>
#include <new>

namespace kt_link::clap {

namespace {

// The host sees only `plugin`; its plugin_data points back to the whole instance, so the instance
// must not move while the host holds it.
struct MidiInstance {
    Plugin plugin;
    const Host* host; // kept, not used
    MidiState state;
};

MidiInstance& self(const Plugin* plugin) noexcept {
    return *static_cast<MidiInstance*>(plugin->plugin_data);
}

bool init(const Plugin*) noexcept {
    return true;
}

// The state is closed before its memory goes. deactivate may already have closed it, so midi_close
// has to bear a second call.
void destroy(const Plugin* plugin) noexcept {
    MidiInstance* instance = &self(plugin);
    midi_close(instance->state);
    delete instance;
}

bool activate(const Plugin* plugin, double sample_rate, uint32_t, uint32_t) noexcept {
    MidiInstance& instance = self(plugin);
    // Set before midi_activate, so that the activation already finds the new rate.
    instance.state.block_rate = sample_rate;
    midi_activate(instance.state);
    return true;
}

void deactivate(const Plugin* plugin) noexcept {
    midi_close(self(plugin).state);
}
bool start_processing(const Plugin*) noexcept {
    return true;
}
// Fills the slots for stop_processing, reset and on_main_thread, which have no work to do here.
void nothing(const Plugin*) noexcept {}

// Parameter and transport events belong to this plug-in's host, not to the instrument after it.
bool passes(const EventHeader& event) noexcept {
    // The type range is excluded with both ends. Events from other spaces are dropped too, since
    // their type numbers have meanings of their own.
    return event.space_id == kCoreEventSpaceId &&
           (event.type < kEventParamValue || event.type > kEventTransport);
}

void pass_audio(const Process& process, uint32_t n) noexcept {
    if (!usable(process.audio_inputs, process.audio_inputs_count) ||
        !usable(process.audio_outputs, process.audio_outputs_count)) {
        return;
    }
    const AudioBuffer& in = process.audio_inputs[0];
    const AudioBuffer& out = process.audio_outputs[0];
    for (uint32_t c = 0; c < out.channel_count; ++c) {
        // Surplus output channels repeat the last input channel: with mono in and stereo out, c =
        // 1 reads channel 0. The subtraction cannot wrap, because usable has ruled out zero
        // channels.
        const float* source = in.data32[c < in.channel_count ? c : in.channel_count - 1];
        float* dest = out.data32[c];
        // usable checks only the first two channels, so later ones are tested here. Equal pointers
        // mean in-place processing, with nothing to copy.
        if (source != nullptr && dest != nullptr && source != dest) {
            std::memmove(dest, source, size_t{n} * sizeof(float));
        }
    }
}

void push_own(const OutputEvents& out, const OwnEvent& own) noexcept {
    EventMidi event{};
    event.header =
        EventHeader{sizeof(EventMidi), own.offset, kCoreEventSpaceId, kEventMidi, kEventIsLive};
    event.port_index = 0;
    event.data[0] = own.status;
    event.data[1] = own.data1;
    event.data[2] = own.data2;
    // The event lives on this stack frame; CLAP has the host copy it during try_push. A refused
    // event is dropped.
    out.try_push(&out, &event.header);
}

ProcessStatus process(const Plugin* plugin, const Process* process) noexcept {
    MidiInstance& instance = self(plugin);
    if (process == nullptr) {
        return kProcessContinue;
    }
    const uint32_t n = process->frames_count;
    pass_audio(*process, n);

    BlockEvents own;
    // Runs before the output check, so events are taken from the source even in a block that
    // cannot play them and do not pile up for a later one.
    collect_block(instance.state, n, own);
    const OutputEvents* out = process->out_events;
    if (out == nullptr || out->try_push == nullptr) {
        return kProcessContinue; // the polled events are consumed and not played
    }
    size_t next = 0;
    const InputEvents* in = process->in_events;
    const uint32_t incoming =
        in != nullptr && in->size != nullptr && in->get != nullptr ? in->size(in) : 0;
    // Merges two lists that must each be sorted by time, because CLAP wants the output in order.
    // With own events at 0 and 64 and a host event at 64, both own events go out first: equal
    // times favour the own event.
    for (uint32_t i = 0; i < incoming; ++i) {
        const EventHeader* event = in->get(in, i);
        if (event == nullptr) {
            continue;
        }
        while (next < own.count && own.events[next].offset <= event->time) {
            push_own(*out, own.events[next++]);
        }
        if (passes(*event)) {
            out->try_push(out, event);
        }
    }
    // Own events later than the last host event, or all of them when the host sent none.
    while (next < own.count) {
        push_own(*out, own.events[next++]);
    }
    // Asks the host to keep calling even when its own input is quiet, as own events arrive
    // independently of it.
    return kProcessContinue;
}

const void* get_extension(const Plugin*, const char* id) noexcept {
    if (id == nullptr) {
        return nullptr;
    }
    if (std::strcmp(id, kExtAudioPorts) == 0) {
        return &kAudioPorts;
    }
    if (std::strcmp(id, kExtNotePorts) == 0) {
        return &kNotePorts;
    }
    return nullptr;
}

} // namespace

const Plugin* create_midi(const Host* host) noexcept {
    auto* instance = new (std::nothrow) MidiInstance{};
    if (instance == nullptr) {
        return nullptr;
    }
    instance->host = host;
    // The initializers are positional and several slots share a signature, so a swapped pair would
    // still compile.
    instance->plugin =
        Plugin{&kMidiDescriptor, instance, init,    destroy, activate,      deactivate,
               start_processing, nothing,  nothing, process, get_extension, nothing};
    return &instance->plugin;
}

} // namespace kt_link::clap
