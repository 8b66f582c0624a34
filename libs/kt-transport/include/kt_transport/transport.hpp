#pragma once
// One peer connection between this user and one remote user, owned by its own "kt-transport"
// thread. The owner steers it through a TransportHandle: commands in, events out, and two shared
// tables of per-lane byte counts. Commands are fire-and-forget; after the thread has ended they
// are dropped silently.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_transport/config.hpp"
#include "kt_transport/stream.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt_transport {

using kt_core::Duration;
using kt_core::Instant;

// The seven data-channel lanes, in the order the offer creates them.
inline constexpr std::array<std::string_view, 7> kLaneLabels = {
    "ctrl", "input", "cursor", "midi", "files", "audio-hq", "rt"};

// The static label text of a lane, or nothing when `label` is not exactly one of the seven.
std::optional<std::string_view> lane_label(std::string_view label);

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

enum class VideoCodec : uint8_t { H265, H264 };

namespace command {
struct AcceptAnswer {
    std::string sdp;
};
struct Video {
    uint64_t time = 0; // 1/90,000 s
    SharedBytes bytes;
    Instant captured{};
    // The codec the frame was encoded with: it picks the payload type, so that a frame never
    // goes through another codec's packetizer.
    VideoCodec codec = VideoCodec::H265;
};
struct Audio {
    uint64_t time = 0; // 1/48,000 s
    SharedBytes bytes;
    Instant captured{};
};
struct Send {
    std::string label;
    std::vector<uint8_t> bytes;
};
struct SetLossWait {
    Duration rtt{};
};
struct SetBitrate {
    uint64_t bps = 0;
};
struct SetDropAll {
    bool on = false;
};
struct Close {};
} // namespace command

using TransportCommand =
    std::variant<command::AcceptAnswer, command::Video, command::Audio, command::Send,
                 command::SetLossWait, command::SetBitrate, command::SetDropAll, command::Close>;

namespace event {
struct Connected {
    bool relayed = false;
};
struct Disconnected {};
struct Closed {};
struct ChannelOpen {
    std::string_view label; // one of kLaneLabels
};
struct LaneData {
    std::vector<uint8_t> data;
    std::string_view label; // one of kLaneLabels
};
struct VideoMedia {
    SharedBytes data;
    uint64_t rtp_time = 0; // 90 kHz
    bool contiguous = true;
    bool is_h264 = false;
};
struct AudioMedia {
    SharedBytes data;
    uint64_t rtp_time = 0; // 48 kHz
};
struct KeyframeRequest {};
struct BitrateTarget {
    uint64_t bitrate = 0;
};
struct Stats {
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
    uint64_t audio_send_bps = 0;
    uint64_t video_send_bps = 0;
    uint64_t other_send_bps = 0;
    uint64_t padding_send_bps = 0;
    float rtt_ms = 0;
    float ingress_loss = 0;
    float egress_loss = 0;
    bool relayed = false;
};
} // namespace event

using TransportEvent =
    std::variant<event::Connected, event::Disconnected, event::Closed, event::ChannelOpen,
                 event::LaneData, event::VideoMedia, event::AudioMedia, event::KeyframeRequest,
                 event::BitrateTarget, event::Stats>;

// One 64-bit atomic per lane, shared by the handle and the thread; the shape never changes, so
// no lock is needed.
class LaneCounters {
public:
    // Nothing for a label that is not a lane.
    std::atomic<uint64_t>* find(std::string_view label);
    const std::atomic<uint64_t>* find(std::string_view label) const;
    uint64_t load(std::string_view label) const;

private:
    std::array<std::atomic<uint64_t>, kLaneLabels.size()> counters_{};
};

class TransportHandle {
public:
    TransportHandle(kt_core::Sender<TransportCommand> commands,
                    kt_core::Receiver<TransportEvent> events,
                    std::shared_ptr<LaneCounters> queued_bytes,
                    std::shared_ptr<LaneCounters> buffered_bytes, kt_core::JoinHandle thread);
    TransportHandle(TransportHandle&&) noexcept = default;
    TransportHandle& operator=(TransportHandle&& other) noexcept;
    TransportHandle(const TransportHandle&) = delete;
    TransportHandle& operator=(const TransportHandle&) = delete;
    // Closes the transport and waits for its thread.
    ~TransportHandle();

    // Counts the bytes against the lane (a label that is not a lane counts nothing) and queues
    // them. Never blocks.
    void send(std::string_view label, std::vector<uint8_t> bytes) const;
    // `media_time` in 1/48,000 s; `captured` the monotonic time of capture.
    void send_audio(SharedBytes bytes, uint64_t media_time, Instant captured) const;
    // Bytes of the lane not yet handed to the stack plus those its data channel still holds.
    uint64_t lane_traffic(std::string_view label) const;
    // Sends Close and joins the thread (a fault of the thread is discarded). Safe to repeat.
    void close();

    // For the commands without a method (Video, SetBitrate, AcceptAnswer, SetLossWait,
    // SetDropAll). Every Send must go through send(), for the counters.
    const kt_core::Sender<TransportCommand>& commands() const { return commands_; }
    const kt_core::Receiver<TransportEvent>& events() const { return events_; }

private:
    kt_core::Sender<TransportCommand> commands_;
    kt_core::Receiver<TransportEvent> events_;
    std::shared_ptr<LaneCounters> queued_bytes_;
    std::shared_ptr<LaneCounters> buffered_bytes_;
    std::optional<kt_core::JoinHandle> thread_;
};

struct NewTransport {
    TransportHandle handle;
    std::string sdp;
};

class Transport {
public:
    // Host side: gathers candidates, declares the media lines "rt", "video", "audio" and the
    // seven lanes, and starts the thread. Blocks for the gathering. `test_trust` replaces the
    // built-in TLS trust anchors of a TLS relay; production passes nothing.
    static std::expected<NewTransport, TransportError>
    offer(TransportConfig config, const std::optional<TestTrust>& test_trust = std::nullopt);
    // Guest side: gathers candidates, accepts the host's offer and starts the thread.
    static std::expected<NewTransport, TransportError>
    answer(TransportConfig config, std::string_view offer_sdp,
           const std::optional<TestTrust>& test_trust = std::nullopt);
};

} // namespace kt_transport
