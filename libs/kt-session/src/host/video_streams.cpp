// The worker's display side on `HostVideo`: the worker's guest records become video viewers, the
// guests' video messages become its calls, and what it has to say (control messages, shell
// events) is carried out through the worker's outbox.

#include "kt_core/log.hpp"
#include "kt_session/host/services.hpp"

#include <algorithm>
#include <map>

namespace kt_session::host {

namespace {

constexpr const char* kTarget = "kt_session::host::video";

// Guest feature bits that change what the pictures carry.
constexpr std::uint32_t kWantsSideData = 1U << 2;
constexpr std::uint32_t kWantsInputMarks = 1U << 4;

class DroppingSink final : public VideoSink {
public:
    void send_video(SharedBytes, uint64_t, Instant, kt_transport::VideoCodec) override {}
};

float to_ms(std::uint32_t us) {
    return static_cast<float>(us) / 1000.0F;
}

HostEvent to_host_event(VideoHostEvent event) {
    return std::visit(
        [](auto&& e) -> HostEvent {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, video_event::EncoderStarted>) {
                return host_event::DisplayEncoderOpened{e.display, e.width, e.height,
                                                        std::move(e.encoder), e.yuv444};
            } else if constexpr (std::is_same_v<T, video_event::EncoderStats>) {
                return host_event::EncoderStats{
                    e.display,
                    {to_ms(e.stats.latency_p50_us), to_ms(e.stats.latency_p95_us),
                     to_ms(e.stats.latency_max_us), to_ms(e.stats.encode_p50_us)},
                    e.new_frames,
                    e.repeated_frames,
                    e.seconds};
            } else if constexpr (std::is_same_v<T, video_event::Notice>) {
                return host_event::HostNotice{std::move(e.text)};
            } else {
                host_event::Displays displays;
                for (auto& row : e.rows) {
                    const auto& d = row.display;
                    displays.rows.push_back({{d.name, d.index, d.x, d.y, d.w, d.h, d.primary},
                                             d.has_daw,
                                             row.viewers,
                                             row.streaming});
                }
                return displays;
            }
        },
        std::move(event));
}

class VideoStreams final : public DisplayStreams {
public:
    VideoStreams(HostVideoDeps deps, std::function<std::vector<kt_video::DisplayInfo>()> enumerate,
                 std::function<Instant()> now)
        : enumerate_(std::move(enumerate)), now_(std::move(now)) {
        auto [tx, rx] = kt_core::Channel<VideoHostEvent>::unbounded();
        events_rx_ = std::move(rx);
        // Encode threads report here; the worker forwards at its next tick.
        deps.events = [tx = std::move(tx)](VideoHostEvent e) { (void)tx.send(std::move(e)); };
        video_ = std::make_unique<HostVideo>(std::move(deps));
    }

    std::vector<DisplayRow> displays() override {
        host_displays_ = enumerate_();
        std::vector<DisplayRow> rows;
        for (const auto& d : host_displays_) {
            rows.push_back({d.name, d.index, d.left, d.top, d.width, d.height, d.primary});
        }
        return rows;
    }

    void start_encode_threads(std::span<const GuestView> viewers, std::uint32_t selected,
                              GuestOutbox& out) override {
        const Instant now = now_();
        if (selected != video_->selected_display()) {
            video_->select_display(selected, now);
        }
        std::map<std::uint32_t, std::shared_ptr<PeerLink>> seen;
        for (const auto& v : viewers) {
            seen.emplace(v.guest, v.link);
            auto known = links_.find(v.guest);
            if (known != links_.end() && known->second == v.link &&
                video_->guest(v.guest) != nullptr) {
                continue;
            }
            video_->add_viewer(v.guest, fresh_record(v), now);
        }
        for (const auto& [id, link] : links_) {
            if (!seen.contains(id)) {
                video_->remove_viewer(id, now);
            }
        }
        links_ = std::move(seen);
        video_->synchronise(now);
        flush(out);
    }

    void announce_displays(GuestOutbox& out) override {
        video_->set_host_displays(host_displays_);
        flush(out);
    }

    void host_displays(std::vector<kt_video::DisplayInfo> displays, GuestOutbox& out) override {
        host_displays_ = std::move(displays);
        video_->set_host_displays(host_displays_);
        flush(out);
    }

    void daw_displays(const std::set<std::uint32_t>& displays, GuestOutbox& out) override {
        video_->set_daw_displays(displays, now_());
        flush(out);
    }

