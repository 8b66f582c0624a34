/*
 * Builds VideoError values through one factory per kind of failure and turns them into text for
 * people. FFmpeg codes are translated when the error is made, with the text passed through
 * sanitize_utf8. FFmpeg's log level is also set here, once per process, from the KT_FFMPEG_LOG
 * variable.
 */
#include "kt_video/error.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace kt_video {

VideoError VideoError::ffmpeg(std::string_view call, int32_t code) {
    return VideoError(FfmpegFailure{ffmpeg_error_text(code), call, code});
}

VideoError VideoError::message(std::string text) {
    return VideoError(MessageFailure{std::move(text)});
}

VideoError VideoError::cancelled() {
    return VideoError(CancelledFailure{});
}

VideoError VideoError::display_changed(std::string text) {
    return VideoError(DisplayChangedFailure{std::move(text)});
}

// An FFmpeg failure reads like "ffmpeg avcodec_open2: Invalid argument (-22)".
std::string VideoError::display() const {
    struct Visitor {
        std::string operator()(const FfmpegFailure& f) const {
            return fmt::format("ffmpeg {}: {} ({})", f.call, f.text, f.code);
        }
        std::string operator()(const MessageFailure& m) const { return m.text; }
        std::string operator()(const CancelledFailure&) const { return "cancelled"; }
        std::string operator()(const DisplayChangedFailure& d) const {
            return fmt::format("display changed: {}", d.text);
        }
    };
    return std::visit(Visitor{}, kind_);
}

// Copies valid UTF-8 and puts U+FFFD in place of each byte that starts no valid sequence, then
// resumes at the very next byte. A cut-off E2 82 therefore gives two replacements.
std::string sanitize_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<uint8_t>(bytes[i]);
        size_t len = 0;
        uint32_t min_value = 0;
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            min_value = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            min_value = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            min_value = 0x10000;
        }
        bool valid = len != 0 && i + len <= bytes.size();
        // The mask keeps the lead byte's payload bits: 5, 4 or 3 for lengths 2, 3 and 4. C3 A9
        // gives 3, then 3 << 6 | 0x29 = 0xE9.
        uint32_t value = len == 0 ? 0 : b0 & (0x7F >> len);
        for (size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<uint8_t>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            value = (value << 6) | (b & 0x3F);
        }
        // Rejects overlong forms, such as C0 AF, which decodes to 0x2F, below the 0x80 minimum,
        // along with surrogates and values past Unicode's end.
        valid = valid && value >= min_value && value <= 0x10FFFF &&
                !(value >= 0xD800 && value <= 0xDFFF);
        if (!valid) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string ffmpeg_error_text(int32_t code) {
    char buffer[256] = {};
    // The result is ignored because av_strerror writes a generic text for codes it does not know.
    av_strerror(code, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return sanitize_utf8(std::string_view(buffer));
}

// Only whether the variable is set counts, so "0" gives verbose output too.
int ffmpeg_log_level_for(const char* env_value) {
    return env_value != nullptr ? AV_LOG_VERBOSE : AV_LOG_ERROR;
}

void init_ffmpeg_logging() {
    static std::once_flag once;
    std::call_once(once,
                   [] { av_log_set_level(ffmpeg_log_level_for(std::getenv("KT_FFMPEG_LOG"))); });
}

} // namespace kt_video
