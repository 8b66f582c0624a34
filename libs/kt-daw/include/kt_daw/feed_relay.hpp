#pragma once
// The feed relay: DAW scripts that speak only MIDI reach the bridge through SysEx frames on the
// "Kestrune Feed" ports. The relay's thread "kt-fl-relay" joins the script's frames into lines and
// writes them to the bridge as an ordinary TCP client, and cuts the bridge's lines into frames
// for the script. The MIDI ports belong to the caller: it hands the relay an output to write
// frames to and feeds the input's SysEx messages into `FeedRelay::push_input`.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_daw {

inline constexpr std::uint8_t kFeedToScript = 1;
inline constexpr std::uint8_t kFeedFromScript = 2;
inline constexpr std::size_t kFeedPayload = 960;
inline constexpr std::size_t kFeedMaxParts = 127;

using SysexFrame = std::vector<std::uint8_t>;

// Characters above U+007E as \uXXXX escapes of their UTF-16 units; the rest as single bytes.
std::string escape_feed_text(std::string_view utf8);
// The frames of one text; beyond 127 frames the rest is not sent.
std::vector<SysexFrame> encode_sysex_frames(std::string_view text, std::uint8_t sequence,
                                            std::uint8_t kind);

class SysexAssembler {
public:
    // The text once every part of it has arrived; malformed frames and other kinds change nothing.
    std::optional<std::string> push(std::span<const std::uint8_t> frame, std::uint8_t kind);

private:
    std::map<std::uint8_t, std::string> parts_;
    bool active_ = false;
    std::uint8_t seq_ = 0;
};

// Where the relay writes frames for the script: the feed output port.
class FeedOutput {
public:
    virtual ~FeedOutput() = default;
    // Failures are the port's business; the relay goes on with the next frame.
    virtual void send(std::span<const std::uint8_t> frame) = 0;
};

class FeedRelay {
public:
    FeedRelay(FeedRelay&&) noexcept = default;
    FeedRelay& operator=(FeedRelay&&) noexcept = default;
    // Stops the thread and waits for it (within one turn plus a write or connect under way).
    ~FeedRelay();

    // The feed input's sink: a SysEx message (first byte 0xF0) is queued without waiting; other
    // messages, and any that find the queue of 256 full, are dropped. Callable from any thread.
    void push_input(std::span<const std::uint8_t> message) const;

private:
    FeedRelay() = default;
    friend std::optional<FeedRelay> start_feed_relay(std::unique_ptr<FeedOutput>, std::uint16_t);
    kt_core::Sender<SysexFrame> input_;
    std::shared_ptr<std::atomic<bool>> stop_;
    kt_core::JoinHandle thread_;
};

// Nothing when the thread cannot be started.
std::optional<FeedRelay> start_feed_relay(std::unique_ptr<FeedOutput> output,
                                          std::uint16_t bridge_port);

} // namespace kt_daw
