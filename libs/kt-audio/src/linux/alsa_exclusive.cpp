/*
 * Opens a sound card's hw: PCM for playback and feeds it from a render loop, one period at a time.
 * open_alsa_exclusive narrows ALSA's parameter space step by step, keeps the first candidate
 * layout the card takes, and queues a period of silence that sets the card running. The resulting
 * AlsaStream owns the handle and carries the negotiated rate, channels, format and period, which
 * render_alsa relies on for buffer sizes and sample conversion. ALSA's negative error codes pass
 * through describe_alsa_error before they reach the user or the log.
 */
#include "linux/alsa_exclusive.hpp"

#include "kt_core/log.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

namespace kt_audio {

namespace {

constexpr const char* kAlsaTarget = "kt_audio::output::alsa";
// ALSA has no device period of its own to start from; 10 ms is what shared engines use.
constexpr std::int64_t kDefaultPeriod = 100000; // 100-ns units
// Upper bound on one wait in render_alsa, so a stop request is noticed within about 200 ms even
// when the card asks for nothing.
constexpr int kWaitMs = 200;
constexpr double kAlsaLatencySmoothing = 0.05;

// The whole text must be digits: "3" gives 3, while "3a", "-1", " 3", an empty text and a number
// too large for unsigned give nothing.
std::optional<unsigned> plain_number(const char* text) {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    const char* end = text + std::strlen(text);
    unsigned value = 0;
    const auto [at, error] = std::from_chars(text, end, value);
    if (error != std::errc() || at != end) {
        return std::nullopt;
    }
    return value;
}

// The device's significant bits once the layout is fixed to `format`; 0 when unknown.
int significant_bits(snd_pcm_t* pcm, const snd_pcm_hw_params_t* params, snd_pcm_format_t format) {
    // Setting a format narrows the parameter space, so it is done on a copy; the caller's params
    // stay open for the next candidate.
    snd_pcm_hw_params_t* copy = nullptr;
    snd_pcm_hw_params_alloca(&copy);
    snd_pcm_hw_params_copy(copy, params);
    if (snd_pcm_hw_params_set_format(pcm, copy, format) < 0) {
        return 0;
    }
    // ALSA answers with a negative code when the count is not settled, which the clamp turns into
    // 0, the value for unknown.
    return std::max(snd_pcm_hw_params_get_sbits(copy), 0);
}

// Tests leave params unchanged, so candidates can be tried one after another on the same space.
bool accepts(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, const ExclusiveCandidate& c) {
    const snd_pcm_format_t format = alsa_format(c.format);
    if (snd_pcm_hw_params_test_format(pcm, params, format) < 0 ||
        snd_pcm_hw_params_test_rate(pcm, params, c.rate, 0) < 0) {
        return false;
    }
    if (format != SND_PCM_FORMAT_S32_LE) {
        return true;
    }
    // A 32-bit container with 24 significant bits is I24In32; with all 32, I32.
    const int bits = significant_bits(pcm, params, format);
    // An unknown count (0) falls to I32: a card reporting 24 takes I24In32 and refuses I32, one
    // reporting 32 or 0 does the reverse. Exactly one of the two candidates can therefore pass
    // this test on a given card.
    return c.format == DeviceSampleFormat::I24In32 ? bits == 24 : bits != 24;
}

} // namespace

std::optional<std::string> alsa_hw_device(const char* card, const char* device) {
    const auto c = plain_number(card);
    const auto d = plain_number(device);
    if (!c || !d) {
        return std::nullopt;
    }
    return fmt::format("hw:{},{}", *c, *d);
}

// Expects ALSA's negative code and negates it to compare with errno values. An I/O error, -5,
// reaches the default case and ends in "(0x00000005)".
std::string describe_alsa_error(int error) {
    switch (-error) {
    case EBUSY:
        return "périphérique utilisé par une autre application";
    case ENODEV:
    case ENXIO:
    case ENOENT: // a card that is not there (any more)
        return "périphérique débranché";
    case EINVAL:
        return "aucun format accepté";
    default:
        return fmt::format("{} (0x{:08X})", snd_strerror(error),
                           static_cast<std::uint32_t>(-error));
    }
}

// Both 32-bit integer layouts map to S32_LE, which is why accepts has to look at the significant
// bits as well. I24 is the packed form, three bytes a sample.
snd_pcm_format_t alsa_format(DeviceSampleFormat format) {
    switch (format) {
    case DeviceSampleFormat::F32:
        return SND_PCM_FORMAT_FLOAT_LE;
    case DeviceSampleFormat::I32:
    case DeviceSampleFormat::I24In32:
        return SND_PCM_FORMAT_S32_LE;
    case DeviceSampleFormat::I24:
        return SND_PCM_FORMAT_S24_3LE;
    case DeviceSampleFormat::I16:
        return SND_PCM_FORMAT_S16_LE;
    }
    return SND_PCM_FORMAT_FLOAT_LE;
}

AlsaStream::~AlsaStream() {
    if (pcm != nullptr) {
        // Drop discards the queued frames at once, where a drain would keep the closing thread
        // waiting until they had played.
        snd_pcm_drop(pcm);
        snd_pcm_close(pcm);
    }
}

std::expected<std::unique_ptr<AlsaStream>, std::string>
open_alsa_exclusive(const std::string& pcm_name, std::uint32_t stream_rate, std::uint32_t mix_rate,
                    std::uint16_t channels) {
    // The stream owns the handle from the moment it opens, so each early return below closes the
    // card through the destructor.
    auto out = std::make_unique<AlsaStream>();
    if (int e = snd_pcm_open(&out->pcm, pcm_name.c_str(), SND_PCM_STREAM_PLAYBACK, 0); e < 0) {
        // A failed open leaves nothing to close; null keeps the destructor away from the handle.
        out->pcm = nullptr;
        return std::unexpected(describe_alsa_error(e));
    }
    snd_pcm_t* pcm = out->pcm;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    if (int e = snd_pcm_hw_params_any(pcm, params); e < 0) {
        return std::unexpected(describe_alsa_error(e));
    }
    // No plug-in between us and the card converts anything: what the card takes is played as
    // it is.
    snd_pcm_hw_params_set_rate_resample(pcm, params, 0);
    if (int e = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED); e < 0) {
        return std::unexpected(describe_alsa_error(e));
    }
    unsigned ch = std::max<std::uint16_t>(channels, 1);
    // An exact channel count is tried first, then the nearest one, which is written back into ch.
    // Asked for 2 on a card with only 8, ch becomes 8, and the frame size and opened.channels
    // follow it. The count is fixed before the formats are tested, so candidates are judged with
    // it in place.
    if (snd_pcm_hw_params_set_channels(pcm, params, ch) < 0 &&
        snd_pcm_hw_params_set_channels_near(pcm, params, &ch) < 0) {
        return std::unexpected(std::string("aucun format accepté en mode exclusif"));
    }
    std::optional<ExclusiveCandidate> chosen;
    // List order is preference order: the search stops at the first candidate that passes.
    for (const ExclusiveCandidate& c : exclusive_format_candidates(stream_rate, mix_rate)) {
        if (accepts(pcm, params, c)) {
            chosen = c;
            break;
        }
    }
    if (!chosen) {
        return std::unexpected(std::string("aucun format accepté en mode exclusif"));
    }
    snd_pcm_hw_params_set_format(pcm, params, alsa_format(chosen->format));
    snd_pcm_hw_params_set_rate(pcm, params, chosen->rate, 0);

