#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_midi/input_stamps.hpp"
#include "kt_midi/jack.hpp"
#include "kt_rt/clock.hpp"
#include "linux/backend_ports.hpp"
#include "linux/jack_open.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <mutex>
#include <thread>

namespace kt_midi {
namespace {

// The client through which an input listens to another program's port.
constexpr const char* kInputClient = "Kestrune in";

// Room for four of the largest System Exclusive messages between two cycles.
constexpr size_t kRingBytes = 4 * 65536 + 4096;
constexpr auto kReadPeriod = std::chrono::milliseconds(1);

void quiet(const char*) {}

// The messages JACK prints when no server runs would land on the user's terminal.
void silence_jack() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(quiet);
        jack_set_info_function(quiet);
    });
}

struct ClientCloser {
    void operator()(jack_client_t* c) const { jack_client_close(c); }
};
using Client = std::unique_ptr<jack_client_t, ClientCloser>;

struct RingFree {
    void operator()(jack_ringbuffer_t* r) const { jack_ringbuffer_free(r); }
};
using Ring = std::unique_ptr<jack_ringbuffer_t, RingFree>;

// Opens that outlived their caller's wait and have not returned yet.
std::atomic<int> unanswered_opens{0};

// One open, shared by its caller and the thread inside libjack, whichever ends last frees it.
struct Opening {
    std::mutex m;
    bool done = false;
    bool abandoned = false; // the caller stopped waiting: a late client is the thread's to close
    jack_client_t* client = nullptr;
    jack_status_t status{};
};

// libjack's open has no time limit of its own: a server that stopped answering, or one that died
// leaving a socket that still accepts, keeps it waiting for good. It runs on a thread of its own
// that the caller waits for at most `limit`. libjack also lets one open run at a time, so while
// an abandoned one is still inside it a new one would only queue behind it: that one fails at
// once instead.
std::expected<Client, std::string> open_client(const char* name, std::chrono::milliseconds limit) {
    silence_jack();
    if (unanswered_opens.load() > 0) {
        return std::unexpected("an earlier JACK client open has not returned");
    }
    auto opening = std::make_shared<Opening>();
    auto thread = kt_core::spawn("jack-open", [opening, name = std::string(name)] {
        jack_status_t status{};
        jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
        std::unique_lock lock(opening->m);
        opening->done = true;
        if (!opening->abandoned) {
            opening->client = client;
            opening->status = status;
            return;
        }
        lock.unlock();
        if (client != nullptr) {
            jack_client_close(client);
        }
        unanswered_opens.fetch_sub(1);
    });
    if (!thread) {
        return std::unexpected(
            fmt::format("cannot start the JACK open thread: {}", thread.error().display()));
    }
    (void)thread->join_for(limit);
    std::lock_guard lock(opening->m);
    if (!opening->done) {
        opening->abandoned = true;
        unanswered_opens.fetch_add(1);
        return std::unexpected(
            fmt::format("the JACK server did not answer within {} ms", limit.count()));
    }
    if (opening->client == nullptr) {
        return std::unexpected(
            fmt::format("no JACK server (status 0x{:x})", unsigned(opening->status)));
    }
    return Client(opening->client);
}

// The writer puts a header and then its bytes: a reader takes the header only once both are
// there, or it would read a half-written message. Peeked, the message stays in the ring.
template <typename Header>
bool peek_header(jack_ringbuffer_t* ring, Header& header) {
    const size_t available = jack_ringbuffer_read_space(ring);
    if (available < sizeof header) {
        return false;
    }
    jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&header), sizeof header);
    return available >= sizeof header + header.size;
}

template <typename Header>
bool take_header(jack_ringbuffer_t* ring, Header& header) {
    if (!peek_header(ring, header)) {
        return false;
    }
    jack_ringbuffer_read_advance(ring, sizeof header);
    return true;
}

// Header of one message in an output ring: the frame at which it must sound and its length.
struct Record {
    jack_nframes_t frame;
    uint32_t size;
};

