#pragma once
// The feed relay on the system's MIDI ports: the "Kestrune Feed" input and output, made as ports
// of our own or found among the system's, the output wrapped as the relay's `FeedOutput` and the
// input's messages fed to `FeedRelay::push_input`.

#include "kt_daw/feed_relay.hpp"
#include "kt_midi/port.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kt_daw {

// Frames for the script through an open MIDI output; the port is reset when the relay lets go.
class MidiFeedOutput final : public FeedOutput {
public:
    explicit MidiFeedOutput(std::unique_ptr<kt_midi::MidiOutPort> port) : port_(std::move(port)) {}
    ~MidiFeedOutput() override;
    MidiFeedOutput(const MidiFeedOutput&) = delete;
    MidiFeedOutput& operator=(const MidiFeedOutput&) = delete;
    void send(std::span<const std::uint8_t> frame) override;

private:
    std::unique_ptr<kt_midi::MidiOutPort> port_;
};

class MidiFeedRelay {
public:
    // The feed input's name, for the caller's log.
    const std::string& input_name() const { return input_name_; }

private:
    friend std::optional<MidiFeedRelay> start_midi_feed_relay(kt_midi::MidiBackend&, std::uint16_t);
    friend std::expected<MidiFeedRelay, std::string> start_own_feed_relay(kt_midi::MidiBackend&,
                                                                          std::uint16_t);
    std::string input_name_;
    // The input's sink reaches the relay by address, so the relay lives on the heap and the
    // input, declared after it, is closed (its sink stopped) before the relay goes.
    std::unique_ptr<FeedRelay> relay_;
    std::unique_ptr<kt_midi::MidiIn> input_;
};

// Nothing, with every port opened so far closed again, when either feed port is missing, a port
// cannot be opened or the relay's thread cannot start.
std::optional<MidiFeedRelay> start_midi_feed_relay(kt_midi::MidiBackend& backend,
                                                   std::uint16_t bridge_port);

// The relay on "Kestrune Feed" ports of our own, made on every MIDI system the backend has, which
// the DAW's script connects to; they go with the relay. The error says why they cannot be had.
std::expected<MidiFeedRelay, std::string> start_own_feed_relay(kt_midi::MidiBackend& backend,
                                                               std::uint16_t bridge_port);

} // namespace kt_daw
