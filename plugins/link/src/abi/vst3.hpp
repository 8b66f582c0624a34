/*
 * Fixes the slot order and byte layout through which a plug-in and a host, compiled separately,
 * call each other. A host starts at the factory, reads the class descriptions and asks
 * createInstance for an object by class id and interface id; queryInterface then leads from one
 * interface of that object to another. IComponent describes and activates buses, IAudioProcessor
 * receives one ProcessData per block, and IEditController handles parameters. Reordering a method
 * or a field here still compiles but breaks the calls at run time, and the size assertions catch
 * only part of that.
 */
#pragma once
// Our declarations of the parts of the VST3 binary interface that the plug-ins and our test host
// use, in the Linux convention: interfaces are C++ classes of pure virtual methods (one vtable per
// interface, FUnknown's three methods first, no virtual destructor), interface and class ids are
// stored in the order the GUID is written, and result codes are the small non-COM numbers.

#include <cstdint>

namespace kt_link::vst3 {

using tresult = int32_t;
using TBool = uint8_t;
using TUID = char[16];
using FIDString = const char*;
using char16 = char16_t;
using String128 = char16[128];
using ParamID = uint32_t;
using ParamValue = double;
using SpeakerArrangement = uint64_t;

// Success is zero, and kResultFalse is positive like most of the error codes, so test a result
// against kResultOk and not by its sign.
enum : tresult {
    kNoInterface = -1,
    kResultOk = 0,
    kResultTrue = kResultOk,
    kResultFalse = 1,
    kInvalidArgument = 2,
    kNotImplemented = 3,
    kInternalError = 4,
    kNotInitialized = 5,
    kOutOfMemory = 6,
};

// An id written as four 32-bit groups, stored byte by byte from the most significant.
struct Uid {
    uint8_t bytes[16];
};
// Being constexpr, it lets the ids below be built at compile time.
constexpr Uid make_uid(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    Uid uid{};
    const uint32_t groups[4] = {a, b, c, d};
    for (int g = 0; g < 4; ++g) {
        for (int i = 0; i < 4; ++i) {
            // The shift runs 24, 16, 8, 0, so the group 0x22888DDB becomes the bytes 22 88 8D DB
            // on any machine.
            uid.bytes[g * 4 + i] = static_cast<uint8_t>(groups[g] >> (24 - 8 * i));
        }
    }
    return uid;
}
// `raw` must point to 16 readable bytes; there is no null check. It is read as uint8_t because
// TUID holds plain char, which may be signed: a byte 0xC0 would then compare as -64 against 192
// and never match.
inline bool uid_equal(const void* raw, const Uid& uid) {
    const auto* bytes = static_cast<const uint8_t*>(raw);
    for (int i = 0; i < 16; ++i) {
        if (bytes[i] != uid.bytes[i]) {
            return false;
        }
    }
    return true;
}

// The same id as COM's IUnknown. It contains zero bytes, so ids cannot be compared with string
// functions.
constexpr Uid kFUnknownIid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
constexpr Uid kIPluginBaseIid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
constexpr Uid kIPluginFactoryIid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
constexpr Uid kIPluginFactory2Iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
constexpr Uid kIPluginFactory3Iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
constexpr Uid kIComponentIid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
constexpr Uid kIAudioProcessorIid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
constexpr Uid kIProcessContextRequirementsIid =
    make_uid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
constexpr Uid kIEditControllerIid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
constexpr Uid kIEventListIid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);

// --- factory
// ---------------------------------------------------------------------------------------

constexpr int32_t kManyInstances = 0x7FFFFFFF;
// A bit for PFactoryInfo::flags, telling the host that class texts are available in Unicode.
constexpr int32_t kFactoryUnicode = 1 << 4;

// Fixed arrays that the plug-in fills in memory owned by the host; texts must fit with their
// terminating zero.
struct PFactoryInfo {
    char vendor[64];
    char url[256];
    char email[128];
    int32_t flags;
};

struct PClassInfo {
    TUID cid;
    int32_t cardinality;
    char category[32];
    char name[64];
};