// One output: a client with one MIDI port. send() runs on the output thread, process() on JACK's.
class JackOut final : public MidiOutPort {
public:
    static std::expected<std::unique_ptr<JackOut>, std::string>
    open(const char* client_name, const char* port_name, std::string shown_name,
         std::optional<std::string> destination) {
        auto client = open_client(client_name, kJackOpenLimit);
        if (!client) {
            return std::unexpected(client.error());
        }
        auto out = std::unique_ptr<JackOut>(new JackOut(std::move(shown_name)));
        out->client_ = std::move(*client);
        out->ring_.reset(jack_ringbuffer_create(kRingBytes));
        if (!out->ring_) {
            return std::unexpected("jack_ringbuffer_create failed");
        }
        jack_ringbuffer_mlock(out->ring_.get());
        out->port_ = jack_port_register(out->client_.get(), port_name, JACK_DEFAULT_MIDI_TYPE,
                                        JackPortIsOutput, 0);
        if (out->port_ == nullptr) {
            return std::unexpected(fmt::format("cannot register the JACK port {}", port_name));
        }
        out->period_ = jack_get_buffer_size(out->client_.get());
        out->rate_ = jack_get_sample_rate(out->client_.get());
        // A message is handed over at most a lead (a period and the margin) before its time, so
        // its frame lies within a cycle or two of the one that reads it; 20 ms more of slack.
        out->max_ahead_ = static_cast<int32_t>(3 * out->period_ + out->rate_ / 50);
        jack_set_process_callback(out->client_.get(), &JackOut::process, out.get());
        if (jack_activate(out->client_.get()) != 0) {
            return std::unexpected("jack_activate failed");
        }
        if (destination) {
            const int rc =
                jack_connect(out->client_.get(), jack_port_name(out->port_), destination->c_str());
            if (rc != 0 && rc != EEXIST) {
                return std::unexpected(fmt::format("jack_connect({}) = {}", *destination, rc));
            }
        }
        return out;
    }

    ~JackOut() override { client_.reset(); }

    const std::string& name() const override { return name_; }

    uint64_t period_ns() const {
        return rate_ == 0 ? 0 : uint64_t{period_} * 1'000'000'000u / rate_;
    }

    // A message must be in the ring before the cycle that holds its frame begins, which may be
    // up to a period before its time; the margin covers a late wake of the output thread.
    uint64_t lead_ns() const override { return period_ns() + kLeadMarginNs; }

    // Handed over at its time without one: it sounds one period on, at the offset it had in the
    // cycle it came in, as a key pressed at that moment on a JACK keyboard would.
    std::expected<void, std::string> send(std::span<const uint8_t> message) override {
        return write(jack_frame_time(client_.get()) + period_, message);
    }

    std::expected<void, std::string> send_at(uint64_t time_ns,
                                             std::span<const uint8_t> message) override {
        // JACK's clock need not be ours: the time goes over as a distance from now.
        const auto ahead_us =
            static_cast<int64_t>(time_ns / 1000) - static_cast<int64_t>(kt_rt::now_ns() / 1000);
        const int64_t jack_us = static_cast<int64_t>(jack_get_time()) + ahead_us;
        const jack_nframes_t frame =
            jack_us <= 0 ? jack_frame_time(client_.get())
                         : jack_time_to_frames(client_.get(), static_cast<jack_time_t>(jack_us));
        return write(frame, message);
    }

    void reset() override {
        // All notes off and sustain off on every channel, as a driver reset does.
        for (uint8_t ch = 0; ch < 16; ++ch) {
            const uint8_t sustain_off[3] = {static_cast<uint8_t>(0xB0 | ch), 64, 0};
            const uint8_t notes_off[3] = {static_cast<uint8_t>(0xB0 | ch), 123, 0};
            (void)send(sustain_off);
            (void)send(notes_off);
        }
        // Two cycles let the process callback take them before the client goes.
        std::this_thread::sleep_for(std::chrono::nanoseconds(3 * period_ns()));
    }

private:
    static constexpr uint64_t kLeadMarginNs = 2'000'000;

