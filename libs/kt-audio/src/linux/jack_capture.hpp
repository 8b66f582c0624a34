#pragma once
// The DAW's sound on a JACK server (or PipeWire's JACK service): a client of our own whose two
// input ports are connected to the output ports of the DAW's JACK client, found by the process
// the server knows for each client or else by the client's name. The DAW's own connections stay
// as they are. JACK's
// process thread writes the ports into the capture's ring and nudges the capture thread; the
// owner's thread opens it, asks whether it still runs, and closes it.

#include "kt_audio/loopback.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kt_audio {

class JackCapture {
public:
    virtual ~JackCapture() = default;
    // The server's rate, which the capture records at.
    virtual std::uint32_t rate() const = 0;
    // False once the server went away or the DAW's ports are gone.
    virtual bool alive() const = 0;
};

// The first client of the server of the DAW's process family that has audio output ports;
// an error text when there is no server, no such client, or the ports cannot be connected.
std::expected<std::unique_ptr<JackCapture>, std::string>
open_jack_capture(std::span<const std::uint32_t> family,
                  std::shared_ptr<LoopbackCapture::Shared> shared, WakeSender wake);

} // namespace kt_audio
