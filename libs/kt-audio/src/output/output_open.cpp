/*
 * Opens an audio output by resolving the device, trying a renderer on its own thread and, if that
 * fails, starting a generic shared stream on the same device. On both routes AudioReceiver::create
 * yields a pair: the mix goes to the playing side and the receiver to the caller. The rate must be
 * known first, so the renderer reports what it opened before it is sent its mix. The `failed` flag
 * is shared by the playing side, the receiver and the returned output. Destroying the handle ends
 * whichever output runs.
 */
#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "output_platform.hpp"

#include <algorithm>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::output";

// A rate of 0 is taken as 1 to avoid dividing by zero. 480 frames at 48000 Hz are 10 ms.
double ms(double frames, std::uint32_t rate) {
    return frames * 1000.0 / std::max(rate, 1u);
}

} // namespace

// Owns whichever output runs: the renderer thread (stop and join) or the generic stream.
class OutputHandle {
public:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> stop;
        kt_core::JoinHandle thread;
    };

    explicit OutputHandle(Worker worker) : worker_(std::move(worker)) {}
    explicit OutputHandle(std::unique_ptr<FallbackStream> stream) : stream_(std::move(stream)) {}
    OutputHandle(const OutputHandle&) = delete;
    OutputHandle& operator=(const OutputHandle&) = delete;
    ~OutputHandle() {
        stream_.reset();
        if (worker_) {
            // The flag has to be set before the join, otherwise the join would wait for a thread
            // that was never told to end.
            worker_->stop->store(true);
            if (worker_->thread.joinable()) {
                (void)worker_->thread.join();
            }
        }
    }

private:
    std::optional<Worker> worker_;
    std::unique_ptr<FallbackStream> stream_;
};

AudioOutput::AudioOutput() = default;
AudioOutput::AudioOutput(AudioOutput&&) noexcept = default;
AudioOutput& AudioOutput::operator=(AudioOutput&&) noexcept = default;
AudioOutput::~AudioOutput() {
    // Runs before any member is destroyed, so playback has ended by the time the receiver goes
    // away.
    handle.reset();
}

void fill_fallback(LockedMix& mix, std::uint16_t channels, DeviceSampleFormat format,
                   std::span<std::byte> out) noexcept {
    // Tries the lock without waiting, so whoever holds the mix cannot stall the audio callback. If
    // the lock is taken or there is no mix yet, the whole buffer is filled with zero bytes, which
    // is silence.
    std::unique_lock lock(mix.mutex, std::try_to_lock);
    if (!lock.owns_lock() || !mix.state) {
        std::fill(out.begin(), out.end(), std::byte{0});
        return;
    }
    // Stereo I16 takes 4 bytes a frame, so a buffer of 1920 bytes asks for 480 frames. The lock is
    // held until the samples are written, because `stereo` is a view and not a copy.
    const std::size_t frame_bytes = std::max<std::size_t>(channels, 1) * bytes_per_sample(format);
    const std::span<const float> stereo = fill_output(*mix.state, out.size() / frame_bytes);
    write_fallback_samples(stereo, channels, format, out);
}

std::vector<OutputDeviceEntry> list_output_devices(OutputPlatform& platform) {
    const std::optional<OutputDevice> fallback_default = platform.default_output_device();
    auto devices = platform.output_devices();
    std::vector<OutputDeviceEntry> out;
    if (!devices) {
        return out;
    }
    for (const OutputDevice& d : *devices) {
        // The default is recognised by name, so devices that share its name are all marked. If the
        // platform cannot list its devices, the result is empty rather than an error.
        out.push_back({d.name, fallback_default && fallback_default->name == d.name});
    }
    return out;
}

