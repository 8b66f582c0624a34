/*
 * Adapts the capture and encode pipeline of kt_video to the EncodePipeline interface that the
 * encode thread drives. The opener returned at the end is the way in: each call opens a capture
 * pipeline, attaches the optional DAW mask to it and wraps the result. After that nearly every
 * call is forwarded straight to the wrapped pipeline, while the report is fixed at construction
 * and the statistics are condensed into percentiles.
 */
#include "kt_session/host/video/encode_thread.hpp"

#include <algorithm>

namespace kt_session::host {

namespace {

// Expects ascending input and picks an existing sample by rounding to the nearest index, without
// interpolating. With 20 samples and p = 0.95 the index is 0.95 * 19 + 0.5 = 18.55, cut to 18. No
// samples give 0.
uint32_t percentile(std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// The capture's view of the session's DAW region. The capture asks for the rectangles only when
// the generation moved, so the copy taken here is rare and at most 64 rectangles long.
class RegionMask final : public kt_video::DawRegion {
public:
    explicit RegionMask(std::shared_ptr<const kt_daw::DawRegion> region)
        : region_(std::move(region)) {}

    uint64_t generation() const override { return region_->generation(); }
    void
    read(const std::function<void(bool, std::span<const kt_video::Rect>)>& read) const override {
        const auto snapshot = region_->read();
        std::vector<kt_video::Rect> rects;
        rects.reserve(snapshot.rects.size());
        for (const auto& r : snapshot.rects) {
            rects.push_back({r.left, r.top, r.right, r.bottom});
        }
        read(snapshot.daw_only, rects);
    }

private:
    std::shared_ptr<const kt_daw::DawRegion> region_;
};

class DesktopPipeline final : public EncodePipeline {
public:
    // The body must read pipeline_, since the parameter has already been moved from. The report is
    // filled once here and not refreshed later, so a changed size or codec shows only after a new
    // pipeline is opened.
    explicit DesktopPipeline(kt_video::CapturePipeline pipeline) : pipeline_(std::move(pipeline)) {
        report_.codec =
            pipeline_.codec_is_hevc() ? kt_video::VideoCodec::Hevc : kt_video::VideoCodec::H264;
        report_.yuv444 = pipeline_.native_444();
        report_.width = pipeline_.width();
        report_.height = pipeline_.height();
        report_.encoder = pipeline_.encoder_name();
    }

    const PipelineReport& report() const override { return report_; }
    std::expected<std::optional<kt_video::EncodedFrame>, kt_video::VideoError>
    capture_and_encode() override {
        return kt_video::capture_and_encode(pipeline_);
    }
    void request_keyframe() override { pipeline_.request_keyframe(); }
    void request_bitrate(uint64_t bitrate) override { pipeline_.request_bitrate(bitrate); }
    PipelineStats stats() override {
        auto latency = pipeline_.take_latency_samples();
        auto encode = pipeline_.take_encode_time_samples();
        // percentile() indexes by rank and the maximum below is read with back(), so both depend
        // on this ascending order.
        std::sort(latency.begin(), latency.end());
        std::sort(encode.begin(), encode.end());
        // The samples are taken above; this call is for the picture counts, which it resets.
        const auto counts = pipeline_.stats();
        return {percentile(latency, 0.5),
                percentile(latency, 0.95),
                latency.empty() ? 0 : latency.back(),
                percentile(encode, 0.5),
                counts.fresh_encodes,
                counts.repeat_encodes};
    }

    std::expected<void, kt_video::VideoError> open_second_tier(bool open,
                                                               uint64_t bitrate) override {
        return pipeline_.open_second_tier(open, bitrate);
    }
    bool has_second_tier() const override { return pipeline_.has_second_tier(); }
    std::optional<kt_video::EncodedFrame> encode_second_tier() override {
        return pipeline_.encode_second_tier();
    }
    void request_second_tier_keyframe() override { pipeline_.request_second_tier_keyframe(); }
    // Only the main tier's references are tracked; a second-tier loss costs a keyframe.
    bool can_recover_from(Tier tier, uint64_t reference) override {
        // For the second tier this is false without asking the encoder, which sends
        // recover_from_loss() down its keyframe path.
        return tier == Tier::Main && pipeline_.can_recover_from(reference);
    }

private:
    kt_video::CapturePipeline pipeline_;
    PipelineReport report_;
};

} // namespace

PipelineOpener desktop_pipeline_opener(std::shared_ptr<const kt_daw::DawRegion> region) {
    std::shared_ptr<const kt_video::DawRegion> mask;
    if (region) {
        mask = std::make_shared<RegionMask>(std::move(region));
    }
    // The closure shares ownership of the mask, so the opener can be called again after a display
    // change or an error and each new pipeline gets the same region. A null region leaves the mask
    // null, and the capture then runs without one.
    return [mask](kt_video::EncoderSettings settings, Duration time_limit,
                  kt_video::CancelCheck cancel)
               -> std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError> {
        auto opened =
            kt_video::open_capture_pipeline(std::move(settings), time_limit, std::move(cancel));
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        if (mask) {
            // Before the first picture, so that nothing outside the DAW is ever encoded.
            opened->set_mask_source(mask);
            opened->refresh_mask();
        }
        return std::make_unique<DesktopPipeline>(std::move(*opened));
    };
}

} // namespace kt_session::host
