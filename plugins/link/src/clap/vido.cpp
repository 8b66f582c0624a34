// The Vido plug-in as a CLAP audio effect.

#include "clap/plugins.hpp"
#include "link_writer.hpp"

#include <cstring>
#include <new>

namespace kt_link::clap {

namespace {

// As in the MIDI plug-in, the host holds a pointer to `plugin` and self finds the instance through
// plugin_data.
struct VidoInstance {
    Plugin plugin;
    const Host* host; // kept, not used
    VidoState state;
};

VidoInstance& self(const Plugin* plugin) noexcept {
    return *static_cast<VidoInstance*>(plugin->plugin_data);
}

bool init(const Plugin*) noexcept {
    return true;
}

// link_close gives up the ring's ownership before the memory goes; after an earlier deactivate it
// finds no writer and does nothing.
void destroy(const Plugin* plugin) noexcept {
    VidoInstance* instance = &self(plugin);
    link_close(instance->state);
    delete instance;
}

// Keeps the exact rate for position conversion, while link_activate rounds its own copy for the
// ring. It succeeds even if the ring could not be opened: audio then passes through without being
// streamed.
bool activate(const Plugin* plugin, double sample_rate, uint32_t, uint32_t) noexcept {
    VidoInstance& instance = self(plugin);
    instance.state.host_rate = sample_rate;
    link_activate(instance.state, sample_rate);
    return true;
}

void deactivate(const Plugin* plugin) noexcept {
    link_close(self(plugin).state);
}
bool start_processing(const Plugin*) noexcept {
    return true;
}
void nothing(const Plugin*) noexcept {}

void copy_channel(float* dest, const float* source, uint32_t frames) noexcept {
    // A null source leaves `dest` as it is; equal pointers mean that the host processes in place.
    // `dest` itself must be valid, which usable has established for the caller.
    if (source != nullptr && source != dest) {
        std::memmove(dest, source, size_t{frames} * sizeof(float));
    }
}

ProcessStatus process(const Plugin* plugin, const Process* process) noexcept {
    VidoInstance& instance = self(plugin);
    auto& writer = instance.state.writer;
    if (process == nullptr) {
        return kProcessContinue;
    }
    // Without a transport from the host, the values published earlier stay in the ring.
    if (const EventTransport* t = process->transport) {
        // 0.0 is published when the host gives no tempo, so readers never take a stale field for a
        // real one.
        const double tempo = (t->flags & kTransportHasTempo) != 0 ? t->tempo : 0.0;
        const bool playing = (t->flags & kTransportIsPlaying) != 0;
        const int64_t position =
            clap_position_samples(t->song_pos_seconds, instance.state.host_rate);
        if (writer) {
            writer->set_transport(playing, position, tempo);
        }
    }
    const uint32_t n = process->frames_count;
    // With no audio to send, the heartbeat still has to be refreshed, or another writer could
    // regard this one as dead and take the ring.
    if (n == 0 || !usable(process->audio_outputs, process->audio_outputs_count)) {
        if (writer) {
            writer->heartbeat();
        }
        return kProcessContinue;
    }
    const AudioBuffer& out = process->audio_outputs[0];
    float* left = out.data32[0];
    // A mono output stands for both sides, so the ring still gets stereo frames.
    float* right = out.channel_count >= 2 ? out.data32[1] : out.data32[0];
    if (usable(process->audio_inputs, process->audio_inputs_count)) {
        const AudioBuffer& in = process->audio_inputs[0];
        copy_channel(left, in.data32[0], n);
        copy_channel(right, in.channel_count >= 2 ? in.data32[1] : in.data32[0], n);
    }
    if (writer) {
        // The result is ignored on purpose of the signal path: when another live writer owns the
        // ring, the host's audio is already in place and nothing more is needed.
        writer->write(left, n, right, n);
    }
    return kProcessContinue;
}

// Offers audio ports only, so a host finds no note ports on this plug-in.
const void* get_extension(const Plugin*, const char* id) noexcept {
    if (id != nullptr && std::strcmp(id, kExtAudioPorts) == 0) {
        return &kAudioPorts;
    }
    return nullptr;
}

} // namespace

const Plugin* create_vido(const Host* host) noexcept {
    auto* instance = new (std::nothrow) VidoInstance{};
    if (instance == nullptr) {
        return nullptr;
    }
    instance->host = host;
    // Positional like the MIDI plug-in's table; the three `nothing` entries stand for
    // stop_processing, reset and on_main_thread.
    instance->plugin =
        Plugin{&kVidoDescriptor, instance, init,    destroy, activate,      deactivate,
               start_processing, nothing,  nothing, process, get_extension, nothing};
    return &instance->plugin;
}

} // namespace kt_link::clap
