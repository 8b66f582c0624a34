// The guest's output on PulseAudio: devices are the server's sinks (named by their description),
// the renderer plays through a blocking playback stream with a small and then a default target
// latency, and the generic stream is a callback-driven stream on the threaded main loop.

#include "kt_audio/callback_output.hpp"
#include "kt_core/log.hpp"
#include "kt_rt/mmcss.hpp"
#include "linux/alsa_exclusive.hpp"
#include "linux/pulse_connection.hpp"
#include "output/output_platform.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <pulse/pulseaudio.h>
#include <vector>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::output";
constexpr const char* kRendererTarget = "kt_audio::output::pulse";
constexpr const char* kClientName = "Kestrune";
// What the low-latency stream keeps queued on the server. Each request and each write passes the
// server's main thread: on a machine loaded past its cores, or a virtual one whose processors are
// taken away for a few ms now and then, it can be late by more than two periods. The stream
// starts at 20 ms, which holds at light load from the first second; every 10 s without trouble
// it halves, down to two periods (3 ms at least), as a device would keep. An underrun, or a
// request that finds less than half a period still queued (the warning before the gap), doubles
// it, up to 192 ms, so a busy machine settles at the queue it needs and a quiet one at the
// latency the design asks.
constexpr std::uint32_t kStartSharedQueueMs = 20;
constexpr std::uint32_t kMinSharedQueueMs = 3;
constexpr std::uint32_t kMaxSharedQueueMs = 192;
constexpr auto kQueueShrinkAfter = std::chrono::seconds(10);
// A queue that was just resized answers with requests for the difference: not a near miss.
constexpr auto kQueueSettle = std::chrono::milliseconds(200);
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

// A short synchronous look at the server over a connection its caller drives: its default
// sink and every sink.
std::expected<ServerView, std::string> query_server(PulseConnection& connection) {
    ServerView view;
    bool server_done = false;
    bool sinks_done = false;
    struct Ctx {
        ServerView* view;
        bool* server_done;
        bool* sinks_done;
    } ctx{&view, &server_done, &sinks_done};
    pa_operation_unref(pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* c = static_cast<Ctx*>(data);
            if (info != nullptr && info->default_sink_name != nullptr) {
                c->view->default_sink = info->default_sink_name;
            }
            *c->server_done = true;
        },
        &ctx));
    pa_operation_unref(pa_context_get_sink_info_list(
        connection.context(),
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
    if (!connection.wait_until([&] { return server_done && sinks_done; })) {
        return std::unexpected(connection.error_text());
    }
    return view;
}

// The same on a connection of its own, for the callers that keep none.
std::expected<ServerView, std::string> query_server() {
    PulseConnection connection(PulseConnection::Driver::Caller);
    if (auto connected = connection.connect(kClientName); !connected) {
        return std::unexpected(connected.error());
    }
    return query_server(connection);
}

const SinkView* find_sink(const ServerView& view, const std::optional<std::string>& name) {
    const std::string& wanted = name ? *name : view.default_sink;
    const auto it = std::find_if(view.sinks.begin(), view.sinks.end(),
                                 [&](const SinkView& s) { return s.name == wanted; });
    return it == view.sinks.end() ? nullptr : &*it;
}

// Suspends or resumes a sink, so that its card is free for exclusive use and taken back
// after.
bool suspend_sink(PulseConnection& connection, const std::string& sink, bool suspend) {
    PulseConnection::Lock lock(connection);
    struct Ctx {
        bool ok = false;
        PulseConnection* connection;
    } ctx{false, &connection};
    pa_operation* op = pa_context_suspend_sink_by_name(
        connection.context(), sink.c_str(), suspend ? 1 : 0,
        [](pa_context*, int success, void* data) {
            auto* c = static_cast<Ctx*>(data);
            c->ok = success != 0;
            c->connection->signal();
        },
        &ctx);
    return connection.wait_operation(op) && ctx.ok;
}

std::int64_t latency_100ns(pa_stream* stream) {
    pa_usec_t us = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &us, &negative) < 0 || negative != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(us) * 10;
}

