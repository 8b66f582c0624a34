// The guest's output on PulseAudio: devices are the server's sinks (named by their description),
// the renderer plays through a blocking playback stream with a small and then a default target
// latency, and the generic stream is a callback-driven stream on the threaded main loop.

#include "kt_audio/callback_output.hpp"
#include "kt_core/log.hpp"
#include "linux/alsa_exclusive.hpp"
#include "linux/pulse_connection.hpp"
#include "output/output_platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::output";
constexpr const char* kRendererTarget = "kt_audio::output::pulse";
constexpr const char* kClientName = "Kestrune";
constexpr int kConnectTimeoutMs = 3000;
constexpr double kLatencySmoothing = 0.05;

struct SinkView {
    std::string name;
    std::string description;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::optional<std::string> hw; // the card's own PCM, for exclusive use
};

struct ServerView {
    std::string default_sink;
    std::vector<SinkView> sinks;
};

// A short synchronous look at the server: its default sink and every sink.
class PulseQuery {
public:
    PulseQuery() : loop_(pa_mainloop_new()) {
        context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    }
    ~PulseQuery() {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_mainloop_free(loop_);
    }
    PulseQuery(const PulseQuery&) = delete;
    PulseQuery& operator=(const PulseQuery&) = delete;

    std::expected<ServerView, std::string> run() {
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return std::unexpected(error_text());
        }
        if (!wait([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; })) {
            return std::unexpected(error_text());
        }
        ServerView view;
        bool server_done = false;
        bool sinks_done = false;
        struct Ctx {
            ServerView* view;
            bool* server_done;
            bool* sinks_done;
        } ctx{&view, &server_done, &sinks_done};
        pa_operation_unref(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* c = static_cast<Ctx*>(data);
                if (info != nullptr && info->default_sink_name != nullptr) {
                    c->view->default_sink = info->default_sink_name;
                }
                *c->server_done = true;
            },
            &ctx));
        pa_operation_unref(pa_context_get_sink_info_list(
            context_,
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* c = static_cast<Ctx*>(data);
                if (eol != 0 || info == nullptr) {
                    *c->sinks_done = true;
                    return;
                }
                c->view->sinks.push_back(
                    {info->name, info->description != nullptr ? info->description : info->name,
                     info->sample_spec.rate,
                     static_cast<std::uint16_t>(std::max<int>(info->sample_spec.channels, 1)),
                     alsa_hw_device(pa_proplist_gets(info->proplist, "alsa.card"),
                                    pa_proplist_gets(info->proplist, "alsa.device"))});
            },
            &ctx));
        if (!wait([&] { return server_done && sinks_done; })) {
            return std::unexpected(error_text());
        }
        return view;
    }

private:
    template <class Done>
    bool wait(Done done) {
        for (int waited = 0; waited < kConnectTimeoutMs; waited += 10) {
            if (done()) {
                return true;
            }
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                return false;
            }
            while (pa_mainloop_iterate(loop_, 0, nullptr) > 0) {
            }
            if (!done()) {
                pa_mainloop_prepare(loop_, 10'000);
                pa_mainloop_poll(loop_);
                pa_mainloop_dispatch(loop_);
            }
        }
        return done();
    }
    std::string error_text() const {
        const int e = pa_context_errno(context_);
        return e != 0 ? pa_strerror(e) : "PulseAudio server did not answer";
    }

    pa_mainloop* loop_;
    pa_context* context_;
};

const SinkView* find_sink(const ServerView& view, const std::optional<std::string>& name) {
    const std::string& wanted = name ? *name : view.default_sink;
    const auto it = std::find_if(view.sinks.begin(), view.sinks.end(),
                                 [&](const SinkView& s) { return s.name == wanted; });
    return it == view.sinks.end() ? nullptr : &*it;
}

