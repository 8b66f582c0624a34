#pragma once
// What the Vido and MIDI processors answer alike: reference counting, interface lookup and the
// fixed answers of the component and processor methods they do not use.

#include "vst3/common.hpp"

namespace kt_link::vst3 {

class ProcessorBase : public IComponent, public IAudioProcessor {
public:
    tresult queryInterface(const TUID iid, void** obj) noexcept override;
    uint32_t addRef() noexcept override { return refs_.add(); }
    uint32_t release() noexcept override;

    tresult initialize(FUnknown*) noexcept override { return kResultOk; }
    tresult getControllerClassId(TUID class_id) noexcept override;
    tresult setIoMode(int32_t) noexcept override { return kResultOk; }
    tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) noexcept override { return kNotImplemented; }
    tresult activateBus(int32_t, int32_t, int32_t, TBool) noexcept override { return kResultOk; }
    tresult setState(IBStream*) noexcept override { return kResultOk; }
    tresult getState(IBStream*) noexcept override { return kResultOk; }

    tresult canProcessSampleSize(int32_t size) noexcept override {
        return size == kSample32 ? kResultOk : kResultFalse;
    }
    uint32_t getLatencySamples() noexcept override { return 0; }
    uint32_t getTailSamples() noexcept override { return 0; }
    tresult setProcessing(TBool) noexcept override { return kResultOk; }

protected:
    virtual ~ProcessorBase() = default;
    // An interface beyond the component and the processor, or null.
    virtual void* extra_interface(const TUID) noexcept { return nullptr; }
    // Drops the section before the object goes.
    virtual void close() noexcept = 0;

private:
    RefCount refs_;
};

} // namespace kt_link::vst3
