// The DAW's sound without its plug-in, on PulseAudio: the DAW's streams are the server's sink
// inputs whose process id belongs to the DAW's family. A capture records the family's playing
// stream through a record stream attached to that sink input, where it plays: the host's own
// routing stays as the host made it, and the host hears its DAW without added delay. The
// session meter reads the streams' state, peak and rate.

#include "kt_audio/loopback.hpp"
#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "linux/jack_capture.hpp"
#include "linux/process_family.hpp"
#include "linux/pulse_connection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <thread>
#include <unistd.h>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::process_loopback";
constexpr const char* kCaptureClientName = "Kestrune capture";
constexpr auto kStartWait = std::chrono::seconds(6);
constexpr auto kStopPoll = std::chrono::milliseconds(100);
// The server's peak detector answers one value per fragment, here every 10 ms.
constexpr std::uint32_t kPeakRate = 100;

struct SinkInput {
    std::uint32_t index = 0;
    std::uint32_t pid = 0;
    std::uint32_t sink = 0;
    bool corked = false;
};

struct ServerState {
    std::vector<SinkInput> inputs;
    std::vector<std::pair<std::uint32_t, std::string>> sink_names;   // (sink index, name)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sink_rates; // (sink index, rate)
    std::vector<std::pair<std::uint32_t, std::string>> sink_monitors;
    std::string default_sink;
    std::uint32_t default_rate = 0;
};

std::optional<std::uint32_t> process_id(const pa_proplist* props) {
    const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(text, text + std::strlen(text), pid);
    if (error != std::errc() || *end != '\0') {
        return std::nullopt;
    }
    return pid;
}

