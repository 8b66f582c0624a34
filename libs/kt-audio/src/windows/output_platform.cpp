// The Windows build's output platform until its shared and exclusive output (WASAPI) arrives:
// every request fails with one reason, so that opening an output reports it rather than playing
// into nothing.

#include "output/output_platform.hpp"

#include "kt_core/log.hpp"

namespace kt_audio {

namespace {

constexpr const char* kMissing = "no sound output on Windows in this build";

class MissingOutputPlatform final : public OutputPlatform {
public:
    std::expected<std::vector<OutputDevice>, std::string> output_devices() override {
        return std::unexpected(kMissing);
    }
    std::optional<OutputDevice> default_output_device() override { return std::nullopt; }
    void run_renderer(RendererStart start) override {
        (void)start.report.send(RendererReport{std::string(kMissing)});
    }
    std::expected<FallbackConfig, std::string> fallback_config(const OutputDevice&) override {
        return std::unexpected(kMissing);
    }
    std::expected<std::unique_ptr<FallbackStream>, std::string>
    start_fallback_stream(const OutputDevice&, const FallbackConfig&, std::shared_ptr<LockedMix>,
                          OutputFailedFlag) override {
        return std::unexpected(kMissing);
    }
};

} // namespace

std::shared_ptr<OutputPlatform> system_output_platform() {
    static const auto platform = [] {
        KT_LOG_WARN("kt_audio", "{}", kMissing);
        return std::make_shared<MissingOutputPlatform>();
    }();
    return platform;
}

} // namespace kt_audio
