// The Vido plug-in as a VST3 audio effect.

#include "link_writer.hpp"
#include "vst3/processor.hpp"

#include <cstring>
#include <new>

namespace kt_link::vst3 {

namespace {

// Tells whether the first bus can be used as 32-bit audio. Only channels 0 and 1 need a buffer: on
// a six-channel bus the other four are never touched, so null pointers there do not matter.
bool usable(const AudioBusBuffers* buses, int32_t count) noexcept {
    if (count <= 0 || buses == nullptr || buses[0].channel_buffers32 == nullptr ||
        buses[0].num_channels <= 0) {
        return false;
    }
    for (int32_t c = 0; c < buses[0].num_channels && c < 2; ++c) {
        if (buses[0].channel_buffers32[c] == nullptr) {
            return false;
        }
    }
    return true;
}

void copy_channel(float* dest, const float* source, int32_t frames) noexcept {
    // Hosts may process in place, in which case the pointers are equal and there is nothing to
    // copy. memmove also copes with buffers that partly overlap.
    if (source != nullptr && source != dest) {
        std::memmove(dest, source, static_cast<size_t>(frames) * sizeof(float));
    }
}

// Passes audio through and hands the resulting output to the writer. The counting and lookup
// overrides are needed because IProcessContextRequirements brings its own FUnknown methods, which
// ProcessorBase does not implement.
class VidoProcessor final : public ProcessorBase, public IProcessContextRequirements {
public:
    // The three interfaces share one count and one lookup.
    tresult queryInterface(const TUID iid, void** obj) noexcept override {
        return ProcessorBase::queryInterface(iid, obj);
    }
    uint32_t addRef() noexcept override { return ProcessorBase::addRef(); }
    uint32_t release() noexcept override { return ProcessorBase::release(); }

    tresult terminate() noexcept override {
        link_close(state_);
        return kResultOk;
    }

    int32_t getBusCount(int32_t type, int32_t direction) noexcept override {
        return type == kAudio && valid_direction(direction) ? 1 : 0;
    }

    tresult getBusInfo(int32_t type, int32_t direction, int32_t index,
                       BusInfo& bus) noexcept override {
        if (type != kAudio || !valid_direction(direction) || index != 0) {
            return kInvalidArgument;
        }
        fill_bus(bus, kAudio, direction, 2, direction == kInput ? "Main In" : "Main Out");
        return kResultOk;
    }

    tresult setActive(TBool state) noexcept override {
        if (state != 0) {
            // Uses the rate from the last setupProcessing, or the 48000 default if there was none.
            // A new rate reaches the writer at the next activation.
            link_activate(state_, state_.host_rate);
        } else {
            link_close(state_);
        }
        return kResultOk;
    }

    tresult setBusArrangements(SpeakerArrangement* inputs, int32_t num_ins,
                               SpeakerArrangement* outputs, int32_t num_outs) noexcept override {
        const bool stereo_pair = num_ins == 1 && num_outs == 1 && inputs != nullptr &&
                                 outputs != nullptr && inputs[0] == kStereo &&
                                 outputs[0] == kStereo;
        return stereo_pair ? kResultOk : kResultFalse;
    }

    tresult getBusArrangement(int32_t direction, int32_t index,
                              SpeakerArrangement& arrangement) noexcept override {
        if (!valid_direction(direction) || index != 0) {
            return kInvalidArgument;
        }
        arrangement = kStereo;
        return kResultOk;
    }

    tresult setupProcessing(ProcessSetup& setup) noexcept override {
        state_.host_rate = setup.sample_rate;
        return kResultOk;
    }

    tresult process(ProcessData& data) noexcept override {
        auto& writer = state_.writer;
        if (const ProcessContext* context = data.process_context) {
            // The tempo field means something only when its flag is set; otherwise 0.0 is passed
            // on.
            const double tempo = (context->state & kTempoValid) != 0 ? context->tempo : 0.0;
            const bool playing = (context->state & kPlaying) != 0;
            // Done before the early return below, so a call without audio still updates the
            // transport. The writer is absent while inactive or when the section could not be
            // opened.
            if (writer) {
                writer->set_transport(playing, context->project_time_samples, tempo);
            }
        }
        const int32_t n = data.num_samples;
        // Hosts may call with 0 samples or without buffers. Nothing can be written then, so the
        // writer gets a heartbeat in place of a block and the call still succeeds.
        if (n <= 0 || data.symbolic_sample_size != kSample32 ||
            !usable(data.outputs, data.num_outputs)) {
            if (writer) {
                writer->heartbeat();
            }
            return kResultOk;
        }
        AudioBusBuffers& out = data.outputs[0];
        float* left = out.channel_buffers32[0];
        // On a mono output both names point at the same buffer, so the writer still receives two
        // channels.
        float* right = out.num_channels >= 2 ? out.channel_buffers32[1] : left;
        if (usable(data.inputs, data.num_inputs)) {
            const AudioBusBuffers& in = data.inputs[0];
            copy_channel(left, in.channel_buffers32[0], n);
            // A mono input feeds both output channels.
            copy_channel(
                right, in.num_channels >= 2 ? in.channel_buffers32[1] : in.channel_buffers32[0], n);
        }
        // The samples are not examined, so no channel is declared silent.
        out.silence_flags = 0;
        if (writer) {
            // Reads the output buffers, so it has to follow the copies. Both counts are n, so the
            // writer's minimum is the whole block.
            writer->write(left, static_cast<size_t>(n), right, static_cast<size_t>(n));
        }
        return kResultOk;
    }

    uint32_t getProcessContextRequirements() noexcept override {
        // Covers the tempo and playing flags that process reads. The sample position needs no
        // request, as VST3 always supplies it.
        return kNeedTempo | kNeedTransportState;
    }

private:
    void* extra_interface(const TUID iid) noexcept override {
        if (uid_equal(iid, kIProcessContextRequirementsIid)) {
            // The cast must happen before the pointer becomes void*: this interface sits at its
            // own offset in the object, and a plain this would lead the host to the wrong method
            // table.
            return static_cast<IProcessContextRequirements*>(this);
        }
        return nullptr;
    }
    // Gives up the section on the last release even if the host never deactivated the plug-in.
    void close() noexcept override { link_close(state_); }

    VidoState state_;
};

} // namespace

FUnknown* create_vido_processor() noexcept {
    // Three bases lead to FUnknown here, so the cast picks IComponent, the same one queryInterface
    // returns for FUnknown.
    return static_cast<IComponent*>(new (std::nothrow) VidoProcessor());
}

} // namespace kt_link::vst3