// One client connection on a threaded loop; queries answer synchronously.
class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // `realtime`: the loop's thread carries the DAW's samples and joins the Pro Audio class.
    std::expected<void, std::string> connect(bool realtime = false) {
        return conn_.connect(kCaptureClientName, nullptr, nullptr, realtime);
    }

    // Sink inputs, sinks and the server's default; loop lock taken inside.
    ServerState state() {
        ServerState out;
        pa_threaded_mainloop_lock(loop());
        int pending = 3;
        struct Ctx {
            ServerState* out;
            int* pending;
            pa_threaded_mainloop* loop;
        } ctx{&out, &pending, loop()};
        wait_op(pa_context_get_server_info(
            context(),
            [](pa_context*, const pa_server_info* i, void* data) {
                auto* c = static_cast<Ctx*>(data);
                if (i != nullptr && i->default_sink_name != nullptr) {
                    c->out->default_sink = i->default_sink_name;
                }
                --*c->pending;
                pa_threaded_mainloop_signal(c->loop, 0);
            },
            &ctx));
        wait_op(pa_context_get_sink_input_info_list(
            context(),
            [](pa_context*, const pa_sink_input_info* i, int eol, void* data) {
                auto* c = static_cast<Ctx*>(data);
                if (eol != 0 || i == nullptr) {
                    --*c->pending;
                    pa_threaded_mainloop_signal(c->loop, 0);
                    return;
                }
                if (auto pid = process_id(i->proplist)) {
                    c->out->inputs.push_back({i->index, *pid, i->sink, i->corked != 0});
                }
            },
            &ctx));
        wait_op(pa_context_get_sink_info_list(
            context(),
            [](pa_context*, const pa_sink_info* i, int eol, void* data) {
                auto* c = static_cast<Ctx*>(data);
                if (eol != 0 || i == nullptr) {
                    --*c->pending;
                    pa_threaded_mainloop_signal(c->loop, 0);
                    return;
                }
                c->out->sink_rates.emplace_back(i->index, i->sample_spec.rate);
                c->out->sink_names.emplace_back(i->index, i->name);
                c->out->sink_monitors.emplace_back(
                    i->index, i->monitor_source_name != nullptr ? i->monitor_source_name : "");
                if (c->out->default_sink == i->name) {
                    c->out->default_rate = i->sample_spec.rate;
                }
            },
            &ctx));
        pa_threaded_mainloop_unlock(loop());
        return out;
    }

    // A peak-detect record stream on one sink input: the server sends one value per fragment,
    // which the loop's thread folds into `peak` until the owner takes it. Loop lock taken
    // inside; nullptr when the stream cannot be made.
    struct PeakStream {
        pa_stream* stream = nullptr;
        float peak = 0;
    };
    std::unique_ptr<PeakStream> open_peak_stream(std::uint32_t sink_input,
                                                 const std::string& monitor) {
        auto meter = std::make_unique<PeakStream>();
        pa_threaded_mainloop_lock(loop());
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kPeakRate, 1};
        meter->stream = pa_stream_new(context(), "DAW meter", &spec, nullptr);
        if (meter->stream == nullptr) {
            pa_threaded_mainloop_unlock(loop());
            return nullptr;
        }
        pa_stream_set_monitor_stream(meter->stream, sink_input);
        pa_stream_set_state_callback(
            meter->stream,
            [](pa_stream*, void* l) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
            },
            loop());
        pa_stream_set_read_callback(
            meter->stream,
            [](pa_stream* s, size_t, void* data) {
                auto* m = static_cast<PeakStream*>(data);
                const void* bytes = nullptr;
                size_t n = 0;
                while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &bytes, &n) == 0 &&
                       n > 0) {
                    if (bytes != nullptr) {
                        const auto* values = static_cast<const float*>(bytes);
                        for (size_t i = 0; i < n / sizeof(float); ++i) {
                            // A NaN leaves the peak as it is.
                            if (std::fabs(values[i]) > m->peak) {
                                m->peak = std::fabs(values[i]);
                            }
                        }
                    }
                    pa_stream_drop(s);
                }
            },
            meter.get());
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = sizeof(float);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(meter->stream, monitor.empty() ? nullptr : monitor.c_str(),
                                     &attr, flags) < 0) {
            pa_stream_set_read_callback(meter->stream, nullptr, nullptr);
            pa_stream_set_state_callback(meter->stream, nullptr, nullptr);
            pa_stream_unref(meter->stream);
            pa_threaded_mainloop_unlock(loop());
            return nullptr;
        }
        while (pa_stream_get_state(meter->stream) == PA_STREAM_CREATING) {
            pa_threaded_mainloop_wait(loop());
        }
        pa_threaded_mainloop_unlock(loop());
        return meter;
    }

    // The peak since the stream opened or the previous take.
    float take_peak(PeakStream& meter) {
        pa_threaded_mainloop_lock(loop());
        const float value = meter.peak;
        meter.peak = 0;
        pa_threaded_mainloop_unlock(loop());
        return value;
    }

    void close_peak_stream(PeakStream& meter) {
        pa_threaded_mainloop_lock(loop());
        pa_stream_set_read_callback(meter.stream, nullptr, nullptr);
        pa_stream_set_state_callback(meter.stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(meter.stream))) {
            pa_stream_disconnect(meter.stream);
        }
        pa_stream_unref(meter.stream);
        pa_threaded_mainloop_unlock(loop());
    }

    bool stream_good(const PeakStream& meter) {
        pa_threaded_mainloop_lock(loop());
        const bool good = PA_STREAM_IS_GOOD(pa_stream_get_state(meter.stream));
        pa_threaded_mainloop_unlock(loop());
        return good;
    }

    bool connected() const { return conn_.ready(); }

    pa_threaded_mainloop* loop() const { return conn_.loop(); }
    pa_context* context() const { return conn_.context(); }
    std::string error_text() const { return conn_.error_text(); }

private:
    void wait_op(pa_operation* op) {
        if (op == nullptr) {
            return;
        }
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context()))) {
            pa_threaded_mainloop_wait(loop());
        }
        pa_operation_unref(op);
    }

    PulseConnection conn_;
};

std::optional<std::uint32_t> rate_of(const ServerState& s, std::uint32_t sink) {
    for (const auto& [index, rate] : s.sink_rates) {
        if (index == sink) {
            return rate;
        }
    }
    return std::nullopt;
}

std::string monitor_of(const ServerState& s, std::uint32_t sink) {
    for (const auto& [index, name] : s.sink_monitors) {
        if (index == sink) {
            return name;
        }
    }
    return {};
}

struct Reader {
    LoopbackCapture::Shared* shared;
    WakeSender* wake;
};

// Runs on the loop's thread: whole packets into the ring, or the packet is dropped whole.
void on_capture_read(pa_stream* s, size_t, void* data) {
    auto* r = static_cast<Reader*>(data);
    const void* bytes = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &bytes, &n) == 0 && n > 0) {
        const std::size_t floats = n / sizeof(float) & ~std::size_t{1};
        const bool ok = bytes == nullptr
                            ? r->shared->ring.write_silence(floats)
                            : r->shared->ring.write({static_cast<const float*>(bytes), floats});
        if (!ok) {
            r->shared->dropped_frames.fetch_add(floats / 2);
        }
        pa_stream_drop(s);
    }
    (void)r->wake->try_send(Wake{});
}