// Real-time priority where the system grants it; a raised nice value otherwise.
void raise_priority() {
    sched_param param{};
    param.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
        return;
    }
    if (setpriority(PRIO_PROCESS, 0, -10) != 0) {
        KT_LOG_INFO(kRendererTarget, "audio output: no real-time or raised priority granted");
    }
}

// Connects a playback stream and waits until it plays or fails. Loop lock held.
std::expected<pa_stream*, std::string> playback(PulseConnection& connection,
                                                const std::optional<std::string>& sink,
                                                const pa_sample_spec& spec,
                                                const pa_buffer_attr* attr,
                                                pa_stream_request_cb_t on_write, void* data) {
    pa_stream* stream = pa_stream_new(connection.context(), "guest audio", &spec, nullptr);
    if (stream == nullptr) {
        return std::unexpected(connection.error_text());
    }
    pa_stream_set_state_callback(stream, &PulseConnection::on_stream_state, &connection);
    pa_stream_set_write_callback(stream, on_write, data);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream, sink ? sink->c_str() : nullptr, attr, flags, nullptr,
                                   nullptr) < 0) {
        pa_stream_unref(stream);
        return std::unexpected(connection.error_text());
    }
    for (;;) {
        const pa_stream_state_t s = pa_stream_get_state(stream);
        if (s == PA_STREAM_READY) {
            return stream;
        }
        if (!PA_STREAM_IS_GOOD(s)) {
            std::string text = connection.error_text();
            pa_stream_unref(stream);
            return std::unexpected(text);
        }
        pa_threaded_mainloop_wait(connection.loop());
    }
}

// The renderer's event: the loop's thread sets it when the stream wants data or anything
// changes; the renderer waits for it at most 200 ms at a time, so that it sees `stop`.
class RenderEvent {
public:
    RenderEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~RenderEvent() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RenderEvent(const RenderEvent&) = delete;
    RenderEvent& operator=(const RenderEvent&) = delete;
    bool valid() const { return fd_ >= 0; }
    static void set(void* data) {
        const std::uint64_t one = 1;
        (void)!write(static_cast<RenderEvent*>(data)->fd_, &one, sizeof(one));
    }
    // True when signalled within the time-out.
    bool wait(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        std::uint64_t count = 0;
        (void)!read(fd_, &count, sizeof(count));
        return true;
    }

private:
    int fd_;
};

// Suspends or resumes a sink, so that its card is free for exclusive use and taken back
// after. Loop lock taken inside.
bool suspend_sink(PulseConnection& connection, const std::string& sink, bool suspend) {
    PulseConnection::Lock lock(connection);
    struct Ctx {
        bool ok = false;
        pa_threaded_mainloop* loop;
    } ctx{false, connection.loop()};
    pa_operation* op = pa_context_suspend_sink_by_name(
        connection.context(), sink.c_str(), suspend ? 1 : 0,
        [](pa_context*, int success, void* data) {
            auto* c = static_cast<Ctx*>(data);
            c->ok = success != 0;
            pa_threaded_mainloop_signal(c->loop, 0);
        },
        &ctx);
    if (op == nullptr) {
        return false;
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && connection.good()) {
        pa_threaded_mainloop_wait(connection.loop());
    }
    pa_operation_unref(op);
    return ctx.ok;
}

struct RenderStream {
    RenderEvent event;
    PulseConnection connection;
    pa_stream* stream = nullptr;
    std::unique_ptr<AlsaStream> exclusive;
    std::optional<std::string> suspended_sink; // given back to the server at the end
    ~RenderStream() {
        exclusive.reset();
        if (suspended_sink && connection.ready()) {
            suspend_sink(connection, *suspended_sink, false);
        }
        if (stream != nullptr) {
            PulseConnection::Lock lock(connection);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
    }
};

std::int64_t latency_100ns(pa_stream* stream) {
    pa_usec_t us = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &us, &negative) < 0 || negative != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(us) * 10;
}

