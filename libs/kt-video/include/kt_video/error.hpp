#pragma once
// The one failure type of the video engine. Its display text is what callers log or show.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kt_video {

struct FfmpegFailure {
    std::string text;      // FFmpeg's message for `code`
    std::string_view call; // short static name of the failed step
    int32_t code = 0;
};
struct MessageFailure {
    std::string text;
};
struct CancelledFailure {};
struct DisplayChangedFailure {
    std::string text;
};

class VideoError {
public:
    using Kind =
        std::variant<FfmpegFailure, MessageFailure, CancelledFailure, DisplayChangedFailure>;

    static VideoError ffmpeg(std::string_view call, int32_t code);
    static VideoError message(std::string text);
    static VideoError cancelled();
    static VideoError display_changed(std::string text);

    std::string display() const;
    const Kind& kind() const { return kind_; }
    bool is_cancelled() const { return std::holds_alternative<CancelledFailure>(kind_); }
    bool is_display_changed() const { return std::holds_alternative<DisplayChangedFailure>(kind_); }
    bool is_ffmpeg() const { return std::holds_alternative<FfmpegFailure>(kind_); }

private:
    explicit VideoError(Kind kind) : kind_(std::move(kind)) {}
    Kind kind_;
};

// av_strerror's text up to its first NUL, invalid UTF-8 replaced by U+FFFD.
std::string ffmpeg_error_text(int32_t code);

// Replaces every invalid UTF-8 sequence of `bytes` by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Process-wide one-time FFmpeg set-up: verbose FFmpeg logging when KT_FFMPEG_LOG exists
// (any value), errors only otherwise. Concurrent first callers wait for the first one.
void init_ffmpeg_logging();

// The log level init_ffmpeg_logging picks for a KT_FFMPEG_LOG value (nullptr = unset).
int ffmpeg_log_level_for(const char* env_value);

} // namespace kt_video
