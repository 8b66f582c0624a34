#pragma once
// One peer connection between this user and one remote user, owned by its own "kt-transport"
// thread. The owner steers it through a TransportHandle, one method per command, and reads its
// events. Commands are fire-and-forget; after the thread has ended they are dropped silently.

#include "kt_core/channel.hpp"
#include "kt_transport/config.hpp"
#include "kt_transport/lane.hpp"
#include "kt_transport/stream.hpp"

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

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

enum class VideoCodec : uint8_t { H265, H264 };

namespace event {
struct Connected {
    bool relayed = false;
};
struct Disconnected {};
struct Closed {};
struct ChannelOpen {
    Lane lane;
};
struct LaneData {
    std::vector<uint8_t> data;
    Lane lane;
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

// A lane message larger than the peer's data channels take (its max-message-size).
struct MessageTooLarge {
    Lane lane;
    size_t bytes = 0;
    size_t limit = 0;
    std::string display() const;
};

class TransportHandle {
public:
    // What the handle shares with its thread; made only by Transport.
    struct Inner;

    TransportHandle(std::unique_ptr<Inner> inner, kt_core::Receiver<TransportEvent> events);
    TransportHandle(TransportHandle&&) noexcept;
    TransportHandle& operator=(TransportHandle&& other) noexcept;
    TransportHandle(const TransportHandle&) = delete;
    TransportHandle& operator=(const TransportHandle&) = delete;
    // Closes the transport and waits for its thread.
    ~TransportHandle();

    // Counts the bytes against the lane and queues them. Never blocks. A message larger than the
    // peer takes is refused here, with one warning.
    std::expected<void, MessageTooLarge> send(Lane lane, std::vector<uint8_t> bytes) const;
    // `media_time` in 1/48,000 s; `captured` the monotonic time of capture.
    void send_audio(SharedBytes bytes, uint64_t media_time, Instant captured) const;
    // `media_time` in 1/90,000 s. The codec picks the payload type, so that a frame never goes
    // through another codec's packetizer.
    void send_video(SharedBytes bytes, uint64_t media_time, Instant captured,
                    VideoCodec codec) const;
    // The guest's answer to this host's offer; only the first one counts.
    void accept_answer(std::string sdp) const;
    // The largest bitrate the owner wants, clamped to 500,000 ..= 1,000,000,000.
    void set_bitrate(uint64_t bps) const;
    // The round trip the owner measured, for the video line's wait for retransmissions.
    void set_loss_wait(Duration rtt) const;
    // While on, nothing is sent and everything received is discarded: a cut cable.
    void set_drop_all(bool on) const;
    // Bytes of the lane not yet handed to the stack plus those its data channel still holds.
    uint64_t lane_traffic(Lane lane) const;
    // Sends Close and joins the thread (a fault of the thread is discarded). Safe to repeat.
    void close();

    const kt_core::Receiver<TransportEvent>& events() const { return events_; }

private:
    std::unique_ptr<Inner> inner_;
    kt_core::Receiver<TransportEvent> events_;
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