// The render loop; the stream's main loop calls back only to wake it.
void render(RenderStream& out, const OpenedOutput& opened, RendererStart& start, MixState& mix) {
    raise_priority();
    const std::size_t frame_bytes = opened.channels * bytes_per_sample(opened.format);
    double estimate = 0;
    bool estimated = false;
    while (!start.stop->load()) {
        if (!out.event.wait(200)) {
            continue;
        }
        PulseConnection::Lock lock(out.connection);
        if (!out.connection.good() || pa_stream_get_state(out.stream) != PA_STREAM_READY) {
            KT_LOG_WARN(kRendererTarget, "audio output stopped: {}", out.connection.error_text());
            start.output_failed->store(true);
            return;
        }
        const std::size_t writable = pa_stream_writable_size(out.stream);
        const std::size_t frames =
            writable == static_cast<std::size_t>(-1) ? 0 : writable / frame_bytes;
        if (frames == 0) {
            continue;
        }
        void* data = nullptr;
        std::size_t bytes = frames * frame_bytes;
        if (pa_stream_begin_write(out.stream, &data, &bytes) < 0 || data == nullptr) {
            KT_LOG_WARN(kRendererTarget, "audio output stopped: {}", out.connection.error_text());
            start.output_failed->store(true);
            return;
        }
        const std::size_t n = bytes / frame_bytes;
        const std::span<const float> stereo = fill_output(mix, n);
        write_device_samples(stereo, opened.channels, opened.format,
                             std::span(static_cast<std::byte*>(data), n * frame_bytes));
        if (pa_stream_write(out.stream, data, n * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            KT_LOG_WARN(kRendererTarget, "audio output stopped: {}", out.connection.error_text());
            start.output_failed->store(true);
            return;
        }
        const double value = static_cast<double>(latency_100ns(out.stream)) / 10000.0;
        estimate = estimated ? estimate + (value - estimate) * kLatencySmoothing : value;
        estimated = true;
        std::unique_lock shared(mix.shared->mutex, std::try_to_lock);
        if (shared.owns_lock()) {
            mix.shared->fields.device_latency_ms = static_cast<float>(estimate);
        }
    }
}

class PulseFallbackStream final : public FallbackStream {
public:
    PulseFallbackStream() : loop_(pa_threaded_mainloop_new()) {}
    ~PulseFallbackStream() override {
        if (loop_ == nullptr) {
            return;
        }
        pa_threaded_mainloop_stop(loop_);
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }

    std::string buffer_text() const override { return buffer_text_; }

    // `fill` runs on the main loop's thread for every period; `on_error`, when given, at a
    // stream failure. A non-zero `buffer_frames` asks for that buffer instead of the server's
    // default.
    std::expected<void, std::string> start(const OutputDevice& device, const FallbackConfig& config,
                                           std::function<void(std::span<std::byte>)> fill,
                                           std::function<void(const std::string&)> on_error = {},
                                           std::uint32_t buffer_frames = 0) {
        fill_ = std::move(fill);
        on_error_ = std::move(on_error);
        config_ = config;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        pa_context_set_state_callback(
            context_,
            [](pa_context*, void* l) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
            },
            loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_) < 0) {
            return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
        }
        pa_threaded_mainloop_lock(loop_);
        auto unlock = [this] { pa_threaded_mainloop_unlock(loop_); };
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(context_);
            if (s == PA_CONTEXT_READY) {
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(s)) {
                std::string text = pa_strerror(pa_context_errno(context_));
                unlock();
                return std::unexpected(text);
            }
            pa_threaded_mainloop_wait(loop_);
        }
        const std::uint32_t frame = config_.channels * 4u;
        pa_buffer_attr asked{};
        asked.maxlength = static_cast<std::uint32_t>(-1);
        // The callback fills `buffer_frames` at a time; four of them queued keep a busy machine
        // from running the server dry, which would skip what is written late.
        asked.tlength = 4 * buffer_frames * frame;
        asked.prebuf = static_cast<std::uint32_t>(-1);
        asked.minreq = buffer_frames * frame;
        asked.fragsize = static_cast<std::uint32_t>(-1);
        // An asked buffer is the stream's own: the server does not trade it for sink latency.
        auto connected = buffer_frames > 0 ? connect_stream(device, &asked, PA_STREAM_NOFLAGS)
                                           : connect_stream(device, nullptr);
        if (!connected) {
            const std::string first = connected.error();
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = 128 * frame;
            attr.prebuf = static_cast<std::uint32_t>(-1);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            KT_LOG_WARN(kTarget, "audio output: default buffer refused ({}), trying fixed 128",
                        first);
            connected = connect_stream(device, &attr);
            buffer_text_ = "fixed 128";
        }
        if (connected) {
            const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
            granted_frames_ = got != nullptr ? got->minreq / frame : 0;
        }
        unlock();
        if (!connected) {
            return std::unexpected(connected.error());
        }
        return {};
    }

    // What the server asks the callback to fill at a time, in frames.
    std::uint32_t granted_frames() const { return granted_frames_; }