    explicit JackOut(std::string name) : name_(std::move(name)) { carry_.reserve(65536); }

    std::expected<void, std::string> write(jack_nframes_t frame, std::span<const uint8_t> message) {
        if (message.empty()) {
            return {};
        }
        const Record record{frame, static_cast<uint32_t>(message.size())};
        if (jack_ringbuffer_write_space(ring_.get()) < sizeof record + message.size()) {
            return std::unexpected("JACK output ring full");
        }
        jack_ringbuffer_write(ring_.get(), reinterpret_cast<const char*>(&record), sizeof record);
        jack_ringbuffer_write(ring_.get(), reinterpret_cast<const char*>(message.data()),
                              message.size());
        return {};
    }

    static int process(jack_nframes_t frames, void* arg) {
        static_cast<JackOut*>(arg)->cycle(frames);
        return 0;
    }

    // A System Exclusive larger than what one cycle's buffer holds goes out in pieces over
    // several cycles; receivers put pieces back together.
    void cycle(jack_nframes_t frames) {
        void* buffer = jack_port_get_buffer(port_, frames);
        jack_midi_clear_buffer(buffer);
        const jack_nframes_t start = jack_last_frame_time(client_raw());
        jack_nframes_t last_offset = 0;
        while (true) {
            if (carry_done_ == carry_.size()) {
                Record record{};
                if (!peek_header(ring_.get(), record)) {
                    return;
                }
                // Frames wrap: the distance is read as signed. A message for a later cycle waits
                // in the ring; one whose frame has passed goes at once.
                // A frame further ahead than any hand-over can be was mapped while JACK's estimate
                // of its own clock was off (a starved driver): waiting for it would hold every
                // later message behind it for as long, so it goes at once.
                const auto ahead = static_cast<int32_t>(record.frame - start);
                const bool later = ahead >= static_cast<int32_t>(frames);
                if (later && ahead <= max_ahead_) {
                    return;
                }
                jack_ringbuffer_read_advance(ring_.get(), sizeof record);
                carry_.resize(record.size);
                jack_ringbuffer_read(ring_.get(), reinterpret_cast<char*>(carry_.data()),
                                     record.size);
                carry_done_ = 0;
                carry_offset_ = ahead < 0 || later ? 0 : static_cast<jack_nframes_t>(ahead);
            }
            const jack_nframes_t offset = std::max(carry_offset_, last_offset);
            const size_t room = jack_midi_max_event_size(buffer);
            if (room == 0) {
                return;
            }
            const size_t piece = std::min(room, carry_.size() - carry_done_);
            if (jack_midi_event_write(buffer, offset, carry_.data() + carry_done_, piece) != 0) {
                return;
            }
            carry_done_ += piece;
            last_offset = offset;
            if (carry_done_ < carry_.size()) {
                carry_offset_ = 0; // the rest at the start of the next cycle
                return;
            }
        }
    }

    jack_client_t* client_raw() const { return client_.get(); }

    std::string name_;
    Client client_;
    jack_port_t* port_ = nullptr;
    Ring ring_;
    jack_nframes_t period_ = 0;
    jack_nframes_t rate_ = 0;
    int32_t max_ahead_ = 0;
    // Owned by the process callback: the message being written out.
    std::vector<uint8_t> carry_;
    size_t carry_done_ = 0;
    jack_nframes_t carry_offset_ = 0;
};

