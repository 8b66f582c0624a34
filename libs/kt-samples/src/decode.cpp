/*
 * Opens a sample through FFmpeg and turns its first usable audio track into interleaved stereo
 * floats, one block per call. open_audio builds a DecodeState on the heap, wires libavformat's
 * reads and seeks to a FileSource, and hands the state over inside the OpenedAudio once the
 * decoder is ready. decode_to_f32 then pulls frames from that decoder and calls feed_decoder when
 * it asks for more input. The two share the state's draining and finished flags, which bring the
 * loop to an end, and last_read_error, which tells a failing disk from a bad format.
 */
#include "kt_samples/decode.hpp"

#include "file_source.hpp"
#include "kt_core/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace kt_samples {

namespace {

// Starting size of the AVIO buffer, and so the usual upper bound on what one read_cb call is asked
// for.
constexpr int kReadBufferBytes = 64 * 1024;
constexpr std::string_view kTarget = "kt_samples::decode";

// The containers the sample library reads, by FFmpeg's demuxer names: RIFF WAVE, AIFF/AIFC,
// FLAC, MPEG audio, Ogg, ISO MP4, Matroska/WebM and ADTS. Probing by content would otherwise let
// a file named kick.wav be read as a playlist, which fetches URLs and reads other files.
constexpr const char* kDemuxers = "wav,aiff,flac,mp3,ogg,mov,matroska,aac";

// A crafted file can keep a demuxer busy for a long time while it probes; a sample that takes
// longer than this to open is not worth the thread it holds.
constexpr auto kOpenDeadline = std::chrono::seconds(10);

// Turns an FFmpeg code into readable text; the zeroed array keeps the result terminated whatever
// av_strerror writes.
std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg's AVERROR(e) for a system errno: small negative numbers, unlike its tagged codes.
bool is_system_error(int code) {
    // AVERROR(EIO) is -5 and passes, while a tagged code such as AVERROR_EOF lies hundreds of
    // millions below zero and fails the lower bound.
    return code < 0 && code > -4096;
}

} // namespace

// Everything one open sample owns on the FFmpeg side. The AVIO and interrupt callbacks hold this
// object's address, so it must stay where it was allocated: copying is deleted, and ownership
// moves by pointer.
struct DecodeState {
    FileSource file;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // Index of the chosen track; packets carrying another index are dropped in feed_decoder.
    int stream_index = -1;
    // Set once the flush packet has been sent; from then on the decoder gets no further input.
    bool draining = false;
    // Set when decoding has ended, by end of stream or by error; later decode_to_f32 calls return
    // at once.
    bool finished = false;
    int last_read_error = 0; // the system errno of a failed file read, 0 when none
    // The maximum value means no deadline, so interrupt_cb lets everything through until
    // open_audio sets a real one.
    std::chrono::steady_clock::time_point open_deadline =
        std::chrono::steady_clock::time_point::max();

    explicit DecodeState(FileSource f) : file(std::move(f)) {}
    DecodeState(const DecodeState&) = delete;
    DecodeState& operator=(const DecodeState&) = delete;
    // Also runs on each early return of open_audio, so any member may still be null here. The
    // format context goes before the AVIO context, because closing the input may still use pb.
    ~DecodeState() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        if (format != nullptr) {
            avformat_close_input(&format);
        }
        // With AVFMT_FLAG_CUSTOM_IO the AVIO context stays ours to free. Its buffer is released
        // through io->buffer, not the pointer first allocated, since libavformat may have replaced
        // it; avio_context_free does not free the buffer.
        if (io != nullptr) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    // Bridges FileSource's convention to FFmpeg's: -errno becomes AVERROR, and 0 becomes
    // AVERROR_EOF, since FFmpeg expects an explicit end code. The errno is kept as well, because a
    // demuxer may report a failed read as a plain parse error. Nothing here resets it, so one
    // failure marks the state for good.
    static int read_cb(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<DecodeState*>(opaque);
        const std::int64_t n = self->file.read(buf, static_cast<std::size_t>(size));
        if (n < 0) {
            self->last_read_error = static_cast<int>(-n);
            return AVERROR(static_cast<int>(-n));
        }
        return n == 0 ? AVERROR_EOF : static_cast<int>(n);
    }

