#include "kt_core/log.hpp"
#include "kt_rt/mmcss.hpp"
#include "transport/handle.hpp"
#include "transport/state.hpp"

namespace kt_transport {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTransportWideCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr size_t kThreadStack = 2 * 1024 * 1024;

kt_webrtc::RtcConfig rtc_config(const TransportConfig& config) {
    kt_webrtc::RtcConfig c;
    c.codecs = kt_webrtc::CodecConfig{};
    c.bandwidth_estimation = config.bandwidth_estimation;
    c.initial_bitrate = static_cast<double>(config.initial_bitrate);
    c.ice.max_retransmits = 7;
    c.ice.max_rto = 1500ms;
    c.stats_interval = 1s;
    c.reorder_audio_packets = 3;
    c.reorder_video_packets = 120;
    c.send_buffer_audio_packets = 200;
    c.send_buffer_video_packets = 4000;
    c.sctp_max_buffered = 4 * 1024 * 1024;
    c.sctp_max_message = kOwnMaxMessage;
    return c;
}

struct Built {
    kt_webrtc::Rtc rtc;
    NetworkState network;
};

std::expected<Built, TransportError> build_rtc(const TransportConfig& config,
                                               const std::optional<TestTrust>& test_trust) {
    kt_webrtc::Rtc rtc(rtc_config(config), kt_core::Clock::now());
    if (config.bandwidth_estimation) {
        rtc.set_desired_bitrate(static_cast<double>(clamp_bitrate(config.max_bitrate)));
    }
    auto network = gather_candidates(config, test_trust);
    if (!network) {
        return std::unexpected(std::move(network.error()));
    }
    rtc.path().set_local_preference(make_local_preference(network->relay_penalties));
    for (const auto& candidate : network->candidates) {
        (void)rtc.sdp().add_local_candidate(candidate);
    }
    return Built{std::move(rtc), std::move(*network)};
}

TransportError sdp_error(std::string text) {
    return TransportError{transport_error::Sdp{std::move(text)}};
}

void transport_thread_main(kt_webrtc::Rtc rtc, NetworkState network,
                           std::optional<kt_webrtc::PendingOffer> pending, TransportConfig config,
                           MediaLines lines, kt_core::Receiver<TransportCommand> commands,
                           kt_core::Sender<TransportEvent> events,
                           std::shared_ptr<LaneCounters> queued,
                           std::shared_ptr<LaneCounters> buffered,
                           std::shared_ptr<std::atomic<size_t>> largest_message) {
    // Paces real-time input and audio; falls back to a raised priority, with one log line.
    auto mmcss = kt_rt::join_mmcss("Pro Audio", false);
    {
        TransportState state(std::move(rtc), std::move(network), std::move(pending), config,
                             std::move(lines), std::move(events), std::move(queued),
                             std::move(buffered), kt_core::Clock::now());
        state.lanes.largest_message = std::move(largest_message);
        transport_loop(state, commands);
    }
}

TransportHandle spawn_transport_thread(kt_webrtc::Rtc rtc, NetworkState network,
                                       std::optional<kt_webrtc::PendingOffer> pending,
                                       const TransportConfig& config, MediaLines lines,
                                       size_t largest_message) {
    auto [command_tx, command_rx] = kt_core::Channel<TransportCommand>::unbounded();
    auto [event_tx, event_rx] = kt_core::Channel<TransportEvent>::unbounded();
    auto queued = std::make_shared<LaneCounters>();
    auto buffered = std::make_shared<LaneCounters>();
    auto inner = std::make_unique<TransportHandle::Inner>();
    inner->commands = std::move(command_tx);
    inner->queued_bytes = queued;
    inner->buffered_bytes = buffered;
    inner->largest_message = std::make_shared<std::atomic<size_t>>(largest_message);
    auto thread = kt_core::spawn(
        "kt-transport",
        [rtc = std::move(rtc), network = std::move(network), pending = std::move(pending), config,
         lines = std::move(lines), command_rx = std::move(command_rx),
         event_tx = std::move(event_tx), queued, buffered,
         largest = inner->largest_message]() mutable {
            transport_thread_main(std::move(rtc), std::move(network), std::move(pending),
                                  std::move(config), std::move(lines), std::move(command_rx),
                                  std::move(event_tx), std::move(queued), std::move(buffered),
                                  std::move(largest));
        },
        kt_core::ThreadOptions{kThreadStack});
    if (!thread) {
        throw std::runtime_error(
            fmt::format("spawn transport thread: {}", thread.error().display()));
    }
    inner->thread.emplace(std::move(*thread));
    return TransportHandle(std::move(inner), std::move(event_rx));
}

} // namespace