// One input: events go from the process callback through a ring to a reading thread, which maps
// their frame times onto the shared clock, reassembles System Exclusive and calls the sink. The
// input listens to `source`, or (none) to whoever connects to its port.
class JackIn final : public MidiIn {
public:
    static std::expected<std::unique_ptr<JackIn>, std::string>
    open(const char* client_name, const char* port_name, std::string shown_name,
         std::optional<std::string> source, MidiSink sink) {
        auto client = open_client(client_name, kJackOpenLimit);
        if (!client) {
            return std::unexpected(client.error());
        }
        auto in = std::unique_ptr<JackIn>(new JackIn(std::move(shown_name), std::move(sink)));
        in->ring_.reset(jack_ringbuffer_create(kRingBytes));
        in->port_ = jack_port_register(client->get(), port_name, JACK_DEFAULT_MIDI_TYPE,
                                       JackPortIsInput, 0);
        if (!in->ring_ || in->port_ == nullptr) {
            return std::unexpected("cannot register the JACK input port");
        }
        jack_ringbuffer_mlock(in->ring_.get());
        in->client_ = std::move(*client);
        const jack_nframes_t rate = jack_get_sample_rate(in->client_.get());
        in->period_us_ =
            rate == 0 ? 0 : uint64_t{jack_get_buffer_size(in->client_.get())} * 1'000'000u / rate;
        in->same_clock_ = std::llabs(static_cast<int64_t>(jack_get_time()) -
                                     static_cast<int64_t>(kt_rt::now_us())) < 1000;
        jack_set_process_callback(in->client_.get(), &JackIn::process, in.get());
        if (jack_activate(in->client_.get()) != 0) {
            return std::unexpected("jack_activate failed");
        }
        if (source) {
            const int rc =
                jack_connect(in->client_.get(), source->c_str(), jack_port_name(in->port_));
            if (rc != 0 && rc != EEXIST) {
                return std::unexpected(fmt::format("jack_connect({}) = {}", *source, rc));
            }
        }
        in->reader_ = std::thread([raw = in.get()] { raw->read_loop(); });
        return in;
    }

    ~JackIn() override {
        // The callback goes first, then the reader: nothing reaches the sink after this.
        client_.reset();
        stop_.store(true);
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    const std::string& name() const override { return name_; }

private:
    struct Event {
        uint64_t time_us;
        uint32_t size;
    };

    JackIn(std::string name, MidiSink sink) : name_(std::move(name)), sink_(std::move(sink)) {}

    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackIn*>(arg);
        void* buffer = jack_port_get_buffer(self->port_, frames);
        const jack_nframes_t start = jack_last_frame_time(self->client_.get());
        const uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t ev{};
            if (jack_midi_event_get(&ev, buffer, i) != 0) {
                continue;
            }
            // What a cycle reads arrived during the period before it.
            const uint64_t at = jack_frames_to_time(self->client_.get(), start + ev.time);
            const Event header{at > self->period_us_ ? at - self->period_us_ : 0,
                               static_cast<uint32_t>(ev.size)};
            if (jack_ringbuffer_write_space(self->ring_.get()) < sizeof header + ev.size) {
                self->overflows_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            jack_ringbuffer_write(self->ring_.get(), reinterpret_cast<const char*>(&header),
                                  sizeof header);
            jack_ringbuffer_write(self->ring_.get(), reinterpret_cast<const char*>(ev.buffer),
                                  ev.size);
        }
        return 0;
    }

    void read_loop() {
        std::vector<uint8_t> bytes;
        while (!stop_.load()) {
            Event header{};
            if (!take_header(ring_.get(), header)) {
                std::this_thread::sleep_for(kReadPeriod);
                continue;
            }
            bytes.resize(header.size);
            jack_ringbuffer_read(ring_.get(), reinterpret_cast<char*>(bytes.data()), header.size);
            deliver(stamp(header.time_us), bytes);
        }
    }

    // JACK normally runs on our own monotonic clock and its stamps are taken as they are, within
    // the bounds the other systems keep (never ahead of now, never further back than a period
    // and a little). On another clock the map learns the offset.
    uint64_t stamp(uint64_t jack_us) {
        const uint64_t now = kt_rt::now_us();
        if (!same_clock_) {
            return times_.map(jack_us, now);
        }
        const uint64_t max_past = std::max<uint64_t>(20'000, period_us_ + 5'000);
        uint64_t t = std::clamp(jack_us, now > max_past ? now - max_past : 0, now);
        t = std::max(t, last_us_);
        last_us_ = t;
        return t;
    }