    // A return of 1 makes libavformat abandon the blocking operation it polls from.
    static int interrupt_cb(void* opaque) {
        const auto* self = static_cast<const DecodeState*>(opaque);
        return std::chrono::steady_clock::now() >= self->open_deadline ? 1 : 0;
    }

    // A sample is one file: no container may open another, local or remote.
    static int refuse_nested_open(AVFormatContext*, AVIOContext**, const char* url, int,
                                  AVDictionary**) {
        KT_LOG_DEBUG(kTarget, "sample refused a nested open of {}", url != nullptr ? url : "");
        return AVERROR(EPERM);
    }

    // AVSEEK_SIZE asks for the file's length without moving the position. AVSEEK_FORCE is a hint
    // bit that lseek does not know, so it is masked off before the call.
    static std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<DecodeState*>(opaque);
        if (whence == AVSEEK_SIZE) {
            return self->file.size();
        }
        const std::int64_t at = self->file.seek(offset, whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(static_cast<int>(-at)) : at;
    }
};

// Defaulted here rather than inline because destroying the state needs the complete DecodeState.
OpenedAudio::OpenedAudio() = default;
OpenedAudio::OpenedAudio(OpenedAudio&&) noexcept = default;
OpenedAudio& OpenedAudio::operator=(OpenedAudio&&) noexcept = default;
OpenedAudio::~OpenedAudio() = default;

// Lets a caller tell a decode cut short by the disk from a normal end, as decode_to_f32 returns
// the same empty result for both.
bool OpenedAudio::read_failed() const {
    return state && state->last_read_error != 0;
}

