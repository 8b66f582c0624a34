// The VST3 plug-in factory and the module's exports.

#include "descriptors.hpp"
#include "vst3/common.hpp"

#include <new>

namespace kt_link::vst3 {

namespace {

// One row per class the module offers. create returns an object whose count is 1, or null when out
// of memory.
struct ClassRow {
    const Uid* cid;
    const char* category;
    const char* name;
    const char* sub_categories;
    FUnknown* (*create)() noexcept;
};

// A row's position is the index the host passes to getClassInfo and getClassInfo2. The
// controller's row must keep the id that getControllerClassId reports, or a host could not create
// the controller it is told to use.
const ClassRow kClasses[] = {
    {&kVidoProcessorCid, "Audio Module Class", kVidoName, "Fx|Tools", create_vido_processor},
    {&kControllerCid, "Component Controller Class", kVidoName, "Fx|Tools", create_controller},
    {&kMidiProcessorCid, "Audio Module Class", kMidiName, "Instrument|Generator",
     create_midi_processor},
};
// Must equal the number of rows above: it bounds the index checks, while createInstance walks the
// array itself.
constexpr int32_t kClassCount = 3;

// The fields both class records share.
template <class Info>
void fill_class(Info& info, const ClassRow& row) noexcept {
    // Works for both record types because they name these fields alike. copy_text takes each
    // field's size from its array type, so longer text is cut and still ends in a NUL.
    copy_uid(info.cid, *row.cid);
    info.cardinality = kManyInstances;
    copy_text(info.category, row.category);
    copy_text(info.name, row.name);
}

class Factory final : public IPluginFactory2 {
public:
    tresult queryInterface(const TUID iid, void** obj) noexcept override {
        return query_single<IPluginFactory2>(
            this, iid, obj, {&kFUnknownIid, &kIPluginFactoryIid, &kIPluginFactory2Iid});
    }
    uint32_t addRef() noexcept override { return refs_.add(); }
    uint32_t release() noexcept override { return release_single(this, refs_); }

    tresult getFactoryInfo(PFactoryInfo* info) noexcept override {
        if (info == nullptr) {
            return kInvalidArgument;
        }
        copy_text(info->vendor, kVendor);
        copy_text(info->url, kMakerUrl);
        copy_text(info->email, "");
        info->flags = kFactoryUnicode;
        return kResultOk;
    }
    int32_t countClasses() noexcept override { return kClassCount; }

    tresult getClassInfo(int32_t index, PClassInfo* info) noexcept override {
        // The index comes from the host, so both ends are checked before it reaches the table: 0
        // to 2 pass, -1 and 3 do not.
        if (index < 0 || index >= kClassCount || info == nullptr) {
            return kInvalidArgument;
        }
        fill_class(*info, kClasses[index]);
        return kResultOk;
    }

    tresult getClassInfo2(int32_t index, PClassInfo2* info) noexcept override {
        if (index < 0 || index >= kClassCount || info == nullptr) {
            return kInvalidArgument;
        }
        const ClassRow& row = kClasses[index];
        fill_class(*info, row);
        info->class_flags = 0;
        copy_text(info->sub_categories, row.sub_categories);
        copy_text(info->vendor, kVendor);
        copy_text(info->version, kVersion);
        copy_text(info->sdk_version, "VST 3.8.0");
        return kResultOk;
    }

    tresult createInstance(FIDString cid, FIDString iid, void** obj) noexcept override {
        if (obj == nullptr) {
            return kInvalidArgument;
        }
        *obj = nullptr;
        // *obj is already null here, so each failure from this point on leaves the host with a
        // null pointer.
        if (cid == nullptr || iid == nullptr) {
            return kInvalidArgument;
        }
        for (const ClassRow& row : kClasses) {
            if (!uid_equal(cid, *row.cid)) {
                continue;
            }
            FUnknown* object = row.create();
            if (object == nullptr) {
                return kOutOfMemory;
            }
            // The object survives only when it has the interface asked for.
            const tresult result = object->queryInterface(iid, obj);
            // Gives back the reference from create. On success queryInterface raised the count
            // from 1 to 2 and this leaves 1 for the host; on failure it drops from 1 to 0 and the
            // object deletes itself.
            object->release();
            return result;
        }
        return kInvalidArgument;
    }

private:
    RefCount refs_;
};

} // namespace

IPluginFactory2* create_factory() noexcept {
    return new (std::nothrow) Factory();
}

} // namespace kt_link::vst3

extern "C" {

__attribute__((visibility("default"))) kt_link::vst3::IPluginFactory* GetPluginFactory() {
    // Each call makes a separate factory with a count of 1 that the caller releases, or returns
    // null when out of memory.
    return kt_link::vst3::create_factory();
}

// The Linux module hooks: nothing to set up or tear down.
__attribute__((visibility("default"))) bool ModuleEntry(void*) {
    return true;
}
__attribute__((visibility("default"))) bool ModuleExit() {
    return true;
}
}
