/*
 * Resolves interfaces and ends the object's life for both processors. A successful lookup returns
 * a pointer adjusted to the requested base and takes one reference, which the caller gives back
 * through release. Derived classes add interfaces through extra_interface.
 */
#include "vst3/processor.hpp"

namespace kt_link::vst3 {

tresult ProcessorBase::queryInterface(const TUID iid, void** obj) noexcept {
    if (obj == nullptr) {
        return kInvalidArgument;
    }
    *obj = nullptr;
    if (iid == nullptr) {
        return kNoInterface;
    }
    // FUnknown always resolves to the IComponent base, so hosts comparing FUnknown pointers see
    // one identity per object.
    if (uid_equal(iid, kFUnknownIid) || uid_equal(iid, kIPluginBaseIid) ||
        uid_equal(iid, kIComponentIid)) {
        *obj = static_cast<IComponent*>(this);
    } else if (uid_equal(iid, kIAudioProcessorIid)) {
        *obj = static_cast<IAudioProcessor*>(this);
    } else {
        *obj = extra_interface(iid);
    }
    if (*obj == nullptr) {
        return kNoInterface;
    }
    addRef();
    return kResultOk;
}

uint32_t ProcessorBase::release() noexcept {
    const uint32_t left = refs_.drop();
    if (left == 0) {
        // Must come before delete: once destruction reaches this base class, the derived override
        // can no longer be called.
        close();
        delete this;
    }
    return left;
}

tresult ProcessorBase::getControllerClassId(TUID class_id) noexcept {
    if (class_id == nullptr) {
        return kInvalidArgument;
    }
    copy_uid(class_id, kControllerCid);
    return kResultOk;
}

} // namespace kt_link::vst3