// The boolean in OpenError is true when the failure lies in the system (open, memory, read,
// deadline) and false when it lies in the content, such as a missing audio track; a retry can help
// only with the first kind.
std::expected<OpenedAudio, OpenError> open_audio(const std::string& path) {
    auto file = FileSource::open(path);
    if (!file) {
        return std::unexpected(OpenError{file.error(), true});
    }
    auto state = std::make_unique<DecodeState>(std::move(*file));
    // Must come from av_malloc, as FFmpeg may reallocate or free it with its own functions.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferBytes));
    if (buffer == nullptr) {
        return std::unexpected(OpenError{av_error_text(AVERROR(ENOMEM)), true});
    }
    state->io = avio_alloc_context(buffer, kReadBufferBytes, 0, state.get(), &DecodeState::read_cb,
                                   nullptr, &DecodeState::seek_cb);
    if (state->io == nullptr) {
        // No context took the buffer, so DecodeState's destructor cannot reach it and it is freed
        // by hand.
        av_free(buffer);
        return std::unexpected(OpenError{av_error_text(AVERROR(ENOMEM)), true});
    }
    state->format = avformat_alloc_context();
    if (state->format == nullptr) {
        return std::unexpected(OpenError{av_error_text(AVERROR(ENOMEM)), true});
    }
    // The byte source, flag, open hook and interrupt callback must be in place before
    // avformat_open_input, which starts reading and probing right away.
    state->format->pb = state->io;
    state->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    state->format->io_open = &DecodeState::refuse_nested_open;
    state->format->interrupt_callback = {&DecodeState::interrupt_cb, state.get()};
    // One deadline covers both the open and the stream analysis below.
    state->open_deadline = std::chrono::steady_clock::now() + kOpenDeadline;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kDemuxers, 0);
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // The name is passed for its extension, which the probe weighs as a hint.
    int rc = avformat_open_input(&state->format, path.c_str(), nullptr, &options);
    // avformat_open_input leaves the entries it did not consume in the dictionary, so it is freed
    // on success and failure alike.
    av_dict_free(&options);
    if (rc < 0) {
        // avformat_open_input frees the context on failure.
        state->format = nullptr;
        // An unrecognised format after a failed read says nothing sure about the content, so it is
        // reported as transient.
        const bool transient = state->last_read_error != 0;
        return std::unexpected(
            OpenError{"format non reconnu (" + av_error_text(rc) + ")", transient});
    }
    rc = avformat_find_stream_info(state->format, nullptr);
    // An analysis error without a read error is tolerated: the streams found so far may still be
    // enough, and the checks below decide.
    if (rc < 0 && state->last_read_error != 0) {
        return std::unexpected(OpenError{av_error_text(rc), true});
    }
    // The analysis can return normally after being interrupted, with partial stream data, so the
    // clock is asked again. An open that completes after 10.1 seconds is turned down too.
    if (DecodeState::interrupt_cb(state.get()) != 0) {
        return std::unexpected(
            OpenError{"format non reconnu (" + av_error_text(AVERROR_EXIT) + ")", true});
    }
    // Decoding a long file for the preview takes as long as it takes.
    state->open_deadline = std::chrono::steady_clock::time_point::max();
    // The first audio track with a known codec wins. Cover art shows up as a video stream and is
    // passed over.
    AVStream* stream = nullptr;
    for (unsigned i = 0; i < state->format->nb_streams; ++i) {
        AVStream* s = state->format->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            s->codecpar->codec_id != AV_CODEC_ID_NONE) {
            stream = s;
            break;
        }
    }
    if (stream == nullptr) {
        return std::unexpected(OpenError{"aucune piste audio", false});
    }
    const AVCodecParameters* par = stream->codecpar;
    if (par->sample_rate <= 0) {
        return std::unexpected(OpenError{"fréquence inconnue", false});
    }
    OpenedAudio audio;
    audio.codec = avcodec_get_name(par->codec_id);
    // The raw depth is preferred because the coded one can include padding. When neither is known,
    // as with many lossy codecs, bits keeps its default.
    if (par->bits_per_raw_sample > 0) {
        audio.bits = static_cast<std::uint32_t>(par->bits_per_raw_sample);
    } else if (par->bits_per_coded_sample > 0) {
        audio.bits = static_cast<std::uint32_t>(par->bits_per_coded_sample);
    }
    audio.track_id = static_cast<std::uint32_t>(stream->index);
    audio.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
    // An undeclared count is taken as stereo, and the upper limit keeps the cast to 16 bits exact.
    const int declared = par->ch_layout.nb_channels;
    audio.channels = declared <= 0 ? 2 : static_cast<std::uint16_t>(std::min(declared, 65535));
    // Converts the duration from the stream's time base to sample frames: 5000 ticks of 1/1000 s
    // at 48000 Hz give 240000. An unknown duration leaves frames at its default.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const std::int64_t frames =
            av_rescale_q(stream->duration, stream->time_base, AVRational{1, par->sample_rate});
        if (frames > 0) {
            audio.frames = static_cast<std::uint64_t>(frames);
        }
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) {
        return std::unexpected(OpenError{
            "codec non pris en charge (" + av_error_text(AVERROR_DECODER_NOT_FOUND) + ")", false});
    }
    state->decoder = avcodec_alloc_context3(codec);
    if (state->decoder == nullptr) {
        return std::unexpected(OpenError{av_error_text(AVERROR(ENOMEM)), true});
    }
    rc = avcodec_parameters_to_context(state->decoder, par);
    if (rc >= 0) {
        // The codec parameters do not carry the packets' time base, so it is set separately,
        // before the decoder opens.
        state->decoder->pkt_timebase = stream->time_base;
        rc = avcodec_open2(state->decoder, codec, nullptr);
    }
    if (rc < 0) {
        return std::unexpected(
            OpenError{"codec non pris en charge (" + av_error_text(rc) + ")", false});
    }
    state->packet = av_packet_alloc();
    state->frame = av_frame_alloc();
    if (state->packet == nullptr || state->frame == nullptr) {
        return std::unexpected(OpenError{av_error_text(AVERROR(ENOMEM)), true});
    }
    state->stream_index = stream->index;
    // Handed over last, so a caller receives a state only when its decoder, packet and frame all
    // exist.
    audio.state = std::move(state);
    return audio;
}