    unsigned minimum_us = 0;
    int dir = 0;
    if (snd_pcm_hw_params_get_period_time_min(params, &minimum_us, &dir) < 0) {
        minimum_us = 0;
    }
    // ALSA counts in microseconds and exclusive_period in 100-ns units, hence the factor 10 each
    // way: a minimum of 2900 us goes in as 29000, and a result of 100000 comes back as 10000 us.
    unsigned period_us = static_cast<unsigned>(
        exclusive_period(kDefaultPeriod, static_cast<std::int64_t>(minimum_us) * 10) / 10);
    dir = 0;
    snd_pcm_hw_params_set_period_time_near(pcm, params, &period_us, &dir);
    // Two periods: the card plays one while the next is written.
    unsigned periods = 2;
    dir = 0;
    snd_pcm_hw_params_set_periods_near(pcm, params, &periods, &dir);
    // Installs the configuration; the "near" calls above only state wishes, so the real period is
    // read back afterwards.
    if (int e = snd_pcm_hw_params(pcm, params); e < 0) {
        return std::unexpected(describe_alsa_error(e));
    }
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    dir = 0;
    snd_pcm_hw_params_get_period_size(params, &period, &dir);
    snd_pcm_hw_params_get_buffer_size(params, &buffer);
    // With a period of 0, the inner loop of render_alsa would keep finding room without ever
    // writing a frame.
    if (period == 0) {
        return std::unexpected(std::string("aucun format accepté en mode exclusif"));
    }

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    // The wait in render_alsa wakes once a whole period is free, and playback starts once a whole
    // period is queued. The same threshold restarts the card after an underrun, on the first
    // period written.
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
    if (int e = snd_pcm_sw_params(pcm, sw); e < 0) {
        return std::unexpected(describe_alsa_error(e));
    }

