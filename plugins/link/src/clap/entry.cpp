// The CLAP entry and plug-in factory. Nothing is global but constants: every instance owns its
// state.

#include "abi/clap.hpp"
#include "clap/plugins.hpp"
#include "descriptors.hpp"

#include <cstring>

namespace kt_link::clap {

namespace {

// The host walks the list up to the null pointer, so the terminator must stay last.
constexpr const char* kVidoFeatures[] = {"audio-effect", "utility", nullptr};
constexpr const char* kMidiFeatures[] = {"note-effect", "utility", nullptr};

// Must agree with the cases in plugin_descriptor: the host asks for indexes 0 up to this count.
uint32_t plugin_count(const PluginFactory*) noexcept {
    return 2;
}

const PluginDescriptor* plugin_descriptor(const PluginFactory*, uint32_t index) noexcept {
    switch (index) {
    case 0:
        return &kVidoDescriptor;
    case 1:
        return &kMidiDescriptor;
    default:
        return nullptr;
    }
}

// Compares the text and not the pointer, since the host may pass its own copy of an id. An unknown
// id gives null, as does an allocation failure in the create functions.
const Plugin* create_plugin(const PluginFactory*, const Host* host, const char* id) noexcept {
    if (id == nullptr) {
        return nullptr;
    }
    if (std::strcmp(id, kVidoDescriptor.id) == 0) {
        return create_vido(host);
    }
    if (std::strcmp(id, kMidiDescriptor.id) == 0) {
        return create_midi(host);
    }
    return nullptr;
}

// Has static storage, so the pointer given out by entry_get_factory stays valid after the call
// returns.
constexpr PluginFactory kFactory{plugin_count, plugin_descriptor, create_plugin};

bool entry_init(const char*) noexcept {
    return true;
}
// Nothing to undo, because entry_init acquires nothing.
void entry_deinit() noexcept {}
const void* entry_get_factory(const char* id) noexcept {
    if (id != nullptr && std::strcmp(id, kPluginFactoryId) == 0) {
        return &kFactory;
    }
    return nullptr;
}

} // namespace

const PluginDescriptor kVidoDescriptor{
    kClapVersion,
    "app.kestrune.link",
    kVidoName,
    kt_link::kVendor,
    kMakerUrl,
    "",
    "",
    kt_link::kVersion,
    "Streams the master bus to Kestrune. Place it last on the master.",
    kVidoFeatures,
};

const PluginDescriptor kMidiDescriptor{
    kClapVersion,
    "app.kestrune.midi",
    kMidiName,
    kt_link::kVendor,
    kMakerUrl,
    "",
    "",
    kt_link::kVersion,
    "Plays your Kestrune guests' MIDI keyboards into this track. Place it before the instrument.",
    kMidiFeatures,
};

} // namespace kt_link::clap

// The symbol a CLAP host looks up by name after loading the library. extern "C" keeps the name
// unmangled and gives the const external linkage, and the attribute exports it even when other
// symbols are hidden by default.
extern "C" __attribute__((visibility("default"))) const kt_link::clap::PluginEntry clap_entry{
    kt_link::clap::kClapVersion,
    kt_link::clap::entry_init,
    kt_link::clap::entry_deinit,
    kt_link::clap::entry_get_factory,
};