    void daw_windows(std::vector<kt_proto::WindowEntry> windows, GuestOutbox& out) override {
        video_->set_daw_windows(std::move(windows), now_());
        flush(out);
    }

    std::vector<std::uint32_t> guest_displays(std::uint32_t guest) override {
        const VideoGuest* g = video_->guest(guest);
        if (g == nullptr || g->watched.empty()) {
            return {};
        }
        std::vector<std::uint32_t> out{g->primary};
        for (const std::uint32_t display : g->watched) {
            if (display != g->primary) {
                out.push_back(display);
            }
        }
        return out;
    }

    std::vector<std::uint32_t> captured_displays() override {
        std::vector<std::uint32_t> out;
        for (const auto& [display, slot] : video_->slots()) {
            out.push_back(display);
        }
        return out;
    }

    std::uint64_t target_bitrate(std::uint32_t display) override {
        return video_->target_bitrate(display).first;
    }

    void request_keyframe(std::span<const std::uint32_t> displays,
                          std::string_view reason) override {
        for (const std::uint32_t display : displays) {
            KT_LOG_DEBUG(kTarget, "display {}: keyframe asked ({})", display, reason);
            video_->request_keyframe(display);
        }
    }

    void guest_keyframe_request(std::uint32_t guest, std::span<const std::uint32_t> displays,
                                std::string_view reason, GuestOutbox& out) override {
        video_->on_keyframe_request(guest, {displays.begin(), displays.end()}, std::string(reason),
                                    now_());
        flush(out);
    }

    void bitrate_target(std::uint32_t guest, std::uint64_t bps) override {
        video_->set_bitrate_target(guest, bps, now_());
    }

    // Audio and data: what the link carries besides the video being sized.
    void link_stats(std::uint32_t guest, const kt_transport::event::Stats& stats) override {
        video_->set_link_stats(guest, stats.audio_send_bps + stats.other_send_bps, stats.rtt_ms);
    }

    void set_quality(std::uint8_t quality) override {
        video_->set_quality(static_cast<VideoQuality>(std::min<std::uint8_t>(quality, 2)), now_());
    }

    void guest_message(std::uint32_t guest, const kt_proto::ControlMessage& message,
                       GuestOutbox& out) override {
        namespace cm = kt_proto::control_message;
        const Instant now = now_();
        if (const auto* show = std::get_if<cm::SelectDisplay>(&message)) {
            const std::uint32_t one[] = {show->display};
            video_->set_requested_displays(guest, one, show->display, now);
            video_->set_follow(guest, false, now);
        } else if (const auto* watch = std::get_if<cm::WatchDisplays>(&message)) {
            video_->set_requested_displays(guest, watch->displays, watch->focus, now);
            video_->set_follow(guest, false, now);
        } else if (const auto* features = std::get_if<cm::Capabilities>(&message)) {
            video_->set_video_options(guest, (features->bits & kWantsSideData) != 0,
                                      (features->bits & kWantsInputMarks) != 0, now);
        } else if (const auto* hevc444 = std::get_if<cm::ProbeFlag>(&message)) {
            video_->set_hevc444(guest, hevc444->value);
        } else if (const auto* caps = std::get_if<cm::ProbeValue>(&message)) {
            video_->set_avc444(guest, (caps->value & 1U) != 0);
        } else if (const auto* area = std::get_if<cm::ViewSize>(&message)) {
            video_->set_view_area(guest, area->display, area->w, area->h);
        } else if (const auto* lost = std::get_if<cm::FramesLost>(&message)) {
            video_->on_frames_lost(guest, lost->display, lost->frame, now);
        } else {
            KT_LOG_DEBUG(kTarget, "guest {}: video message {} not acted on", guest,
                         message.index());
        }
        flush(out);
    }

    void set_crop(std::uint32_t display, std::optional<kt_proto::Rect16> crop,
                  GuestOutbox& out) override {
        video_->set_crop(display, crop, now_());
        flush(out);
    }

    void welcome(std::uint32_t guest, GuestOutbox& out) override {
        const Instant now = now_();
        video_->set_announce_after(guest, now);
        // The list as announced to everyone, its DAW marks included.
        auto entries = video_->display_entries();
        out.send_ctrl_to_guest(guest, kt_proto::control_message::DisplayLayout{std::move(entries)});
        flush(out);
    }

    // The next synchronisation adds the guest again with its new connection's sink.
    void connection_replaced(std::uint32_t guest) override { links_.erase(guest); }