TransportState::TransportState(kt_webrtc::Rtc rtc_, NetworkState network_,
                               std::optional<kt_webrtc::PendingOffer> pending_offer_,
                               const TransportConfig& config, MediaLines lines,
                               kt_core::Sender<TransportEvent> events_,
                               std::shared_ptr<LaneCounters> queued_bytes_,
                               std::shared_ptr<LaneCounters> buffered_bytes_, Instant now)
    : rtc(std::move(rtc_)), network(std::move(network_)), pending_offer(std::move(pending_offer_)),
      offerer(pending_offer.has_value()), video_mid(std::move(lines.video)),
      audio_mid(std::move(lines.audio)), rt_mid(std::move(lines.rt)), rt_epoch(now),
      bitrate_limit(clamp_bitrate(config.max_bitrate)),
      bandwidth_estimation(config.bandwidth_estimation),
      keep_audio_reorder(config.keep_audio_reorder),
      lanes(std::move(queued_bytes_), std::move(buffered_bytes_)), events(std::move(events_)) {}

std::expected<NewTransport, TransportError>
Transport::offer(TransportConfig config, const std::optional<TestTrust>& trust) {
    auto built = build_rtc(config, trust);
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    auto& rtc = built->rtc;
    MediaLines lines;
    lines.rt = rtc.sdp().add_media(kt_webrtc::MediaKind::Audio, kt_webrtc::Direction::SendRecv,
                                   "kt", "rt");
    // Real-time packets are not congestion-controlled media: no sequence numbers for feedback.
    rtc.sdp().remove_extension(*lines.rt, kTransportWideCc);
    lines.video = rtc.sdp().add_media(kt_webrtc::MediaKind::Video, kt_webrtc::Direction::SendOnly,
                                      "kt", "video");
    lines.audio = rtc.sdp().add_media(kt_webrtc::MediaKind::Audio, kt_webrtc::Direction::SendOnly,
                                      "kt", "audio");
    for (const auto& lane : kLanes) {
        kt_webrtc::ChannelConfig c;
        c.label = std::string(lane.label);
        c.ordered = lane.ordered;
        c.reliability = lane.reliable ? kt_webrtc::Reliability::Reliable
                                      : kt_webrtc::Reliability::MaxRetransmits;
        c.max_retransmits = 0;
        rtc.sdp().add_channel(std::move(c));
    }
    auto offer = rtc.sdp().create_offer();
    if (!offer) {
        if (offer.error().kind == kt_webrtc::RtcError::Kind::Negotiation) {
            return std::unexpected(sdp_error("nothing to negotiate"));
        }
        return std::unexpected(TransportError{transport_error::Webrtc{offer.error()}});
    }
    auto sdp = offer->offer.to_sdp_string();
    // The peer's limit is known once its answer arrives.
    auto handle =
        spawn_transport_thread(std::move(rtc), std::move(built->network), std::move(offer->pending),
                               config, std::move(lines), kOwnMaxMessage);
    return NewTransport{std::move(handle), std::move(sdp)};
}

std::expected<NewTransport, TransportError>
Transport::answer(TransportConfig config, std::string_view offer_sdp,
                  const std::optional<TestTrust>& trust) {
    auto built = build_rtc(config, trust);
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    auto offer = kt_webrtc::SdpOffer::parse(offer_sdp);
    if (!offer) {
        bool unparsable = offer.error().kind == kt_webrtc::sdp::SdpError::Kind::Unparsable;
        return std::unexpected(sdp_error(fmt::format(
            "{}{}", unparsable ? "SDP parse: " : "SDP inconsistent: ", offer.error().detail)));
    }
    auto answer = built->rtc.sdp().accept_offer(*offer);
    if (!answer) {
        return std::unexpected(TransportError{transport_error::Webrtc{answer.error()}});
    }
    auto sdp = answer->to_sdp_string();
    auto handle =
        spawn_transport_thread(std::move(built->rtc), std::move(built->network), std::nullopt,
                               config, MediaLines{}, largest_message_for(offer->description));
    return NewTransport{std::move(handle), std::move(sdp)};
}

} // namespace kt_transport
