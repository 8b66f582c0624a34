#pragma once
// A plain shared-mode output stream on the sound server whose callback fills each period
// itself: the output for players that render their own sound (the sample preview), on the same
// stream code as the guest's generic output. The callback runs on the sound server client's
// thread and must neither block nor allocate. Dropping the CallbackOutput stops the stream.

#include "kt_audio/audio_output.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kt_audio {

struct CallbackOutputFormat {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    DeviceSampleFormat format = DeviceSampleFormat::F32;
};

// Fills whole frames of the stream's format.
using OutputFill = std::function<void(std::span<std::byte> out)>;

struct CallbackOutputFailure {
    enum class Kind : std::uint8_t {
        List,        // the device list could not be read: text is the server's
        NoDevice,    // no device of that name and no default output
        Unavailable, // the device's format could not be read or its stream not started
    };
    Kind kind;
    std::string text;
};

class CallbackOutput {
public:
    virtual ~CallbackOutput() = default;
    virtual const CallbackOutputFormat& format() const = 0;
    // The device buffer the callback is asked to fill at a time, in frames (0: not known).
    virtual std::uint32_t buffer_frames() const { return 0; }
};

// The first output device whose name (as list_output_devices gives it) equals `device` exactly,
// else the default output, at the device's own rate and channel count in 32-bit float.
// `make_fill` builds the callback once the format is known; `on_error` runs on the client's
// thread when the running stream fails. A non-zero `buffer_frames` asks for a device buffer of
// that many frames (the server may clamp it to its limits); zero takes the server's default.
std::expected<std::unique_ptr<CallbackOutput>, CallbackOutputFailure>
open_callback_output(const std::optional<std::string>& device,
                     const std::function<OutputFill(const CallbackOutputFormat&)>& make_fill,
                     std::function<void(const std::string&)> on_error,
                     std::uint32_t buffer_frames = 0);

} // namespace kt_audio