namespace {

struct Resolved {
    OutputDevice device;
    std::optional<std::string> endpoint;
};

std::expected<Resolved, std::string> resolve_device(OutputPlatform& platform,
                                                    const std::optional<std::string>& name) {
    if (!name) {
        auto device = platform.default_output_device();
        if (!device) {
            return std::unexpected(std::string("no output device"));
        }
        // The default device carries no endpoint, which tells the renderer apart from a device
        // picked by name.
        return Resolved{*device, std::nullopt};
    }
    auto devices = platform.output_devices();
    if (!devices) {
        return std::unexpected(devices.error());
    }
    // The name must match exactly, and the first match wins.
    const auto it = std::find_if(devices->begin(), devices->end(),
                                 [&](const OutputDevice& d) { return d.name == *name; });
    if (it == devices->end()) {
        return std::unexpected("output device not found: " + *name);
    }
    return Resolved{*it, it->endpoint};
}

// The renderer's answer, or the reason to take the generic stream instead.
std::expected<AudioOutput, std::string>
try_renderer(const std::shared_ptr<OutputPlatform>& platform, const OutputRequest& request,
             const Resolved& resolved, std::chrono::nanoseconds report_wait) {
    // Each channel carries a single message: the report comes back from the renderer, then the mix
    // goes to it.
    auto [report_tx, report_rx] = kt_core::Channel<RendererReport>::bounded(1);
    auto [mix_tx, mix_rx] = kt_core::Channel<std::unique_ptr<MixState>>::bounded(1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    RendererStart start{std::move(report_tx), std::move(mix_rx), resolved.endpoint, stop, failed,
                        request.stream_rate,  request.exclusive};
    // The thread holds its own reference to the platform and owns `start`, so both outlive this
    // function even if the thread is detached.
    auto thread = kt_core::spawn("kt-audio-out", [platform, start = std::move(start)]() mutable {
        platform->run_renderer(std::move(start));
    });
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    auto report = report_rx.recv_timeout(report_wait);
    if (!report) {
        // A renderer that never answered releases the device itself once it sees `stop` or
        // the closed channels.
        stop->store(true);
        // Joining here would block the caller for as long as the device hangs.
        thread->detach();
        return std::unexpected(std::string("le périphérique ne répond pas"));
    }
    // Joining first means the renderer has ended before the generic stream opens the same device.
    if (const auto* error = std::get_if<std::string>(&*report)) {
        (void)thread->join();
        return std::unexpected(*error);
    }
    const auto& opened = std::get<OpenedOutput>(*report);
    auto [receiver, mix] = AudioReceiver::create(opened.rate, request.stream_rate, request.profile,
                                                 request.meters, failed, kt_core::Clock::now());
    if (!mix_tx.send(std::move(mix))) {
        // The renderer is gone before it could play anything: whatever it reported, this output
        // would be silent, so the generic stream takes over.
        stop->store(true);
        (void)thread->join();
        return std::unexpected(std::string("le périphérique ne répond pas"));
    }
    {
        // The mix has already been sent, so the renderer may be playing; the shared fields are
        // changed only under the lock.
        std::lock_guard lock(receiver->shared()->mutex);
        OutputFields& f = receiver->shared()->fields;
        const double frames = opened.mode == OutputMode::Exclusive ? opened.buffer : opened.period;
        f.mode = opened.mode;
        f.device_period_ms = static_cast<float>(ms(opened.period, opened.rate));
        // Two buffers in exclusive mode, or two periods in shared mode, plus the stream latency,
        // which is divided by 10000 to get milliseconds. A shared period of 480 frames at 48000 Hz
        // with a stream latency of 50000 gives 2 × 10 + 5 = 25 ms. A negative latency counts as 0.
        f.device_latency_ms = static_cast<float>(
            2 * ms(frames, opened.rate) +
            static_cast<double>(std::max<std::int64_t>(opened.stream_latency, 0)) / 10000.0);
        f.refusal_notice = opened.exclusive_refusal.has_value();
    }
    KT_LOG_INFO(kTarget,
                "audio output {}: {} Hz, {} ch, {}, period {} frames, buffer {} frames, stream "
                "latency {:.2f} ms",
                output_mode_name(opened.mode), opened.rate, opened.channels,
                sample_format_name(opened.format), opened.period, opened.buffer,
                static_cast<double>(opened.stream_latency) / 10000.0);
    AudioOutput out;
    out.receiver = std::move(receiver);
    out.output_failed = failed;
    out.exclusive_refusal = opened.exclusive_refusal;
    out.handle = std::make_unique<OutputHandle>(OutputHandle::Worker{stop, std::move(*thread)});
    return out;
}

std::expected<AudioOutput, std::string>
open_fallback(OutputPlatform& platform, const OutputRequest& request, const OutputDevice& device) {
    auto config = platform.fallback_config(device);
    if (!config) {
        return std::unexpected(config.error());
    }
    // Set when the stream fails, so that a restart of the sound server does not leave the
    // guest silent: the session engine opens the output again.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto [receiver, mix] = AudioReceiver::create(config->rate, request.stream_rate, request.profile,
                                                 request.meters, failed, kt_core::Clock::now());
    auto locked = std::make_shared<LockedMix>();
    // The mix is put in place before the stream starts, so the first callback already finds it.
    locked->state = std::move(mix);
    auto stream = platform.start_fallback_stream(device, *config, locked, failed);
    if (!stream) {
        return std::unexpected(stream.error());
    }
    {
        std::lock_guard lock(receiver->shared()->mutex);
        receiver->shared()->fields.mode = OutputMode::SharedDefault;
        // This stream is always shared, so a request for exclusive access counts as refused here
        // whatever the renderer's reason was.
        receiver->shared()->fields.refusal_notice = request.exclusive;
    }
    KT_LOG_INFO(kTarget, "audio output {} Hz, {} ch, {}, {}", config->rate, config->channels,
                (*stream)->buffer_text(), sample_format_name(config->format));
    AudioOutput out;
    out.receiver = std::move(receiver);
    out.output_failed = failed;
    if (request.exclusive) {
        out.exclusive_refusal = "accès direct au périphérique impossible";
    }
    out.handle = std::make_unique<OutputHandle>(std::move(*stream));
    return out;
}

} // namespace

std::expected<AudioOutput, std::string> open_audio_output(std::shared_ptr<OutputPlatform> platform,
                                                          const OutputRequest& request,
                                                          std::chrono::nanoseconds report_wait) {
    // An unknown or missing device ends the attempt, since the generic stream would need that
    // device as well.
    auto resolved = resolve_device(*platform, request.device);
    if (!resolved) {
        return std::unexpected(resolved.error());
    }
    // Can block for up to `report_wait` while the renderer opens the device. Its error is only
    // logged; the caller sees an error only if the generic stream fails too.
    auto rendered = try_renderer(platform, request, *resolved, report_wait);
    if (rendered) {
        return rendered;
    }
    KT_LOG_WARN(kTarget,
                "audio output: the direct renderer could not open the device ({}), generic "
                "shared stream instead",
                rendered.error());
    return open_fallback(*platform, request, resolved->device);
}

std::expected<AudioOutput, std::string> open_audio_output(const OutputRequest& request) {
    return open_audio_output(system_output_platform(), request);
}

std::vector<OutputDeviceEntry> list_output_devices() {
    return list_output_devices(*system_output_platform());
}

} // namespace kt_audio
