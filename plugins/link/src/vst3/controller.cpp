// The Vido processor's controller: no parameters, no state, no editor.

#include "vst3/common.hpp"

#include <new>

namespace kt_link::vst3 {

namespace {

// Keeps nothing but its reference count. Calls that hand it a state stream or a component handler
// succeed without using the argument, so a host can run its usual setup sequence and no pointer is
// kept that would need releasing.
class Controller final : public IEditController {
public:
    tresult queryInterface(const TUID iid, void** obj) noexcept override {
        // The three ids form a single inheritance chain, so one pointer answers them all; an id
        // outside the list leaves *obj null.
        return query_single<IEditController>(
            this, iid, obj, {&kFUnknownIid, &kIPluginBaseIid, &kIEditControllerIid});
    }
    uint32_t addRef() noexcept override { return refs_.add(); }
    uint32_t release() noexcept override { return release_single(this, refs_); }

    tresult initialize(FUnknown*) noexcept override { return kResultOk; }
    tresult terminate() noexcept override { return kResultOk; }
    tresult setComponentState(IBStream*) noexcept override { return kResultOk; }
    tresult setState(IBStream*) noexcept override { return kResultOk; }
    tresult getState(IBStream*) noexcept override { return kResultOk; }
    int32_t getParameterCount() noexcept override { return 0; }
    // With a parameter count of 0 no index is valid, so each one is refused and the record stays
    // unwritten.
    tresult getParameterInfo(int32_t, ParameterInfo&) noexcept override { return kInvalidArgument; }
    tresult getParamStringByValue(ParamID, ParamValue, String128) noexcept override {
        return kInvalidArgument;
    }
    tresult getParamValueByString(ParamID, char16*, ParamValue&) noexcept override {
        return kInvalidArgument;
    }
    ParamValue normalizedParamToPlain(ParamID, ParamValue value) noexcept override { return value; }
    ParamValue plainParamToNormalized(ParamID, ParamValue value) noexcept override { return value; }
    ParamValue getParamNormalized(ParamID) noexcept override { return 0.0; }
    tresult setParamNormalized(ParamID, ParamValue) noexcept override { return kInvalidArgument; }
    tresult setComponentHandler(IComponentHandler*) noexcept override { return kResultOk; }
    IPlugView* createView(FIDString) noexcept override { return nullptr; }

private:
    RefCount refs_;
};

} // namespace

FUnknown* create_controller() noexcept {
    // A failed allocation gives null, which the cast keeps null. Otherwise the count is already 1
    // and belongs to the caller, who must release it.
    return static_cast<IEditController*>(new (std::nothrow) Controller());
}

} // namespace kt_link::vst3