// Begins with the same four fields as PClassInfo and appends the rest. The parts add up without
// padding: 16 + 4 + 32 + 64 + 4 + 128 + 3 * 64 = 440 bytes, as asserted at the end.
struct PClassInfo2 {
    TUID cid;
    int32_t cardinality;
    char category[32];
    char name[64];
    uint32_t class_flags;
    char sub_categories[128];
    char vendor[64];
    char version[64];
    char sdk_version[64];
};

// Objects are reference counted: a successful queryInterface hands the caller a reference that it
// must give back with release. A class that implements several interfaces has several FUnknown
// bases, so a cast to FUnknown must name the path it takes.
class FUnknown {
public:
    // As a parameter, `const TUID` is just a const char pointer, so the compiler does not check
    // that 16 bytes are there.
    virtual tresult queryInterface(const TUID iid, void** obj) = 0;
    virtual uint32_t addRef() = 0;
    virtual uint32_t release() = 0;

protected:
    // Protected and not virtual: deleting through an interface pointer does not compile, which
    // leaves release as the way to end an object, and no destructor takes up vtable slots.
    ~FUnknown() = default;
};

class IPluginFactory : public FUnknown {
public:
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32_t countClasses() = 0;
    virtual tresult getClassInfo(int32_t index, PClassInfo* info) = 0;
    // Both ids are typed as strings but point to 16 raw bytes, which need not end in a zero.
    virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;

protected:
    ~IPluginFactory() = default;
};

// Derives from the first factory, so the new method lands after the inherited slots and callers
// that know only IPluginFactory still find theirs.
class IPluginFactory2 : public IPluginFactory {
public:
    virtual tresult getClassInfo2(int32_t index, PClassInfo2* info) = 0;

protected:
    ~IPluginFactory2() = default;
};

// --- component
// -------------------------------------------------------------------------------------

enum MediaType : int32_t { kAudio = 0, kEvent = 1 };
// These enums name the values, while the structs and methods below carry them as int32_t, which
// keeps the width explicit at the boundary.
enum BusDirection : int32_t { kInput = 0, kOutput = 1 };
enum BusType : int32_t { kMain = 0, kAux = 1 };
constexpr uint32_t kDefaultActive = 1u << 0;

// The name takes 128 UTF-16 units, or 256 bytes, so the size is 12 + 256 + 8 = 276.
struct BusInfo {
    int32_t media_type;
    int32_t direction;
    int32_t channel_count;
    String128 name;
    int32_t bus_type;
    uint32_t flags;
};

struct RoutingInfo {
    int32_t media_type;
    int32_t bus_index;
    int32_t channel;
};

class IBStream;

class IPluginBase : public FUnknown {
public:
    virtual tresult initialize(FUnknown* context) = 0;
    virtual tresult terminate() = 0;

protected:
    ~IPluginBase() = default;
};

// Activation has an order in VST3: initialize first, then setupProcessing on the processor while
// the component is inactive, then setActive(1). terminate comes last.
class IComponent : public IPluginBase {
public:
    // `class_id` is an output: the callee writes 16 bytes through it.
    virtual tresult getControllerClassId(TUID class_id) = 0;
    virtual tresult setIoMode(int32_t mode) = 0;
    virtual int32_t getBusCount(int32_t type, int32_t direction) = 0;
    virtual tresult getBusInfo(int32_t type, int32_t direction, int32_t index, BusInfo& bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo& in, RoutingInfo& out) = 0;
    virtual tresult activateBus(int32_t type, int32_t direction, int32_t index, TBool state) = 0;
    virtual tresult setActive(TBool state) = 0;
    // IEditController declares setState and getState with the same signatures, so in a class that
    // implements both interfaces one override serves both vtables.
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;

protected:
    ~IComponent() = default;
};

// --- events ------------------------------------------------------------------------------------