// A float stereo record stream on `source`, attached to one sink input when `input` is given;
// ready when it returns.
std::expected<pa_stream*, std::string> open_record(Client& client, std::uint32_t rate,
                                                   const std::string& source,
                                                   std::optional<std::uint32_t> input,
                                                   Reader& reader) {
    pa_threaded_mainloop_lock(client.loop());
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
    pa_stream* stream = pa_stream_new(client.context(), "DAW capture", &spec, nullptr);
    if (stream == nullptr) {
        pa_threaded_mainloop_unlock(client.loop());
        return std::unexpected("process loopback init: " + client.error_text());
    }
    if (input) {
        pa_stream_set_monitor_stream(stream, *input);
    }
    pa_stream_set_state_callback(
        stream,
        [](pa_stream*, void* l) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
        },
        client.loop());
    pa_stream_set_read_callback(stream, &on_capture_read, &reader);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = rate / 100 * 8; // 10 ms packets
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr, flags) <
        0) {
        std::string text = "process loopback init: " + client.error_text();
        pa_stream_unref(stream);
        pa_threaded_mainloop_unlock(client.loop());
        return std::unexpected(text);
    }
    while (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        pa_threaded_mainloop_wait(client.loop());
    }
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        std::string text = "process loopback init: " + client.error_text();
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        pa_threaded_mainloop_unlock(client.loop());
        return std::unexpected(text);
    }
    pa_threaded_mainloop_unlock(client.loop());
    return stream;
}

void close_record(Client& client, pa_stream* stream) {
    pa_threaded_mainloop_lock(client.loop());
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    pa_threaded_mainloop_unlock(client.loop());
}

bool record_alive(Client& client, pa_stream* stream) {
    pa_threaded_mainloop_lock(client.loop());
    const bool alive = pa_stream_get_state(stream) == PA_STREAM_READY;
    pa_threaded_mainloop_unlock(client.loop());
    return alive;
}

// What the capture thread answers once: the rate it records at, or why it cannot.
struct Started {
    std::optional<std::string> error;
    std::uint32_t rate = 0;
};

// A DAW on JACK has no stream on the sound server: its JACK client's ports are recorded until
// stop, the server goes or the ports do. False when the DAW has no JACK client.
bool capture_from_jack(std::span<const std::uint32_t> family,
                       const std::shared_ptr<LoopbackCapture::Shared>& shared, WakeSender& wake,
                       kt_core::Sender<Started>& started) {
    auto jack = open_jack_capture(family, shared, wake);
    if (!jack) {
        return false;
    }
    (void)started.try_send(Started{std::nullopt, (*jack)->rate()});
    started.reset();
    while (!shared->stop.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(kStopPoll);
        if (!(*jack)->alive()) {
            KT_LOG_INFO(kTarget, "process loopback ended: the DAW's JACK ports went");
            break;
        }
    }
    return true;
}

// The body of "kt-daw-loopback": records the family's stream into the ring until stop.
void run_capture(std::uint32_t pid, std::uint32_t rate,
                 std::shared_ptr<LoopbackCapture::Shared> shared, WakeSender wake,
                 kt_core::Sender<Started> started) {
    struct EndFlag {
        LoopbackCapture::Shared& shared;
        ~EndFlag() { shared.ended.store(true, std::memory_order_release); }
    } end{*shared};
    const std::vector<std::uint32_t> family = process_family(pid, read_process_parents());
    Client client;
    if (auto connected = client.connect(true); !connected) {
        if (!capture_from_jack(family, shared, wake, started)) {
            (void)started.try_send(
                Started{"process loopback unavailable: " + connected.error(), 0});
        }
        return;
    }
    const ServerState state = client.state();
    const auto in_family = [&](const SinkInput& i) {
        return std::find(family.begin(), family.end(), i.pid) != family.end();
    };
    // The stream that plays, else the first one: a DAW that opens another stream later, or
    // moves this one to another device, ends this capture and the fallback starts the next.
    auto input = std::find_if(state.inputs.begin(), state.inputs.end(),
                              [&](const SinkInput& i) { return in_family(i) && !i.corked; });
    if (input == state.inputs.end()) {
        input = std::find_if(state.inputs.begin(), state.inputs.end(), in_family);
    }
    if (input == state.inputs.end()) {
        if (!capture_from_jack(family, shared, wake, started)) {
            (void)started.try_send(
                Started{"process loopback: no audio stream of pid " + std::to_string(pid), 0});
        }
        return;
    }
    Reader reader{shared.get(), &wake};
    auto stream = open_record(client, rate, monitor_of(state, input->sink), input->index, reader);
    if (!stream) {
        (void)started.try_send(Started{stream.error(), 0});
        return;
    }
    (void)started.try_send(Started{std::nullopt, rate});
    started.reset();
    while (!shared->stop.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(kStopPoll);
        if (!record_alive(client, *stream)) {
            KT_LOG_INFO(kTarget, "process loopback ended: {}", client.error_text());
            break;
        }
    }
    close_record(client, *stream);
}

