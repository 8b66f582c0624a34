/*
 * Describes the memory that a CLAP host and plug-in share: plain structs whose function pointers
 * each side fills in for the other to call. Control starts at PluginEntry, whose get_factory
 * yields a PluginFactory, which in turn creates a Plugin bound to a Host. Each audio block then
 * reaches the plug-in as one Process, with its buffers, transport and event lists. Field order,
 * types and numeric values are the contract, so none may be changed freely; the assertions at the
 * end check the sizes of several structs.
 */
#pragma once
// Our declarations of the parts of the CLAP binary interface (version 1.2) that the plug-ins and
// our test host use: struct layouts, callback order and constants of the published interface.

#include <cstdint>

namespace kt_link::clap {

// Host, PluginDescriptor and PluginEntry each begin with one, so it can be read before the rest of
// the struct is relied on.
struct Version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
};
constexpr Version kClapVersion{1, 2, 10};

constexpr uint32_t kNameSize = 256;

// Filled in by the host and given to create_plugin. The plug-in passes the same pointer back with
// each callback, and host_data lets the host find its own object from it.
struct Host {
    Version clap_version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    const void* (*get_extension)(const Host* host, const char* extension_id);
    void (*request_restart)(const Host* host);
    void (*request_process)(const Host* host);
    void (*request_callback)(const Host* host);
};

struct PluginDescriptor {
    Version clap_version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version;
    const char* description;
    const char* const* features; // null-terminated
};

// --- events --------------------------------------------------------------------------------------

constexpr uint16_t kCoreEventSpaceId = 0;
constexpr uint32_t kEventIsLive = 1u << 0;

// The 16-bit underlying type matches EventHeader::type. These values have this meaning only when
// space_id is kCoreEventSpaceId.
enum EventType : uint16_t {
    kEventNoteOn = 0,
    kEventNoteOff = 1,
    kEventNoteChoke = 2,
    kEventNoteEnd = 3,
    kEventNoteExpression = 4,
    kEventParamValue = 5,
    kEventParamMod = 6,
    kEventParamGestureBegin = 7,
    kEventParamGestureEnd = 8,
    kEventTransport = 9,
    kEventMidi = 10,
    kEventMidiSysex = 11,
    kEventMidi2 = 12,
};

// The first member of each event struct. A reader checks space_id and type before casting to the
// full event. size counts the whole event including this header, and time is a sample offset
// within the block.
struct EventHeader {
    uint32_t size;
    uint32_t time;
    uint16_t space_id;
    uint16_t type;
    uint32_t flags;
};

struct EventMidi {
    EventHeader header;
    uint16_t port_index;
    uint8_t data[3];
};

// Serves note on, off, choke and end alike, told apart by the header's type. A value of -1 in
// note_id, port_index, channel or key acts as a wildcard.
struct EventNote {
    EventHeader header;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double velocity;
};

struct EventParamValue {
    EventHeader header;
    uint32_t param_id;
    void* cookie;
    int32_t note_id;
    int16_t port_index;
    int16_t channel;
    int16_t key;
    double value;
};

// Fixed-point positions: seconds and beats times 2^31.
constexpr double kSectimeFactor = 2147483648.0;

enum TransportFlags : uint32_t {
    kTransportHasTempo = 1u << 0,
    kTransportHasBeatsTimeline = 1u << 1,
    kTransportHasSecondsTimeline = 1u << 2,
    kTransportHasTimeSignature = 1u << 3,
    kTransportIsPlaying = 1u << 4,
    kTransportIsRecording = 1u << 5,
    kTransportIsLoopActive = 1u << 6,
    kTransportIsWithinPreRoll = 1u << 7,
};

// A group of fields counts only when its flag is set, such as tempo with kTransportHasTempo.
// Positions are fixed point: 1.5 beats is stored as 3221225472, which already needs more than 32
// signed bits.
struct EventTransport {
    EventHeader header;
    uint32_t flags;
    int64_t song_pos_beats;
    int64_t song_pos_seconds;
    double tempo;
    double tempo_inc;
    int64_t loop_start_beats;
    int64_t loop_end_beats;
    int64_t loop_start_seconds;
    int64_t loop_end_seconds;
    int64_t bar_start;
    int32_t bar_number;
    uint16_t tsig_num;
    uint16_t tsig_denom;
};

// A list the plug-in reads by index, from 0 up to size() - 1. Events are ordered by time, and ctx
// belongs to whoever made the list.
struct InputEvents {
    void* ctx;
    uint32_t (*size)(const InputEvents* list);
    const EventHeader* (*get)(const InputEvents* list, uint32_t index);
};

struct OutputEvents {
    void* ctx;
    // Returns false when the event could not be queued.
    bool (*try_push)(const OutputEvents* list, const EventHeader* event);
};

