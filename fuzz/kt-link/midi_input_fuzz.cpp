// The MIDI plug-in takes whatever its host puts in a block: any frame count, any number of
// audio channels, events at any time, of any type and in any order. Both front ends (CLAP and
// VST3) get the same block made from the input and must pass every event they are meant to pass
// on, once, and touch no buffer they were not given.
//
// Input: one byte of block shape, then 8 bytes per event (time, type, space, status, data).
// The plug-ins are not activated: activation attaches the program's MIDI section by its fixed
// name, which a fuzz run must not share with a running program; the section side is the
// sections target's.
#include "abi/clap.hpp"
#include "abi/vst3.hpp"
#include "clap/plugins.hpp"
#include "vst3/common.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Defined with the entry point, which the target leaves out; process() never reads it.
const kt_link::clap::PluginDescriptor kt_link::clap::kMidiDescriptor{};

namespace {

namespace clap = kt_link::clap;
namespace vst3 = kt_link::vst3;

struct HostEvent {
    uint32_t time;
    uint16_t type;
    uint16_t space;
    std::array<uint8_t, 3> data;
};

std::vector<HostEvent> events_of(const uint8_t* data, size_t size) {
    std::vector<HostEvent> events;
    for (; size >= 8; data += 8, size -= 8) {
        HostEvent e{};
        std::memcpy(&e.time, data, 2); // within a few blocks, where ordering matters
        e.type = data[2] % 16;
        e.space = data[3] & 1;
        std::memcpy(e.data.data(), data + 4, 3);
        e.time |= (uint32_t{data[7]} & 0x80u) << 24; // and now and then far outside the block
        events.push_back(e);
    }
    return events;
}

// CLAP

struct ClapIn {
    std::vector<clap::EventMidi> events;
};

uint32_t clap_size(const clap::InputEvents* list) {
    return static_cast<uint32_t>(static_cast<ClapIn*>(list->ctx)->events.size());
}
const clap::EventHeader* clap_get(const clap::InputEvents* list, uint32_t index) {
    auto& events = static_cast<ClapIn*>(list->ctx)->events;
    return index < events.size() ? &events[index].header : nullptr;
}
bool clap_push(const clap::OutputEvents* list, const clap::EventHeader* event) {
    if (event == nullptr || event->size < sizeof(clap::EventHeader) ||
        event->size > sizeof(clap::EventMidi)) {
        __builtin_trap();
    }
    ++*static_cast<size_t*>(list->ctx);
    return true;
}

void run_clap(const std::vector<HostEvent>& events, uint32_t frames, uint32_t channels) {
    const clap::Plugin* plugin = clap::create_midi(nullptr);
    ClapIn in;
    size_t passing = 0;
    for (const HostEvent& e : events) {
        clap::EventMidi m{};
        m.header = clap::EventHeader{sizeof(clap::EventMidi), e.time, e.space, e.type, 0};
        std::memcpy(m.data, e.data.data(), 3);
        in.events.push_back(m);
        passing += e.space == clap::kCoreEventSpaceId &&
                   (e.type < clap::kEventParamValue || e.type > clap::kEventTransport);
    }
    std::vector<std::vector<float>> samples(channels, std::vector<float>(frames, 0.5f));
    std::vector<float*> pointers;
    for (auto& channel : samples) {
        pointers.push_back(channel.data());
    }
    clap::AudioBuffer input{pointers.data(), nullptr, channels, 0, 0};
    std::vector<std::vector<float>> out_samples(2, std::vector<float>(frames));
    std::array<float*, 2> out_pointers{out_samples[0].data(), out_samples[1].data()};
    clap::AudioBuffer output{out_pointers.data(), nullptr, 2, 0, 0};
    clap::InputEvents in_list{&in, clap_size, clap_get};
    size_t pushed = 0;
    clap::OutputEvents out_list{&pushed, clap_push};
    clap::Process process{0, frames,   nullptr,  &input, &output, channels > 0 ? 1u : 0u,
                          1, &in_list, &out_list};
    plugin->process(plugin, &process);
    plugin->destroy(plugin);
    if (pushed != passing) {
        __builtin_trap();
    }
}

// VST3

struct Vst3Events final : vst3::IEventList {
    vst3::tresult queryInterface(const vst3::TUID, void** obj) override {
        *obj = nullptr;
        return vst3::kNoInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    int32_t getEventCount() override { return static_cast<int32_t>(events.size()); }
    vst3::tresult getEvent(int32_t index, vst3::Event& e) override {
        if (index < 0 || static_cast<size_t>(index) >= events.size()) {
            return vst3::kInvalidArgument;
        }
        e = events[static_cast<size_t>(index)];
        return vst3::kResultOk;
    }
    vst3::tresult addEvent(vst3::Event&) override {
        ++added;
        return vst3::kResultOk;
    }
    std::vector<vst3::Event> events;
    size_t added = 0;
};

void run_vst3(const std::vector<HostEvent>& events, int32_t frames, int32_t channels) {
    vst3::FUnknown* unknown = vst3::create_midi_processor();
    void* raw = nullptr;
    if (unknown->queryInterface(reinterpret_cast<const char*>(vst3::kIAudioProcessorIid.bytes),
                                &raw) != vst3::kResultOk) {
        __builtin_trap();
    }
    auto* processor = static_cast<vst3::IAudioProcessor*>(raw);
    Vst3Events in;
    for (const HostEvent& e : events) {
        vst3::Event v{};
        v.sample_offset = static_cast<int32_t>(e.time);
        v.type = e.type;
        v.note_on.channel = static_cast<int16_t>(e.data[0] & 0x0f);
        v.note_on.pitch = static_cast<int16_t>(e.data[1]);
        in.events.push_back(v);
    }
    Vst3Events out;
    const size_t frames_given = frames > 0 ? static_cast<size_t>(frames) : 0;
    std::vector<std::vector<float>> samples(static_cast<size_t>(channels),
                                            std::vector<float>(frames_given));
    std::vector<float*> pointers;
    for (auto& channel : samples) {
        pointers.push_back(channel.data());
    }
    vst3::AudioBusBuffers bus{};
    bus.num_channels = channels;
    bus.channel_buffers32 = pointers.data();
    vst3::ProcessData data{};
    data.symbolic_sample_size = vst3::kSample32;
    data.num_samples = frames;
    data.num_outputs = 1;
    data.outputs = &bus;
    data.input_events = &in;
    data.output_events = &out;
    processor->process(data);
    processor->release(); // the query's reference
    processor->release(); // the creation's
    if (out.added != in.events.size()) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t shape = data[0];
    const auto events = events_of(data + 1, size - 1);
    // Blocks of 0 to 2048 frames, with 0 to 3 input channels; VST3 also hears a negative count.
    const uint32_t frames = (shape & 0x3f) * 32u + (shape >> 6);
    const uint32_t channels = shape >> 6;
    run_clap(events, frames, channels);
    run_vst3(events,
             (shape & 0x40) != 0 && (shape & 1) != 0 ? -static_cast<int32_t>(frames)
                                                     : static_cast<int32_t>(frames),
             static_cast<int32_t>(channels == 0 ? 2 : channels));
    return 0;
}