class PulseLoopbackPlatform final : public LoopbackPlatform {
public:
    ~PulseLoopbackPlatform() override { close_meters(); }

    // The meter's peak is what the server's detectors saw since the previous reading: their
    // streams stay open between readings, so that a sink which renders in long blocks is still
    // heard and the once-a-second check never waits for sound. A stream met for the first time
    // reads 0, which the fallback takes as a DAW that does not play yet.
    SessionMeterReading read_daw_session_meter(std::span<const std::uint32_t> pids) override {
        SessionMeterReading reading;
        if (!meter_client_ || !meter_client_->connected()) {
            close_meters();
            meter_client_ = std::make_unique<Client>();
            if (!meter_client_->connect()) {
                meter_client_.reset();
                return reading;
            }
        }
        Client& client = *meter_client_;
        const ServerState state = client.state();
        std::map<std::uint32_t, std::unique_ptr<Client::PeakStream>> kept;
        for (const SinkInput& input : state.inputs) {
            if (input.pid == 0 || std::find(pids.begin(), pids.end(), input.pid) == pids.end()) {
                continue;
            }
            const bool active = !input.corked;
            auto& meter = kept[input.index];
            // A stream that moves takes its detector with it: the server ends the detector,
            // and a fresh one is opened on the stream's new sink.
            if (auto it = meters_.find(input.index);
                it != meters_.end() && it->second && client.stream_good(*it->second)) {
                meter = std::move(it->second);
                meters_.erase(it);
            } else {
                meter = client.open_peak_stream(input.index, monitor_of(state, input.sink));
            }
            if (meter) {
                reading.peak = std::max(reading.peak, client.take_peak(*meter));
            }
            const SessionEntry entry{input.pid, active};
            if (std::find(reading.sessions.begin(), reading.sessions.end(), entry) ==
                reading.sessions.end()) {
                reading.sessions.push_back(entry);
            }
            if (!reading.session_found || (active && !reading.active_found)) {
                if (auto rate = rate_of(state, input.sink)) {
                    reading.rate = rate;
                }
            }
            reading.session_found = true;
            reading.active_found = reading.active_found || active;
        }
        close_meters(); // of the streams that went or left the DAW
        meters_ = std::move(kept);
        if (!reading.rate && state.default_rate != 0) {
            reading.rate = state.default_rate;
        }
        return reading;
    }

    std::expected<std::unique_ptr<LoopbackCapture>, std::string>
    start_process_loopback(std::uint32_t pid, std::uint32_t rate, WakeSender wake) override {
        auto shared = std::make_shared<LoopbackCapture::Shared>(rate);
        auto [started_tx, started_rx] = kt_core::Channel<Started>::bounded(1);
        auto thread =
            kt_core::spawn("kt-daw-loopback", [pid, rate, shared, wake = std::move(wake),
                                               started_tx = std::move(started_tx)]() mutable {
                run_capture(pid, rate, shared, std::move(wake), std::move(started_tx));
            });
        if (!thread) {
            return std::unexpected(thread.error().display());
        }
        auto answer = started_rx.recv_timeout(kStartWait);
        if (!answer) {
            shared->stop.store(true);
            thread->detach();
            return std::unexpected(std::string("process loopback did not start"));
        }
        if (answer->error) {
            (void)thread->join();
            return std::unexpected(*answer->error);
        }
        auto handle = std::make_shared<kt_core::JoinHandle>(std::move(*thread));
        // A JACK server runs at its own rate, which the capture then records at.
        return std::make_unique<LoopbackCapture>(shared, answer->rate, pid, [handle] {
            if (handle->joinable()) {
                (void)handle->join();
            }
        });
    }

private:
    void close_meters() {
        for (auto& [index, meter] : meters_) {
            if (meter) {
                meter_client_->close_peak_stream(*meter);
            }
        }
        meters_.clear();
    }

    // Used on the capture thread only, like every call of the platform.
    std::unique_ptr<Client> meter_client_;
    std::map<std::uint32_t, std::unique_ptr<Client::PeakStream>> meters_; // by sink input
};

} // namespace

std::shared_ptr<LoopbackPlatform> system_loopback_platform() {
    return std::make_shared<PulseLoopbackPlatform>();
}

} // namespace kt_audio