enum EventTypes : uint16_t {
    kNoteOnEvent = 0,
    kNoteOffEvent = 1,
    kDataEvent = 2,
    kPolyPressureEvent = 3,
    kNoteExpressionValueEvent = 4,
    kNoteExpressionTextEvent = 5,
    kChordEvent = 6,
    kScaleEvent = 7,
    kLegacyMIDICCOutEvent = 65535,
};
// A bit for Event::flags, marking an event played live rather than read from a track.
constexpr uint16_t kIsLive = 1u << 0;

// Controller numbers of the legacy MIDI events beyond the 7-bit range.
constexpr uint8_t kAfterTouch = 128;
constexpr uint8_t kPitchBend = 129;
constexpr uint8_t kCtrlProgramChange = 130;

// `velocity` is normalized to 0..1, unlike MIDI's 0..127. A `note_id` of -1 means that the host
// gave none, and then channel and pitch identify the note.
struct NoteOnEvent {
    int16_t channel;
    int16_t pitch;
    float tuning;
    float velocity;
    int32_t length;
    int32_t note_id;
};

// The fields after `pitch` are in a different order from NoteOnEvent, so the two cannot be copied
// over each other as bytes.
struct NoteOffEvent {
    int16_t channel;
    int16_t pitch;
    float velocity;
    int32_t note_id;
    float tuning;
};

struct PolyPressureEvent {
    int16_t channel;
    int16_t pitch;
    float pressure;
    int32_t note_id;
};

// `control_number` is unsigned because 128 to 130 do not fit in int8_t. `value2` carries the
// second data byte, as pitch bend needs.
struct LegacyMIDICCOutEvent {
    uint8_t control_number;
    int8_t channel;
    int8_t value;
    int8_t value2;
};

// `type` tells which union member is valid; read it before touching the union. The head takes 20
// bytes and is padded to 24 because the union holds a pointer, and the union's 24 bytes make 48.
struct Event {
    int32_t bus_index;
    int32_t sample_offset;
    double ppq_position;
    uint16_t flags;
    uint16_t type;
    union {
        NoteOnEvent note_on;
        NoteOffEvent note_off;
        PolyPressureEvent poly_pressure;
        LegacyMIDICCOutEvent midi_cc_out;
        // The largest member of the interface's union is a note-expression text event
        // (type id, note id, length, text pointer): hosts copy that many bytes into an Event.
        struct {
            uint32_t type_id;
            int32_t note_id;
            uint32_t text_len;
            const char16* text;
        } note_expression_text;
    };
};
static_assert(sizeof(Event) == 48);

class IEventList : public FUnknown {
public:
    virtual int32_t getEventCount() = 0;
    // Copies one event into the caller's Event, which is why that object must have the full size
    // even if the caller reads only notes.
    virtual tresult getEvent(int32_t index, Event& e) = 0;
    virtual tresult addEvent(Event& e) = 0;

protected:
    ~IEventList() = default;
};

// --- processing ----------------------------------------------------------------------------------

constexpr SpeakerArrangement kStereo = 0x3;
enum SymbolicSampleSize : int32_t { kSample32 = 0, kSample64 = 1 };

// The block size is an upper limit: a process call may bring fewer samples.
struct ProcessSetup {
    int32_t process_mode;
    int32_t symbolic_sample_size;
    int32_t max_samples_per_block;
    double sample_rate;
};

// `silence_flags` has one bit per channel. The sample size agreed in ProcessSetup decides which
// union pointer is valid. Four bytes of padding follow `num_channels`, giving 24 in all.
struct AudioBusBuffers {
    int32_t num_channels;
    uint64_t silence_flags;
    union {
        float** channel_buffers32;
        double** channel_buffers64;
    };
};

// Apart from the playing, cycle and recording states, these bits say which ProcessContext fields
// the host filled in; a field whose bit is clear must not be relied on.
enum ProcessContextState : uint32_t {
    kPlaying = 1u << 1,
    kCycleActive = 1u << 2,
    kRecording = 1u << 3,
    kSystemTimeValid = 1u << 8,
    kProjectTimeMusicValid = 1u << 9,
    kTempoValid = 1u << 10,
    kBarPositionValid = 1u << 11,
    kCycleValid = 1u << 12,
    kTimeSigValid = 1u << 13,
};