// --- processing ----------------------------------------------------------------------------------

struct AudioBuffer {
    // Samples are addressed by channel, then by frame. data32 and data64 are alternatives for the
    // two sample widths.
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    uint64_t constant_mask;
};

// transport may be null when the host runs without a timeline, so it has to be checked before use.
struct Process {
    int64_t steady_time;
    uint32_t frames_count;
    const EventTransport* transport;
    const AudioBuffer* audio_inputs;
    AudioBuffer* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const InputEvents* in_events;
    const OutputEvents* out_events;
};

using ProcessStatus = int32_t;
// Zero means failure here, unlike the usual C return code.
constexpr ProcessStatus kProcessError = 0;
constexpr ProcessStatus kProcessContinue = 1;

// The calls nest: init, activate, start_processing, any number of process calls, stop_processing,
// deactivate, destroy. Callbacks reach the plug-in's own state through plugin_data.
struct Plugin {
    const PluginDescriptor* desc;
    void* plugin_data;
    bool (*init)(const Plugin* plugin);
    void (*destroy)(const Plugin* plugin);
    bool (*activate)(const Plugin* plugin, double sample_rate, uint32_t min_frames_count,
                     uint32_t max_frames_count);
    void (*deactivate)(const Plugin* plugin);
    bool (*start_processing)(const Plugin* plugin);
    void (*stop_processing)(const Plugin* plugin);
    void (*reset)(const Plugin* plugin);
    ProcessStatus (*process)(const Plugin* plugin, const Process* process);
    const void* (*get_extension)(const Plugin* plugin, const char* id);
    void (*on_main_thread)(const Plugin* plugin);
};

// Indexes run below get_plugin_count, and create_plugin takes the id found in a descriptor.
struct PluginFactory {
    uint32_t (*get_plugin_count)(const PluginFactory* factory);
    const PluginDescriptor* (*get_plugin_descriptor)(const PluginFactory* factory, uint32_t index);
    const Plugin* (*create_plugin)(const PluginFactory* factory, const Host* host,
                                   const char* plugin_id);
};
constexpr const char* kPluginFactoryId = "clap.plugin-factory";

// The host calls init before get_factory, and deinit last.
struct PluginEntry {
    Version clap_version;
    bool (*init)(const char* plugin_path);
    void (*deinit)();
    const void* (*get_factory)(const char* factory_id);
};

// --- extensions ----------------------------------------------------------------------------------

constexpr const char* kExtAudioPorts = "clap.audio-ports";
constexpr const char* kExtNotePorts = "clap.note-ports";
constexpr const char* kPortStereo = "stereo";
constexpr uint32_t kAudioPortIsMain = 1u << 0;
// In in_place_pair this says that the port has no partner to share a buffer with.
constexpr uint32_t kInvalidId = 0xFFFF'FFFFu;

struct AudioPortInfo {
    uint32_t id;
    char name[kNameSize];
    uint32_t flags;
    uint32_t channel_count;
    const char* port_type;
    uint32_t in_place_pair;
};

// Inputs and outputs are numbered separately, so an index is valid only with the is_input it was
// counted for.
struct PluginAudioPorts {
    uint32_t (*count)(const Plugin* plugin, bool is_input);
    bool (*get)(const Plugin* plugin, uint32_t index, bool is_input, AudioPortInfo* info);
};

// Single bits, so supported_dialects can combine several while preferred_dialect names one.
enum NoteDialect : uint32_t {
    kNoteDialectClap = 1u << 0,
    kNoteDialectMidi = 1u << 1,
    kNoteDialectMidiMpe = 1u << 2,
    kNoteDialectMidi2 = 1u << 3,
};

struct NotePortInfo {
    uint32_t id;
    uint32_t supported_dialects;
    uint32_t preferred_dialect;
    char name[kNameSize];
};

struct PluginNotePorts {
    uint32_t (*count)(const Plugin* plugin, bool is_input);
    bool (*get)(const Plugin* plugin, uint32_t index, bool is_input, NotePortInfo* info);
};

// The sizes include alignment padding and, where there are pointers, assume 8-byte ones. EventMidi
// has 21 bytes of fields, rounded up to 24.
static_assert(sizeof(EventHeader) == 16);
static_assert(sizeof(EventMidi) == 24);
static_assert(sizeof(EventTransport) == 104);
static_assert(sizeof(AudioBuffer) == 32);
static_assert(sizeof(Process) == 64);
// The fields through channel_count take 268 bytes, padded to 272 for the pointer; the pointer and
// in_place_pair reach 284, rounded up to 288.
static_assert(sizeof(AudioPortInfo) == 288);

} // namespace kt_link::clap