private:
    std::expected<void, std::string>
    connect_stream(const OutputDevice& device, const pa_buffer_attr* attr,
                   pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY) {
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config_.rate,
                                  static_cast<std::uint8_t>(config_.channels)};
        stream_ = pa_stream_new(context_, "guest audio", &spec, nullptr);
        if (stream_ == nullptr) {
            return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
        }
        pa_stream_set_state_callback(stream_, &PulseFallbackStream::on_state, this);
        pa_stream_set_write_callback(stream_, &PulseFallbackStream::on_write, this);
        const char* sink = device.endpoint ? device.endpoint->c_str() : nullptr;
        if (pa_stream_connect_playback(stream_, sink, attr, flags, nullptr, nullptr) < 0) {
            return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
        }
        for (;;) {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            if (s == PA_STREAM_READY) {
                return {};
            }
            if (!PA_STREAM_IS_GOOD(s)) {
                return std::unexpected(std::string(pa_strerror(pa_context_errno(context_))));
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    static void on_state(pa_stream* s, void* data) {
        auto* self = static_cast<PulseFallbackStream*>(data);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
            const std::string text = pa_strerror(pa_context_errno(self->context_));
            KT_LOG_WARN(kTarget, "audio output stream error: {}", text);
            if (self->on_error_) {
                self->on_error_(text);
            }
        }
        pa_threaded_mainloop_signal(self->loop_, 0);
    }

    // Runs on the main loop's thread; the mix is only ever try-locked there.
    static void on_write(pa_stream* s, size_t nbytes, void* data) {
        auto* self = static_cast<PulseFallbackStream*>(data);
        void* buffer = nullptr;
        if (pa_stream_begin_write(s, &buffer, &nbytes) < 0 || buffer == nullptr) {
            return;
        }
        const std::size_t frame = self->config_.channels * bytes_per_sample(self->config_.format);
        nbytes -= nbytes % frame;
        self->fill_(std::span(static_cast<std::byte*>(buffer), nbytes));
        pa_stream_write(s, buffer, nbytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::function<void(std::span<std::byte>)> fill_;
    std::function<void(const std::string&)> on_error_;
    FallbackConfig config_;
    std::string buffer_text_ = "default";
    std::uint32_t granted_frames_ = 0;
};

class PulsePlatform final : public OutputPlatform {
public:
    std::expected<std::vector<OutputDevice>, std::string> output_devices() override {
        auto view = PulseQuery().run();
        if (!view) {
            return std::unexpected(view.error());
        }
        std::vector<OutputDevice> out;
        for (const SinkView& s : view->sinks) {
            out.push_back({s.description, s.name});
        }
        return out;
    }

    std::optional<OutputDevice> default_output_device() override {
        auto view = PulseQuery().run();
        if (!view) {
            return std::nullopt;
        }
        const SinkView* sink = find_sink(*view, std::nullopt);
        if (sink == nullptr) {
            return std::nullopt;
        }
        return OutputDevice{sink->description, std::nullopt};
    }

    void run_renderer(RendererStart start) override {
        auto out = std::make_unique<RenderStream>();
        auto opened = open_renderer(start, *out);
        if (!opened) {
            (void)start.report.send(opened.error());
            return;
        }
        if (!start.report.send(*opened)) {
            return;
        }
        start.report.reset();
        auto mix = start.mix.recv();
        if (!mix || !*mix) {
            return;
        }
        if (out->exclusive) {
            render_alsa(*out->exclusive, start, **mix);
        } else {
            render(*out, *opened, start, **mix);
        }
    }

    std::expected<FallbackConfig, std::string>
    fallback_config(const OutputDevice& device) override {
        auto view = PulseQuery().run();
        if (!view) {
            return std::unexpected(view.error());
        }
        const SinkView* sink = find_sink(*view, device.endpoint);
        if (sink == nullptr) {
            return std::unexpected("output device not found: " + device.name);
        }
        return FallbackConfig{sink->rate, std::max<std::uint16_t>(sink->channels, 2),
                              DeviceSampleFormat::F32};
    }

    std::expected<std::unique_ptr<FallbackStream>, std::string>
    start_fallback_stream(const OutputDevice& device, const FallbackConfig& config,
                          std::shared_ptr<LockedMix> mix) override {
        auto stream = std::make_unique<PulseFallbackStream>();
        auto started =
            stream->start(device, config, [mix = std::move(mix), config](std::span<std::byte> out) {
                fill_fallback(*mix, config.channels, config.format, out);
            });
        if (!started) {
            return std::unexpected("start: " + started.error());
        }
        return stream;
    }

private:
    std::expected<OpenedOutput, std::string> open_renderer(const RendererStart& start,
                                                           RenderStream& out) {
        auto view = PulseQuery().run();
        if (!view) {
            return std::unexpected(view.error());
        }
        const SinkView* sink = find_sink(*view, start.endpoint);
        if (sink == nullptr) {
            return std::unexpected(std::string("périphérique débranché"));
        }
        if (!out.event.valid()) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
        auto connected = out.connection.connect(kClientName, &RenderEvent::set, &out.event);
        if (!connected) {
            return std::unexpected(connected.error());
        }
        OpenedOutput opened;
        if (start.exclusive) {
            auto exclusive = open_exclusive(*sink, start, out);
            if (exclusive) {
                return *exclusive;
            }
            opened.exclusive_refusal = exclusive.error();
            KT_LOG_WARN(kRendererTarget,
                        "audio output: exclusive mode refused ({}), shared mode instead",
                        *opened.exclusive_refusal);
        }
        opened.rate = sink->rate;
        opened.channels = 2;
        opened.format = DeviceSampleFormat::F32;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, opened.rate, 2};
        const std::uint32_t frame_bytes = 8;
        // Low latency: about 2.7 ms periods and max(2 periods, 20 ms) queued. The server relays
        // each request through the client library's own thread, and below about 20 ms a busy
        // machine leaves gaps in the sound.
        const std::uint32_t period = std::max<std::uint32_t>(opened.rate / 375, 1);
        const std::uint32_t target = std::max(2 * period, opened.rate * 20 / 1000);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = target * frame_bytes;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = period * frame_bytes;
        attr.fragsize = static_cast<std::uint32_t>(-1);
        PulseConnection::Lock lock(out.connection);
        auto stream =
            playback(out.connection, start.endpoint, spec, &attr, &on_writable, &out.event);
        if (stream) {
            opened.mode = OutputMode::SharedLowLatency;
            opened.period = period;
            opened.buffer = target;
        } else {
            KT_LOG_INFO(kRendererTarget,
                        "audio output: low-latency shared mode refused ({}), default period",
                        stream.error());
            stream =
                playback(out.connection, start.endpoint, spec, nullptr, &on_writable, &out.event);
            if (!stream) {
                return std::unexpected(stream.error());
            }
            opened.mode = OutputMode::SharedDefault;
            opened.period = std::max<std::uint32_t>(opened.rate / 100, 1);
            const pa_buffer_attr* got = pa_stream_get_buffer_attr(*stream);
            opened.buffer = got != nullptr ? got->tlength / frame_bytes : opened.period;
        }
        out.stream = *stream;
        opened.stream_latency = latency_100ns(out.stream);
        return opened;
    }

    // The sink's card opened directly, the sink suspended meanwhile so that the server lets go
    // of the card.
    static std::expected<OpenedOutput, std::string>
    open_exclusive(const SinkView& sink, const RendererStart& start, RenderStream& out) {
        if (!sink.hw) {
            return std::unexpected(std::string("aucun périphérique matériel pour cette sortie"));
        }
        const bool suspended = suspend_sink(out.connection, sink.name, true);
        auto stream = open_alsa_exclusive(*sink.hw, start.stream_rate, sink.rate,
                                          std::max<std::uint16_t>(sink.channels, 2));
        if (!stream) {
            if (suspended) {
                suspend_sink(out.connection, sink.name, false);
            }
            return std::unexpected(stream.error());
        }
        if (suspended) {
            out.suspended_sink = sink.name;
        }
        out.exclusive = std::move(*stream);
        return out.exclusive->opened;
    }

    static void on_writable(pa_stream*, size_t, void* data) { RenderEvent::set(data); }
};

} // namespace