// The renderer's stream and everything its callbacks touch. The connection is driven by
// "kt-audio-out" itself, so that the server's request wakes the thread that renders, at its
// priority, and the period is filled inside the request's callback.
struct RenderStream {
    PulseConnection connection{PulseConnection::Driver::Caller};
    pa_stream* stream = nullptr;
    std::unique_ptr<AlsaStream> exclusive;
    std::optional<std::string> suspended_sink; // given back to the server at the end
    MixState* mix = nullptr;                   // from the opener, once the report is out
    std::size_t frame_bytes = 8;
    std::uint16_t channels = 2;
    DeviceSampleFormat format = DeviceSampleFormat::F32;
    std::uint32_t period_frames = 0;     // what the server asks for at a time
    std::uint32_t base_queue_frames = 0; // what the server is asked to keep queued at least,
    std::uint32_t queue_frames = 0;      // now,
    std::uint32_t max_queue_frames = 0;  // and at most
    std::chrono::steady_clock::time_point resized{};
    std::chrono::steady_clock::time_point last_trouble{};
    double estimate = 0;
    bool estimated = false;
    bool write_failed = false;

    ~RenderStream() {
        exclusive.reset();
        if (suspended_sink && connection.ready()) {
            suspend_sink(connection, *suspended_sink, false);
        }
        if (stream != nullptr) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
    }

    // Fills what the server asked for; never waits.
    void write(std::size_t wanted) noexcept {
        if (mix == nullptr || write_failed) {
            return;
        }
        const std::size_t frames = wanted / frame_bytes;
        if (frames == 0) {
            return;
        }
        adapt_queue(frames);
        void* data = nullptr;
        std::size_t bytes = frames * frame_bytes;
        if (pa_stream_begin_write(stream, &data, &bytes) < 0 || data == nullptr) {
            write_failed = true;
            return;
        }
        const std::size_t n = bytes / frame_bytes;
        const std::span<const float> stereo = fill_output(*mix, n);
        write_device_samples(stereo, channels, format,
                             std::span(static_cast<std::byte*>(data), n * frame_bytes));
        if (pa_stream_write(stream, data, n * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            write_failed = true;
            return;
        }
        const double value = static_cast<double>(latency_100ns(stream)) / 10000.0;
        estimate = estimated ? estimate + (value - estimate) * kLatencySmoothing : value;
        estimated = true;
        std::unique_lock shared(mix->shared->mutex, std::try_to_lock);
        if (shared.owns_lock()) {
            mix->shared->fields.device_latency_ms = static_cast<float>(estimate);
        }
    }

    static void on_write(pa_stream*, size_t bytes, void* data) {
        static_cast<RenderStream*>(data)->write(bytes);
    }
    // The server played silence because nothing was queued: a gap the playout never saw.
    static void on_underflow(pa_stream*, void* data) {
        auto* self = static_cast<RenderStream*>(data);
        if (self->mix == nullptr) {
            return;
        }
        note_device_underrun(*self->mix);
        const auto now = std::chrono::steady_clock::now();
        self->last_trouble = now;
        self->resize_queue(std::min(self->queue_frames * 2, self->max_queue_frames), now);
    }

    // Grows the queue when the server asked so late that less than half a period was left,
    // before it runs dry; shrinks it after a quiet spell.
    void adapt_queue(std::size_t requested) noexcept {
        const auto now = std::chrono::steady_clock::now();
        if (now - resized < kQueueSettle) {
            return;
        }
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
        if (attr == nullptr) {
            return;
        }
        const std::size_t granted = attr->tlength / frame_bytes;
        if (requested > period_frames &&
            granted - std::min(granted, requested) < period_frames / 2) {
            last_trouble = now;
            resize_queue(std::min(queue_frames * 2, max_queue_frames), now);
            return;
        }
        if (now - last_trouble >= kQueueShrinkAfter && queue_frames > base_queue_frames) {
            last_trouble = now;
            resize_queue(std::max(queue_frames / 2, base_queue_frames), now);
        }
    }

    void resize_queue(std::uint32_t frames, std::chrono::steady_clock::time_point now) noexcept {
        if (frames == queue_frames) {
            return;
        }
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
        if (attr == nullptr) {
            return;
        }
        queue_frames = frames;
        resized = now;
        pa_buffer_attr wanted = *attr;
        wanted.tlength = queue_frames * static_cast<std::uint32_t>(frame_bytes);
        wanted.prebuf = static_cast<std::uint32_t>(-1);
        if (pa_operation* op = pa_stream_set_buffer_attr(stream, &wanted, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
    }
};

// Connects a playback stream and waits until it plays or fails.
std::expected<pa_stream*, std::string> playback(RenderStream& out,
                                                const std::optional<std::string>& sink,
                                                const pa_sample_spec& spec,
                                                const pa_buffer_attr* attr) {
    PulseConnection& connection = out.connection;
    pa_stream* stream = pa_stream_new(connection.context(), "guest audio", &spec, nullptr);
    if (stream == nullptr) {
        return std::unexpected(connection.error_text());
    }
    pa_stream_set_state_callback(stream, &PulseConnection::on_stream_state, &connection);
    pa_stream_set_write_callback(stream, &RenderStream::on_write, &out);
    pa_stream_set_underflow_callback(stream, &RenderStream::on_underflow, &out);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream, sink ? sink->c_str() : nullptr, attr, flags, nullptr,
                                   nullptr) < 0) {
        pa_stream_unref(stream);
        return std::unexpected(connection.error_text());
    }
    const bool ready =
        connection.wait_until([&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; });
    if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
        std::string text = connection.error_text();
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        return std::unexpected(text);
    }
    return stream;
}