    void guest_removed(std::uint32_t guest) override {
        links_.erase(guest);
        video_->remove_viewer(guest, now_());
    }

    kt_core::Receiver<EncoderFeedback> feedback() override { return video_->feedback(); }

    void on_feedback(EncoderFeedback feedback, GuestOutbox& out) override {
        video_->handle_feedback(std::move(feedback), now_());
        flush(out);
    }

    void tick(Instant now, GuestOutbox& out) override {
        video_->tick(now);
        flush(out);
    }

    void stop() override { video_->stop(); }

private:
    VideoGuest fresh_record(const GuestView& v) const {
        VideoGuest record;
        // What the guest asked to watch survives a new connection; its feature flags do not.
        if (const VideoGuest* old = video_->guest(v.guest)) {
            record.follow = old->follow;
            record.requested = old->requested;
            record.chosen = old->chosen;
            record.own_request = old->own_request;
            record.announce_after = old->announce_after;
        }
        record.sink = v.link ? v.link->video_sink() : nullptr;
        if (!record.sink) {
            record.sink = std::make_shared<DroppingSink>();
        }
        record.media_ready = v.media_ready;
        return record;
    }

    void flush(GuestOutbox& out) {
        for (auto& item : video_->take_output()) {
            std::visit(
                [&](auto& o) {
                    using T = std::decay_t<decltype(o)>;
                    if constexpr (std::is_same_v<T, video_output::GuestNotice>) {
                        out.send_ctrl_to_guest(
                            o.guest, kt_proto::control_message::HostNotice{
                                         kt_proto::NoticeLevel::Warning, std::move(o.text)});
                    } else if constexpr (std::is_same_v<T, video_output::GuestControl>) {
                        out.send_ctrl_to_guest(o.guest, o.message);
                    } else if constexpr (std::is_same_v<T, video_output::Broadcast>) {
                        out.broadcast_ctrl(o.message);
                    } else if constexpr (std::is_same_v<T, video_output::GuestBitrate>) {
                        // A connection that is gone has nothing to re-rate.
                        if (auto link = links_.find(o.guest);
                            link != links_.end() && link->second) {
                            link->second->set_bitrate(o.bitrate);
                        }
                    } else if constexpr (std::is_same_v<T, video_output::TierChanged>) {
                        out.emit(host_event::TierChanged{o.tier, o.guest, o.display});
                    } else {
                        KT_LOG_ERROR(kTarget, "encode thread not started: {}", o.error);
                        out.fail_session(std::move(o.error));
                    }
                },
                item);
        }
        while (auto e = events_rx_.try_recv()) {
            out.emit(to_host_event(std::move(*e)));
        }
    }

    std::unique_ptr<HostVideo> video_;
    std::function<std::vector<kt_video::DisplayInfo>()> enumerate_;
    std::function<Instant()> now_;
    kt_core::Receiver<VideoHostEvent> events_rx_;
    std::vector<kt_video::DisplayInfo> host_displays_;
    std::map<std::uint32_t, std::shared_ptr<PeerLink>> links_;
};

} // namespace

std::shared_ptr<VideoSink> PeerLink::video_sink() {
    return std::make_shared<DroppingSink>();
}

std::unique_ptr<DisplayStreams>
display_streams_on(HostVideoDeps deps,
                   std::function<std::vector<kt_video::DisplayInfo>()> enumerate,
                   std::function<Instant()> now) {
    return std::make_unique<VideoStreams>(std::move(deps), std::move(enumerate), std::move(now));
}

std::unique_ptr<DisplayStreams>
real_display_streams(const HostConfig& config, std::function<Instant()> now,
                     std::shared_ptr<InputMarkStore> marks,
                     std::shared_ptr<const kt_daw::DawRegion> region) {
    HostVideoDeps deps;
    deps.marks = std::move(marks);
    deps.open = desktop_pipeline_opener(std::move(region));
    deps.config.frame_rate = config.fps;
    deps.config.preferred_encoder = config.encoder;
    deps.config.quality = static_cast<VideoQuality>(std::min<std::uint8_t>(config.quality, 2));
    deps.config.disable_444 = config.force_420;
    deps.config.allow_downscale = config.allow_downscale;
    deps.epoch = now();
    return display_streams_on(
        std::move(deps), [] { return kt_video::enumerate_displays(); }, std::move(now));
}

} // namespace kt_session::host
