#include "kt_proto/control.hpp"

namespace kt_proto {

void encode_control_message(const ControlMessage& message, Bytes& out) {
    encode(message, out);
}

Bytes encode_control_message(const ControlMessage& message) {
    Bytes out;
    // Sizing first is cheaper than growing the buffer byte by byte.
    out.reserve(encoded_size(message));
    encode(message, out);
    return out;
}

std::expected<ControlMessage, WireError> decode_control_message(ByteView bytes) {
    return decode<ControlMessage>(bytes);
}

Bytes encode_midi_lane_packet(const MidiLanePacket& packet) {
    Bytes out;
    encode(packet, out);
    return out;
}

std::expected<MidiLanePacket, WireError> decode_midi_lane_packet(ByteView bytes) {
    return decode<MidiLanePacket>(bytes);
}

std::map<std::uint32_t, std::string> map_from_pairs(const std::vector<GuestName>& names) {
    std::map<std::uint32_t, std::string> out;
    for (const auto& pair : names) {
        out.insert_or_assign(pair.guest, pair.name);
    }
    return out;
}

std::string_view bridge_command(const DawCommand& command) {
    static constexpr std::string_view kTexts[] = {
        "play",        "stop",         "toggle_play", "record",  "set_tempo", "set_position",
        "toggle_loop", "select_track", "set_volume",  "set_pan", "set_mute",  "set_solo",
        "set_arm",     "undo",         "redo",        "save"};
    static_assert(std::size(kTexts) == std::variant_size_v<DawCommand>);
    return kTexts[command.index()];
}

} // namespace kt_proto