// Musical positions are counted in quarter notes, and `tempo` in beats per minute.
struct ProcessContext {
    uint32_t state;
    double sample_rate;
    int64_t project_time_samples;
    int64_t system_time;
    int64_t continous_time_samples;
    double project_time_music;
    double bar_position_music;
    double cycle_start_music;
    double cycle_end_music;
    double tempo;
    int32_t time_sig_numerator;
    int32_t time_sig_denominator;
    struct {
        uint8_t key_note;
        uint8_t root_note;
        int16_t chord_mask;
    } chord;
    int32_t smpte_offset_subframes;
    struct {
        uint32_t frames_per_second;
        uint32_t flags;
    } frame_rate;
    int32_t samples_to_next_clock;
};

class IParameterChanges;

// The five counters take 20 bytes and are padded to 24, and seven pointers bring the size to 80.
// Event lists, parameter changes and context are optional in VST3, so check them for null. A call
// with zero samples can still bring parameter changes.
struct ProcessData {
    int32_t process_mode;
    int32_t symbolic_sample_size;
    int32_t num_samples;
    int32_t num_inputs;
    int32_t num_outputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* input_parameter_changes;
    IParameterChanges* output_parameter_changes;
    IEventList* input_events;
    IEventList* output_events;
    ProcessContext* process_context;
};

class IAudioProcessor : public FUnknown {
public:
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32_t num_ins,
                                       SpeakerArrangement* outputs, int32_t num_outs) = 0;
    virtual tresult getBusArrangement(int32_t direction, int32_t index,
                                      SpeakerArrangement& arrangement) = 0;
    virtual tresult canProcessSampleSize(int32_t symbolic_sample_size) = 0;
    virtual uint32_t getLatencySamples() = 0;
    virtual tresult setupProcessing(ProcessSetup& setup) = 0;
    // Brackets the process calls and may come from the audio thread, so it is no place for
    // blocking work.
    virtual tresult setProcessing(TBool state) = 0;
    virtual tresult process(ProcessData& data) = 0;
    virtual uint32_t getTailSamples() = 0;

protected:
    ~IAudioProcessor() = default;
};

// Requirement bits are numbered separately from ProcessContextState: bit 10 is kNeedTransportState
// here but kTempoValid there, so the two sets must not be mixed.
constexpr uint32_t kNeedTempo = 1u << 6;
constexpr uint32_t kNeedTransportState = 1u << 10;

class IProcessContextRequirements : public FUnknown {
public:
    virtual uint32_t getProcessContextRequirements() = 0;

protected:
    ~IProcessContextRequirements() = default;
};

// --- controller ----------------------------------------------------------------------------------

struct ParameterInfo {
    ParamID id;
    String128 title;
    String128 short_title;
    String128 units;
    int32_t step_count;
    ParamValue default_normalized_value;
    int32_t unit_id;
    int32_t flags;
};

class IComponentHandler;
class IPlugView;

class IEditController : public IPluginBase {
public:
    // Receives the state saved by the component, not the controller's own, so that the controller
    // can bring its parameters into line.
    virtual tresult setComponentState(IBStream* state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual int32_t getParameterCount() = 0;
    virtual tresult getParameterInfo(int32_t index, ParameterInfo& info) = 0;
    virtual tresult getParamStringByValue(ParamID id, ParamValue normalized, String128 text) = 0;
    virtual tresult getParamValueByString(ParamID id, char16* text, ParamValue& normalized) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue normalized) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plain) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    virtual IPlugView* createView(FIDString name) = 0;

protected:
    ~IEditController() = default;
};

// These sizes hold for 64-bit pointers. A failure means that a field or its alignment no longer
// matches what the other side reads.
static_assert(sizeof(PClassInfo2) == 440);
static_assert(sizeof(BusInfo) == 276);
static_assert(sizeof(ProcessData) == 80);
static_assert(sizeof(AudioBusBuffers) == 24);

} // namespace kt_link::vst3
