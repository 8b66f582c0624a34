#include "kt_midi/port.hpp"

#include "kt_core/text.hpp"

#include <algorithm>
#include <array>

namespace kt_midi {
namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// JACK lists a port as "client:port"; the sequencer lists the port's own name, with no client.
struct NameParts {
    std::string_view client;
    std::string_view port;
};

NameParts name_parts(std::string_view name) {
    const auto colon = name.find(':');
    if (colon == std::string_view::npos) {
        return {{}, name};
    }
    return {name.substr(0, colon), name.substr(colon + 1)};
}

// The hub's own ports carry the guests' MIDI: the virtual port, and on JACK the client that
// writes to a chosen output when the virtual port could not be made.
bool is_hub_port(const MidiPort& p) {
    const auto [client, port] = name_parts(p.name);
    if (client.empty()) {
        return equals_ignore_ascii_case(port, kVirtualPortName);
    }
    return (equals_ignore_ascii_case(client, kVirtualPortName) &&
            equals_ignore_ascii_case(port, kVirtualPortName)) ||
           (equals_ignore_ascii_case(client, kHubOutputClient) &&
            equals_ignore_ascii_case(port, kHubOutputPort));
}

bool is_feed_name(const MidiPort& p) {
    const auto [client, port] = name_parts(p.name);
    return equals_ignore_ascii_case(p.name, kFeedPortName) ||
           equals_ignore_ascii_case(client, kFeedPortName) ||
           equals_ignore_ascii_case(port, kFeedPortName);
}

} // namespace

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

const MidiPort* find_port_by_name(std::span<const MidiPort> ports, std::string_view name) {
    const auto it = std::ranges::find_if(
        ports, [name](const MidiPort& p) { return equals_ignore_ascii_case(p.name, name); });
    return it == ports.end() ? nullptr : &*it;
}

const MidiPort* find_feed_port(std::span<const MidiPort> ports) {
    // Taken as the feed, a port of the hub would let a guest's SysEx speak to the bridge as the
    // DAW's script.
    const auto theirs = [](const MidiPort& p) { return !is_hub_port(p); };
    const auto exact = std::ranges::find_if(
        ports, [&](const MidiPort& p) { return theirs(p) && is_feed_name(p); });
    if (exact != ports.end()) {
        return &*exact;
    }
    const auto it = std::ranges::find_if(ports, [&](const MidiPort& p) {
        return theirs(p) && contains(kt_core::ascii_lower(p.name), "kestrune");
    });
    return it == ports.end() ? nullptr : &*it;
}

const MidiPort* choose_output_port(std::span<const MidiPort> ports) {
    // Earlier fragments win over earlier ports: ours first, then the usual loopback drivers.
    static constexpr std::array<std::string_view, 5> kFragments{
        "kestrune feed", "kestrune", "default app loopback (a)", "loopback a", "loopmidi"};
    for (const auto fragment : kFragments) {
        const auto it = std::ranges::find_if(ports, [fragment](const MidiPort& p) {
            return contains(kt_core::ascii_lower(p.name), fragment);
        });
        if (it != ports.end()) {
            return &*it;
        }
    }
    return nullptr;
}

const MidiPort* choose_keyboard_port(std::span<const MidiPort> ports,
                                     std::optional<std::string_view> setting) {
    if (setting && *setting == "off") {
        return nullptr;
    }
    if (setting && !setting->empty() && *setting != "auto") {
        const auto it =
            std::ranges::find_if(ports, [&](const MidiPort& p) { return p.name == *setting; });
        return it == ports.end() ? nullptr : &*it;
    }
    // Ports that carry the DAW's or our own traffic would loop the guest's MIDI back.
    static constexpr std::array<std::string_view, 6> kSkip{"daw",      "loopback", "kestrune",
                                                           "loopmidi", "midiin",   "mpe ctrl"};
    const auto it = std::ranges::find_if(ports, [](const MidiPort& p) {
        const std::string name = kt_core::ascii_lower(p.name);
        return std::ranges::none_of(kSkip, [&](std::string_view s) { return contains(name, s); });
    });
    return it == ports.end() ? nullptr : &*it;
}

} // namespace kt_midi