    out->opened.rate = chosen->rate;
    out->opened.channels = static_cast<std::uint16_t>(ch);
    out->opened.format = chosen->format;
    out->opened.mode = OutputMode::Exclusive;
    // One period is written at each wake: the period is the buffer the renderer fills.
    out->opened.period = static_cast<std::uint32_t>(period);
    out->opened.buffer = static_cast<std::uint32_t>(period);
    // Size of one frame across all channels: I16 in stereo is 2 * 2 = 4 bytes, so a period of 480
    // frames takes 1920 bytes.
    const std::size_t frame_bytes = ch * bytes_per_sample(chosen->format);
    out->period_bytes.assign(period * frame_bytes, std::byte{0});
    // Silence is zero in every layout above.
    if (snd_pcm_sframes_t n = snd_pcm_writei(pcm, out->period_bytes.data(), period); n < 0) {
        return std::unexpected(describe_alsa_error(static_cast<int>(n)));
    }
    return out;
}

void render_alsa(AlsaStream& stream, RendererStart& start, MixState& mix) {
    snd_pcm_t* pcm = stream.pcm;
    const OpenedOutput& opened = stream.opened;
    const snd_pcm_uframes_t period = opened.period;
    // Latency in milliseconds of the two periods requested at opening: 480 frames at 48000 Hz give
    // 2 * 480 * 1000 / 48000 = 20. The floor of 1 on the rate avoids a division by zero.
    const double value = 2.0 * opened.buffer * 1000.0 / std::max(opened.rate, 1u);
    double estimate = 0;
    bool estimated = false;
    auto failed = [&](int error) {
        KT_LOG_WARN(kAlsaTarget, "audio output stopped: {}", describe_alsa_error(error));
        start.output_failed->store(true);
    };
    while (!start.stop->load()) {
        const int ready = snd_pcm_wait(pcm, kWaitMs);
        if (ready == 0) {
            continue;
        }
        // A failed wait is passed on as a negative avail, so both kinds of error share the
        // recovery below.
        snd_pcm_sframes_t avail = ready < 0 ? ready : snd_pcm_avail_update(pcm);
        if (avail < 0) {
            // An underrun is the card asking again, not a failure; recovery is quiet, but the
            // listener heard a gap.
            if (avail == -EPIPE) {
                note_device_underrun(mix);
            }
            if (int e = snd_pcm_recover(pcm, static_cast<int>(avail), 1); e < 0) {
                failed(e);
                return;
            }
            continue;
        }
        // More than one period may be free after a late wake; the loop fills them in turn and
        // checks stop before each.
        while (static_cast<snd_pcm_uframes_t>(avail) >= period && !start.stop->load()) {
            const std::span<const float> stereo = fill_output(mix, period);
            write_device_samples(stereo, opened.channels, opened.format, stream.period_bytes);
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, stream.period_bytes.data(), period);
            if (n < 0) {
                if (n == -EPIPE) {
                    note_device_underrun(mix);
                }
                if (int e = snd_pcm_recover(pcm, static_cast<int>(n), 1); e < 0) {
                    failed(e);
                    return;
                }
                // The count in avail no longer holds after a recovery, so the outer loop asks the
                // card again.
                break;
            }
            avail -= n;
            estimate = estimated ? estimate + (value - estimate) * kAlsaLatencySmoothing : value;
            estimated = true;
            // The render loop must not wait for a reader of the shared fields; when the lock is
            // taken, this update is skipped and the next period tries again.
            std::unique_lock shared(mix.shared->mutex, std::try_to_lock);
            if (shared.owns_lock()) {
                mix.shared->fields.device_latency_ms = static_cast<float>(estimate);
            }
        }
    }
}

} // namespace kt_audio
