#pragma once
// MIDI ports as the rest of the program sees them, the rules that pick one by name, and the
// interface behind which the ALSA sequencer and JACK sit. The choice functions are plain and
// may be called from any thread; an open port belongs to one user at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_midi {

// The DAW's side of the virtual port and the program's side, as the feed relay finds it.
inline constexpr std::string_view kVirtualPortName = "Kestrune";
inline constexpr std::string_view kFeedPortName = "Kestrune Feed";
// On JACK, the client and port through which the hub writes to a chosen output.
inline constexpr std::string_view kHubOutputClient = "Kestrune out";
inline constexpr std::string_view kHubOutputPort = "out";

struct MidiPort {
    std::string name;
    // Position in the list it came from; valid only until the system's port list changes, so
    // users list again before they open.
    uint32_t index = 0;
    // Where the backend finds it again ("client:port" for JACK, "128:0" for the sequencer).
    std::string address;
    bool operator==(const MidiPort&) const = default;
};

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

const MidiPort* find_port_by_name(std::span<const MidiPort> ports, std::string_view name);
// The port that links the DAW's script to the bridge: by its name, or its JACK client's or port's
// name, else the first that mentions us; never one of the hub's own ports.
const MidiPort* find_feed_port(std::span<const MidiPort> ports);
// The host's fallback output when the virtual port cannot be made.
const MidiPort* choose_output_port(std::span<const MidiPort> ports);
// The guest's keyboard: absent, "" or "auto" pick the first input that is not a loopback or one of
// ours; "off" picks nothing; any other text must equal a port's name exactly.
const MidiPort* choose_keyboard_port(std::span<const MidiPort> ports,
                                     std::optional<std::string_view> setting);

// An open output. send() hands the message to the system at once; the output thread times it.
class MidiOutPort {
public:
    virtual ~MidiOutPort() = default;
    virtual const std::string& name() const = 0;
    // Empty bytes are a success with nothing sent.
    virtual std::expected<void, std::string> send(std::span<const uint8_t> message) = 0;
    // How long before its time a message must be handed over to sound on time. A port that
    // plays what it is given at once needs none, and is given each message at its time.
    virtual uint64_t lead_ns() const { return 0; }
    // A message that must sound at `time_ns` (kt_rt::now_ns clock), handed over at most
    // lead_ns() ahead of it.
    virtual std::expected<void, std::string> send_at(uint64_t time_ns,
                                                     std::span<const uint8_t> message) {
        (void)time_ns;
        return send(message);
    }
    // Silences everything the port may have left sounding (the output thread's last act).
    virtual void reset() = 0;
};

// What an open input hands its owner: the time on the shared clock in microseconds, and one whole
// message. Called on the backend's thread (one per MIDI system for an input on several); it must
// return quickly.
using MidiSink = std::function<void(uint64_t time_us, std::span<const uint8_t> message)>;

// An open input; closing it (dropping) stops the sink before it returns.
class MidiIn {
public:
    virtual ~MidiIn() = default;
    virtual const std::string& name() const = 0;
};

class MidiBackend {
public:
    virtual ~MidiBackend() = default;
    virtual std::vector<MidiPort> list_inputs() = 0;
    virtual std::vector<MidiPort> list_outputs() = 0;
    virtual std::expected<std::unique_ptr<MidiOutPort>, std::string>
    open_output(const MidiPort& port) = 0;
    virtual std::expected<std::unique_ptr<MidiIn>, std::string> open_input(const MidiPort& port,
                                                                           MidiSink sink) = 0;
    // An output port of our own that the DAW opens as "Kestrune"; sending into it reaches the DAW.
    virtual std::expected<std::unique_ptr<MidiOutPort>, std::string> open_virtual_port() = 0;
    // Ports of our own under `name` that another program connects to, so that no loopback driver
    // is needed between us: what we send into the output reaches whoever listens to it, and what
    // is sent into the input reaches `sink`. Closing one removes it.
    virtual std::expected<std::unique_ptr<MidiOutPort>, std::string>
    open_virtual_output(std::string_view name) = 0;
    virtual std::expected<std::unique_ptr<MidiIn>, std::string>
    open_virtual_input(std::string_view name, MidiSink sink) = 0;
};

} // namespace kt_midi