namespace {

// One sample of channel `ch` at frame `i` in [-1, 1] scale (integers by 2^(bits-1)).
float sample_at(const AVFrame* f, int ch, int i) {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const int channels = f->ch_layout.nb_channels;
    const std::uint8_t* base = planar ? f->extended_data[ch] : f->extended_data[0];
    // Planar formats keep one array per channel, while packed ones interleave them: frame 3 of
    // channel 1 in stereo sits at index 3 * 2 + 1 = 7.
    const int index = planar ? i : i * channels + ch;
    switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
        // Unsigned 8-bit audio is centred on 128: 0 gives -1.0, 128 gives 0.0 and 255 gives about
        // 0.992.
        return static_cast<float>(base[index]) / 128.0F - 1.0F;
    case AV_SAMPLE_FMT_S16: {
        std::int16_t v;
        // memcpy reads the value without assuming that the byte pointer is aligned for its type.
        std::memcpy(&v, base + index * 2, 2);
        return static_cast<float>(v) / 32768.0F;
    }
    case AV_SAMPLE_FMT_S32: {
        std::int32_t v;
        std::memcpy(&v, base + index * 4, 4);
        return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
        std::int64_t v;
        std::memcpy(&v, base + index * 8, 8);
        return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
        float v;
        std::memcpy(&v, base + index * 4, 4);
        return v;
    }
    case AV_SAMPLE_FMT_DBL: {
        double v;
        std::memcpy(&v, base + index * 8, 8);
        return static_cast<float>(v);
    }
    default:
        // A sample format not listed above yields silence rather than an error.
        return 0.0F;
    }
}

// Writes two floats per frame whatever the source, so 1024 frames add 2048 values. Mono is copied
// to both sides, and channels past the second are left out, not mixed in.
void append_block(const AVFrame* f, std::vector<float>& out) {
    const int frames = f->nb_samples;
    const int channels = f->ch_layout.nb_channels;
    out.reserve(out.size() + static_cast<std::size_t>(frames) * 2);
    const bool mono = channels <= 1;
    for (int i = 0; i < frames; ++i) {
        const float left = channels >= 1 ? sample_at(f, 0, i) : 0.0F;
        out.push_back(left);
        out.push_back(mono ? left : sample_at(f, 1, i));
    }
}

// The next packet of the chosen track sent to the decoder; false once there is none to send.
bool feed_decoder(DecodeState& s) {
    while (true) {
        const int rc = av_read_frame(s.format, s.packet);
        if (rc < 0) {
            const bool quiet = rc == AVERROR_EOF || is_system_error(rc);
            if (!quiet) {
                KT_LOG_DEBUG(kTarget, "sample decode stopped: {}", av_error_text(rc));
            }
            // What the decoder still holds is part of the file: drain it.
            s.draining = true;
            // A null packet switches the decoder to flushing. The return value stays true so that
            // the caller goes back to collect the remaining frames.
            avcodec_send_packet(s.decoder, nullptr);
            return true;
        }
        if (s.packet->stream_index != s.stream_index) {
            av_packet_unref(s.packet);
            continue;
        }
        const int sent = avcodec_send_packet(s.decoder, s.packet);
        // The decoder holds its own reference to the data it accepted, so the packet can be
        // emptied for reuse.
        av_packet_unref(s.packet);
        if (sent == AVERROR_INVALIDDATA) {
            continue; // a malformed packet is skipped
        }
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            s.finished = true;
            return false;
        }
        return true;
    }
}

} // namespace

// Appends one decoded block to out, which is not cleared first, and returns its length in frames,
// not floats. An empty result means there is nothing more.
Decoded decode_to_f32(OpenedAudio& audio, std::vector<float>& out) {
    if (!audio.state || audio.state->finished) {
        return {};
    }
    DecodeState& s = *audio.state;
    while (true) {
        const int rc = avcodec_receive_frame(s.decoder, s.frame);
        if (rc == 0) {
            const int frames = s.frame->nb_samples;
            if (frames <= 0) {
                av_frame_unref(s.frame);
                continue;
            }
            append_block(s.frame, out);
            av_frame_unref(s.frame);
            return {true, static_cast<std::uint64_t>(frames)};
        }
        // EAGAIN means the decoder wants input before it can output.
        if (rc == AVERROR(EAGAIN) && !s.draining) {
            if (!feed_decoder(s)) {
                return {};
            }
            continue;
        }
        // A damaged frame is skipped while input remains; during draining the same error ends the
        // decode.
        if (rc == AVERROR_INVALIDDATA && !s.draining) {
            continue;
        }
        // Reached at the end of the flush and on any other decoder error; the blocks already
        // appended remain in the caller's vector.
        s.finished = true;
        return {};
    }
}

} // namespace kt_samples
