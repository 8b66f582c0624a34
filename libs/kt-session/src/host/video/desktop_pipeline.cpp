#include "kt_session/host/video/encode_thread.hpp"

#include <algorithm>

namespace kt_session::host {

namespace {

uint32_t percentile(std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

class DesktopPipeline final : public EncodePipeline {
public:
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
        std::sort(latency.begin(), latency.end());
        std::sort(encode.begin(), encode.end());
        return {percentile(latency, 0.5), percentile(latency, 0.95),
                latency.empty() ? 0 : latency.back(), percentile(encode, 0.5)};
    }

private:
    kt_video::CapturePipeline pipeline_;
    PipelineReport report_;
};

} // namespace

PipelineOpener desktop_pipeline_opener() {
    return [](kt_video::EncoderSettings settings, Duration time_limit, kt_video::CancelCheck cancel)
               -> std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError> {
        auto opened =
            kt_video::open_capture_pipeline(std::move(settings), time_limit, std::move(cancel));
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        return std::make_unique<DesktopPipeline>(std::move(*opened));
    };
}

} // namespace kt_session::host