// The render loop: the connection's events run the stream's callbacks on this thread; a wait
// ends at the latest after 200 ms so that `stop` is seen.
void render(RenderStream& out, RendererStart& start, MixState& mix) {
    out.mix = &mix;
    // The first fill asks for the whole queue: no near miss.
    out.resized = std::chrono::steady_clock::now();
    out.last_trouble = out.resized;
    // The server's first request may have come before the mix did.
    const std::size_t writable = pa_stream_writable_size(out.stream);
    if (writable != static_cast<std::size_t>(-1)) {
        out.write(writable);
    }
    while (!start.stop->load()) {
        if (!out.connection.iterate(std::chrono::milliseconds(200)) || !out.connection.good() ||
            pa_stream_get_state(out.stream) != PA_STREAM_READY || out.write_failed) {
            KT_LOG_WARN(kRendererTarget, "audio output stopped: {}", out.connection.error_text());
            start.output_failed->store(true);
            out.mix = nullptr;
            return;
        }
    }
    out.mix = nullptr;
}

// A stream filled by a callback on the connection's own loop thread. With `realtime` that
// thread runs in the "Pro Audio" class, so that the server's requests for the guest's sound do
// not wait behind ordinary threads; the sample preview's fill reads what an ordinary thread
// decodes and keeps the loop ordinary too.
class PulseFallbackStream final : public FallbackStream {
public:
    explicit PulseFallbackStream(bool realtime) : realtime_(realtime) {}
    ~PulseFallbackStream() override {
        // The loop's thread stops first, so that no callback runs while the stream goes.
        if (connection_.loop() != nullptr) {
            pa_threaded_mainloop_stop(connection_.loop());
        }
        if (stream_ != nullptr) {
            // The context ends the stream after this object is gone: nothing may call back.
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    std::string buffer_text() const override { return buffer_text_; }

    // `fill` runs on the loop's thread for every period; `on_error`, when given, once at a
    // failure of the stream or of its connection (the sound server went away). A non-zero
    // `buffer_frames` asks for that buffer instead of the server's default.
    std::expected<void, std::string> start(const OutputDevice& device, const FallbackConfig& config,
                                           std::function<void(std::span<std::byte>)> fill,
                                           std::function<void(const std::string&)> on_error = {},
                                           std::uint32_t buffer_frames = 0) {
        fill_ = std::move(fill);
        on_error_ = std::move(on_error);
        config_ = config;
        if (auto connected =
                connection_.connect(kClientName, &PulseFallbackStream::on_change, this, realtime_);
            !connected) {
            return std::unexpected(connected.error());
        }
        PulseConnection::Lock lock(connection_);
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
        if (!connected) {
            return std::unexpected(connected.error());
        }
        const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream_);
        granted_frames_ = got != nullptr ? got->minreq / frame : 0;
        running_ = true;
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
        stream_ = pa_stream_new(connection_.context(), "guest audio", &spec, nullptr);
        if (stream_ == nullptr) {
            return std::unexpected(connection_.error_text());
        }
        pa_stream_set_state_callback(stream_, &PulseConnection::on_stream_state, &connection_);
        pa_stream_set_write_callback(stream_, &PulseFallbackStream::on_write, this);
        const char* sink = device.endpoint ? device.endpoint->c_str() : nullptr;
        if (pa_stream_connect_playback(stream_, sink, attr, flags, nullptr, nullptr) < 0) {
            return std::unexpected(connection_.error_text());
        }
        if (!connection_.wait_until(
                [&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) ||
            pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return std::unexpected(connection_.error_text());
        }
        return {};
    }

    // Any change of the connection's or the stream's state, on the loop's thread.
    static void on_change(void* data) {
        auto* self = static_cast<PulseFallbackStream*>(data);
        const bool failed =
            !self->connection_.good() ||
            (self->stream_ != nullptr && pa_stream_get_state(self->stream_) == PA_STREAM_FAILED);
        if (!failed || !self->running_ || self->reported_) {
            return;
        }
        self->reported_ = true;
        const std::string text = self->connection_.error_text();
        KT_LOG_WARN(kTarget, "audio output stream error: {}", text);
        if (self->on_error_) {
            self->on_error_(text);
        }
    }

    // Runs on the loop's thread; the mix is only ever try-locked there.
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

    PulseConnection connection_{PulseConnection::Driver::OwnThread};
    pa_stream* stream_ = nullptr;
    std::function<void(std::span<std::byte>)> fill_;
    std::function<void(const std::string&)> on_error_;
    FallbackConfig config_;
    std::string buffer_text_ = "default";
    std::uint32_t granted_frames_ = 0;
    bool realtime_;
    bool running_ = false;  // set once started, under the loop lock
    bool reported_ = false; // the failure went out once
};

class PulsePlatform final : public OutputPlatform {
public:
    std::expected<std::vector<OutputDevice>, std::string> output_devices() override {
        auto view = query_server();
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
        auto view = query_server();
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
        // Before the connection exists: the server's requests wake this thread directly.
        const auto registration = kt_rt::join_mmcss("Pro Audio", true);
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
            render(*out, start, **mix);
        }
    }

    std::expected<FallbackConfig, std::string>
    fallback_config(const OutputDevice& device) override {
        auto view = query_server();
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
                          std::shared_ptr<LockedMix> mix, OutputFailedFlag failed) override {
        auto stream = std::make_unique<PulseFallbackStream>(true);
        auto started = stream->start(
            device, config,
            [mix = std::move(mix), config](std::span<std::byte> out) {
                fill_fallback(*mix, config.channels, config.format, out);
            },
            [failed = std::move(failed)](const std::string&) { failed->store(true); });
        if (!started) {
            return std::unexpected("start: " + started.error());
        }
        return stream;
    }

private:
    std::expected<OpenedOutput, std::string> open_renderer(const RendererStart& start,
                                                           RenderStream& out) {
        if (auto connected = out.connection.connect(kClientName); !connected) {
            return std::unexpected(connected.error());
        }
        auto view = query_server(out.connection);
        if (!view) {
            return std::unexpected(view.error());
        }
        const SinkView* sink = find_sink(*view, start.endpoint);
        if (sink == nullptr) {
            return std::unexpected(std::string("périphérique débranché"));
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
        pa_buffer_attr attr{};
        attr.prebuf = static_cast<std::uint32_t>(-1);
        const std::uint32_t period = std::max<std::uint32_t>(opened.rate / 375, 1);
        const std::uint32_t least = std::max(2 * period, opened.rate * kMinSharedQueueMs / 1000);
        const std::uint32_t target = std::max(least, opened.rate * kStartSharedQueueMs / 1000);
        out.period_frames = period;
        out.base_queue_frames = least;
        out.queue_frames = target;
        out.max_queue_frames = std::max(target, opened.rate * kMaxSharedQueueMs / 1000);
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = target * frame_bytes;
        attr.minreq = period * frame_bytes;
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto stream = playback(out, start.endpoint, spec, &attr);
        if (stream) {
            opened.mode = OutputMode::SharedLowLatency;
            opened.period = period;
            opened.buffer = target;
        } else {
            KT_LOG_INFO(kRendererTarget,
                        "audio output: low-latency shared mode refused ({}), default period",
                        stream.error());
            stream = playback(out, start.endpoint, spec, nullptr);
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
    auto stream = std::make_unique<PulseFallbackStream>(false);
    auto started =
        stream->start(*chosen, *config, make_fill(format), std::move(on_error), buffer_frames);
    if (!started) {
        return std::unexpected(
            CallbackOutputFailure{CallbackOutputFailure::Kind::Unavailable, started.error()});
    }
    return std::make_unique<PulseCallbackOutput>(std::move(stream), format);
}

} // namespace kt_audio
