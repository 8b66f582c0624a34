#pragma once
// Shared pieces of the VST3 objects: the class ids, reference counting and the small copies into
// host-provided records.

#include "abi/vst3.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kt_link::vst3 {

// Stored as the ids are written, the Linux convention.
constexpr Uid kVidoProcessorCid = make_uid(0x5A3C9E21, 0x7B4D4F0A, 0x9C2E6B13, 0xD8F04A71);
constexpr Uid kControllerCid = make_uid(0x1E6F8B40, 0x3D2A4C59, 0xA7B1F2C3, 0x64E9D05B);
constexpr Uid kMidiProcessorCid = make_uid(0x7C21A5E0, 0x4B6F4E12, 0x8D93C1A4, 0x2F5B7E08);

// One count shared by every interface of an object; the object deletes itself at zero.
class RefCount {
public:
    uint32_t add() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t drop() noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    std::atomic<uint32_t> refs_{1};
};

template <size_t N>
void copy_text(char (&dest)[N], const char* text) noexcept {
    size_t i = 0;
    for (; i + 1 < N && text[i] != '\0'; ++i) {
        dest[i] = text[i];
    }
    dest[i] = '\0';
}

// ASCII names into the interface's UTF-16 strings: at most 127 characters and a NUL.
inline void copy_text16(String128 dest, const char* text) noexcept {
    size_t i = 0;
    for (; i + 1 < 128 && text[i] != '\0'; ++i) {
        dest[i] = static_cast<char16>(static_cast<unsigned char>(text[i]));
    }
    dest[i] = u'\0';
}

inline void copy_uid(TUID dest, const Uid& uid) noexcept {
    for (int i = 0; i < 16; ++i) {
        dest[i] = static_cast<char>(uid.bytes[i]);
    }
}

inline void fill_bus(BusInfo& bus, int32_t type, int32_t direction, int32_t channels,
                     const char* name) noexcept {
    bus.media_type = type;
    bus.direction = direction;
    bus.channel_count = channels;
    copy_text16(bus.name, name);
    bus.bus_type = kMain;
    bus.flags = kDefaultActive;
}

// The FUnknown answers of an object that has one interface I (and I's bases, listed in iids).
template <class I>
tresult query_single(I* self, const TUID iid, void** obj,
                     std::initializer_list<const Uid*> iids) noexcept {
    if (obj == nullptr) {
        return kInvalidArgument;
    }
    *obj = nullptr;
    if (iid == nullptr) {
        return kNoInterface;
    }
    for (const Uid* known : iids) {
        if (uid_equal(iid, *known)) {
            *obj = self;
            self->addRef();
            return kResultOk;
        }
    }
    return kNoInterface;
}

template <class T>
uint32_t release_single(T* self, RefCount& refs) noexcept {
    const uint32_t left = refs.drop();
    if (left == 0) {
        delete self;
    }
    return left;
}

inline bool valid_direction(int32_t direction) noexcept {
    return direction == kInput || direction == kOutput;
}

// Objects the factory makes, each with a count of 1; null when out of memory.
FUnknown* create_vido_processor() noexcept;
FUnknown* create_midi_processor() noexcept;
FUnknown* create_controller() noexcept;
IPluginFactory2* create_factory() noexcept;

} // namespace kt_link::vst3
