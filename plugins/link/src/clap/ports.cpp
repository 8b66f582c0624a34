/*
 * Answers the host's questions about ports with constant tables, and checks audio buffers before
 * the process functions touch them. Each direction has one port, at index 0; the same audio table
 * serves both plug-ins, while the note table is handed out by the MIDI one.
 */
#include "clap/plugins.hpp"

#include <cstring>

namespace kt_link::clap {

namespace {

// strncpy adds no terminator when the text fills the space, so the last byte is set by hand.
void copy_name(char (&dest)[kNameSize], const char* text) noexcept {
    std::strncpy(dest, text, kNameSize - 1);
    dest[kNameSize - 1] = '\0';
}

uint32_t audio_count(const Plugin*, bool) noexcept {
    return 1;
}

bool audio_get(const Plugin*, uint32_t index, bool is_input, AudioPortInfo* info) noexcept {
    if (index != 0 || info == nullptr) {
        return false;
    }
    info->id = 0;
    copy_name(info->name, is_input ? "Main In" : "Main Out");
    info->flags = kAudioPortIsMain;
    info->channel_count = 2;
    info->port_type = kPortStereo;
    // Pairs with port id 0 of the other direction, which lets the host pass the same buffer as
    // input and output.
    info->in_place_pair = 0;
    return true;
}

uint32_t note_count(const Plugin*, bool) noexcept {
    return 1;
}

bool note_get(const Plugin*, uint32_t index, bool is_input, NotePortInfo* info) noexcept {
    if (index != 0 || info == nullptr) {
        return false;
    }
    info->id = 0;
    info->supported_dialects = kNoteDialectClap | kNoteDialectMidi;
    // Exactly one dialect, and it must be among the supported bits.
    info->preferred_dialect = kNoteDialectMidi;
    copy_name(info->name, is_input ? "Notes In" : "Notes Out");
    return true;
}

} // namespace

const PluginAudioPorts kAudioPorts{audio_count, audio_get};
const PluginNotePorts kNotePorts{note_count, note_get};

bool usable(const AudioBuffer* buffers, uint32_t count) noexcept {
    if (count == 0 || buffers == nullptr || buffers[0].data32 == nullptr ||
        buffers[0].channel_count == 0) {
        return false;
    }
    // Only the first two channels are checked; code that reads further ones must test them itself.
    for (uint32_t c = 0; c < buffers[0].channel_count && c < 2; ++c) {
        if (buffers[0].data32[c] == nullptr) {
            return false;
        }
    }
    return true;
}

} // namespace kt_link::clap