    void deliver(uint64_t t, std::span<const uint8_t> bytes) {
        if (bytes.empty()) {
            return;
        }
        // A piece of System Exclusive: its head, or a continuation of data bytes.
        if (bytes[0] == 0xF0 || (bytes[0] < 0x80 && assembling_)) {
            assembling_ = true;
            if (auto whole = sysex_.add(bytes)) {
                assembling_ = false;
                sink_(t, *whole);
            } else if (bytes.back() == 0xF7) {
                assembling_ = false;
            }
            return;
        }
        if (bytes[0] < 0x80 || bytes[0] == 0xFE) {
            return; // stray data, or active sensing
        }
        sink_(t, bytes);
    }

    std::string name_;
    MidiSink sink_;
    Client client_;
    jack_port_t* port_ = nullptr;
    Ring ring_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> overflows_{0};
    DeviceTimeMap times_;
    SysexAssembler sysex_;
    bool assembling_ = false;
    uint64_t period_us_ = 0;
    bool same_clock_ = false;
    uint64_t last_us_ = 0;
};

class JackBackend final : public MidiBackend {
public:
    JackBackend(Client client, std::string virtual_name)
        : client_(std::move(client)), virtual_name_(std::move(virtual_name)) {}

    std::vector<MidiPort> list_inputs() override { return list(JackPortIsOutput); }
    std::vector<MidiPort> list_outputs() override { return list(JackPortIsInput); }

    std::expected<std::unique_ptr<MidiOutPort>, std::string>
    open_output(const MidiPort& port) override {
        return handed_out<MidiOutPort>(JackOut::open(std::string(kHubOutputClient).c_str(),
                                                     std::string(kHubOutputPort).c_str(), port.name,
                                                     port.address));
    }

    std::expected<std::unique_ptr<MidiIn>, std::string> open_input(const MidiPort& port,
                                                                   MidiSink sink) override {
        return handed_out<MidiIn>(
            JackIn::open(kInputClient, "in", port.name, port.address, std::move(sink)));
    }

    std::expected<std::unique_ptr<MidiOutPort>, std::string> open_virtual_port() override {
        const std::string& name = virtual_name_;
        return virtual_port_made(JackOut::open(name.c_str(), name.c_str(), name, std::nullopt));
    }

    // Every port is a client of its own, and a client's name is taken once: the input's client
    // carries " in", and both ports carry the name itself.
    std::expected<std::unique_ptr<MidiOutPort>, std::string>
    open_virtual_output(std::string_view name) override {
        const std::string n(name);
        return handed_out<MidiOutPort>(JackOut::open(n.c_str(), n.c_str(), n, std::nullopt));
    }
    std::expected<std::unique_ptr<MidiIn>, std::string> open_virtual_input(std::string_view name,
                                                                           MidiSink sink) override {
        const std::string n(name);
        const std::string client = n + " in";
        return handed_out<MidiIn>(
            JackIn::open(client.c_str(), n.c_str(), n, std::nullopt, std::move(sink)));
    }

private:
    // Sources of MIDI are JACK output ports and destinations are input ports.
    std::vector<MidiPort> list(unsigned long flags) {
        std::vector<MidiPort> out;
        const char** names = jack_get_ports(client_.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
        if (names == nullptr) {
            return out;
        }
        for (uint32_t i = 0; names[i] != nullptr; ++i) {
            out.push_back(MidiPort{names[i], i, names[i]});
        }
        jack_free(static_cast<void*>(names));
        return out;
    }

    Client client_;
    std::string virtual_name_;
};

} // namespace

int jack_opens_unanswered() {
    return unanswered_opens.load();
}

std::expected<std::unique_ptr<MidiBackend>, std::string>
open_jack_backend(std::chrono::milliseconds limit, std::string_view virtual_name) {
    auto client = open_client("Kestrune list", limit);
    if (!client) {
        return std::unexpected(client.error());
    }
    return std::make_unique<JackBackend>(std::move(*client), std::string(virtual_name));
}

} // namespace kt_midi