std::shared_ptr<OutputPlatform> system_output_platform() {
    static const auto platform = std::make_shared<PulsePlatform>();
    return platform;
}

namespace {

class PulseCallbackOutput final : public CallbackOutput {
public:
    PulseCallbackOutput(std::unique_ptr<PulseFallbackStream> stream, CallbackOutputFormat format)
        : stream_(std::move(stream)), format_(format) {}
    const CallbackOutputFormat& format() const override { return format_; }
    std::uint32_t buffer_frames() const override { return stream_->granted_frames(); }

private:
    std::unique_ptr<PulseFallbackStream> stream_;
    CallbackOutputFormat format_;
};

} // namespace

std::expected<std::unique_ptr<CallbackOutput>, CallbackOutputFailure>
open_callback_output(const std::optional<std::string>& device,
                     const std::function<OutputFill(const CallbackOutputFormat&)>& make_fill,
                     std::function<void(const std::string&)> on_error,
                     std::uint32_t buffer_frames) {
    const auto platform = system_output_platform();
    std::optional<OutputDevice> chosen;
    if (device) {
        auto devices = platform->output_devices();
        if (!devices) {
            return std::unexpected(
                CallbackOutputFailure{CallbackOutputFailure::Kind::List, devices.error()});
        }
        for (auto& d : *devices) {
            if (d.name == *device) {
                chosen = std::move(d);
                break;
            }
        }
    }
    if (!chosen) {
        chosen = platform->default_output_device();
    }
    if (!chosen) {
        return std::unexpected(CallbackOutputFailure{CallbackOutputFailure::Kind::NoDevice, ""});
    }
    auto config = platform->fallback_config(*chosen);
    if (!config) {
        return std::unexpected(
            CallbackOutputFailure{CallbackOutputFailure::Kind::Unavailable, config.error()});
    }
    const CallbackOutputFormat format{config->rate, config->channels, config->format};
    auto stream = std::make_unique<PulseFallbackStream>();
    auto started =
        stream->start(*chosen, *config, make_fill(format), std::move(on_error), buffer_frames);
    if (!started) {
        return std::unexpected(
            CallbackOutputFailure{CallbackOutputFailure::Kind::Unavailable, started.error()});
    }
    return std::make_unique<PulseCallbackOutput>(std::move(stream), format);
}

} // namespace kt_audio
