#pragma once
// Everything one "kt-transport" thread owns, and the steps its loop is made of. Each step takes
// the state and, where time matters, the current instant, so tests drive them without threads.

#include "kt_transport/network.hpp"
#include "kt_transport/transport.hpp"
#include "kt_webrtc/rtc.hpp"
#include "transport/command.hpp"
#include "transport/lanes.hpp"
#include "transport/meters.hpp"
#include "transport/metrics.hpp"
#include "transport/path_watch.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace kt_transport {

using kt_webrtc::Mid;

inline constexpr size_t kBoundedLaneLimit = 1024 * 1024;
inline constexpr size_t kLowThreshold = 512 * 1024;
inline constexpr size_t kRtRtpMax = 1100;
inline constexpr size_t kCommandBatch = 256;

struct MediaLines {
    std::optional<Mid> video;
    std::optional<Mid> audio;
    std::optional<Mid> rt;
};

struct TransportState {
    TransportState(kt_webrtc::Rtc rtc, NetworkState network,
                   std::optional<kt_webrtc::PendingOffer> pending_offer,
                   const TransportConfig& config, MediaLines lines,
                   kt_core::Sender<TransportEvent> events,
                   std::shared_ptr<LaneCounters> queued_bytes,
                   std::shared_ptr<LaneCounters> buffered_bytes, Instant now);

    kt_webrtc::Rtc rtc;
    NetworkState network;
    std::optional<kt_webrtc::PendingOffer> pending_offer;
    bool offerer = false;
    std::optional<Mid> video_mid;
    std::optional<Mid> audio_mid;
    std::optional<Mid> rt_mid;

    // Commands and media writes.
    std::optional<uint64_t> last_video_time;
    std::optional<uint64_t> last_rt_time;
    Instant rt_epoch;
    bool rt_sendable = false;
    bool peer_rt_rtp = false;
    uint64_t bitrate_limit = 0;
    std::optional<uint64_t> last_estimate;
    bool bandwidth_estimation = true;
    bool keep_audio_reorder = false;
    std::optional<Duration> loss_wait_rtt;
    std::optional<Duration> video_rtt;
    std::optional<Duration> applied_loss_wait;
    bool drop_all = false;
    bool closed = false;

    // Lanes: queues, channels and the byte counts shared with the handle. Only the reliable
    // lanes wait for room in their channel.
    LaneTable lanes;
    // Connection and the path that carries it.
    PathWatch path;
    // Send rates, reported with the stack's statistics.
    SendMeters meters;

    kt_core::Sender<TransportEvent> events;
    // The loop's scratch for one round of commands.
    std::vector<TransportCommand> command_batch;

    // A receiver that is gone loses the event; nothing else changes.
    void emit(TransportEvent event);
};

// Commands and media writes.
void apply_command(TransportState& state, TransportCommand command);
void write_rt_media(TransportState& state, std::vector<uint8_t> bytes);
void handle_rtc_timeout(TransportState& state);
// Prepares the "rt" line: no RED, no reordering wait, and whether this side may send on it.
void prepare_rt_line(TransportState& state);

// The stack's output and the events made of it. Returns the next deadline, or nothing when the
// transport must end.
std::optional<Instant> handle_rtc_output(TransportState& state);
// A transport-wide send-bandwidth estimate from the stack's estimator.
void on_bandwidth_estimate(TransportState& state, double bps);

// Received datagrams and lane queues.
enum class DatagramKind : uint8_t { Stun, Dtls, Rtp, Rtcp };
struct DatagramError {
    std::string_view text; // "Empty datagram" or "Unknown datagram"
};
std::expected<DatagramKind, DatagramError> classify_datagram(std::span<const uint8_t> data);
// `received`: when it reached the socket, which the bandwidth estimation reads as its arrival.
void demux_datagram(TransportState& state, const SocketAddr& local, const SocketAddr& from,
                    std::span<const uint8_t> data, Instant received);
void handle_relay_datagram(TransportState& state, size_t position, std::span<const uint8_t> data);
void flush_channel(TransportState& state, Lane lane);
void send_rt_on_channel(TransportState& state, std::vector<uint8_t> data);
void set_loss_recovery_wait(TransportState& state);
void tag_path_qos(NetworkState& network, const SocketAddr& local, const SocketAddr& remote);
void enable_qos_tagging(QosTagger& qos, Socket::Native fd, const SocketAddr& destination);

// The loop of the "kt-transport" thread; returns once the transport has ended.
void transport_loop(TransportState& state, const kt_core::Receiver<TransportCommand>& commands);

} // namespace kt_transport
