/*
 * Implements the MIDI backend on the ALSA sequencer. The backend's own handle only lists ports;
 * each port it opens gets a handle, and so a sequencer client, of its own, which makes their
 * lifetimes independent. Output turns bytes into sequencer events and sends them directly to the
 * subscribers on the caller's thread. Input runs the other way on a reader thread: each event's
 * stamp is mapped to the host clock, its bytes are decoded or, for System Exclusive, assembled,
 * and the result goes to the sink.
 */
#include "kt_core/log.hpp"
#include "kt_midi/alsa_seq.hpp"
#include "kt_midi/input_stamps.hpp"
#include "kt_rt/clock.hpp"
#include "linux/backend_ports.hpp"

#include <alsa/asoundlib.h>
#include <atomic>
#include <fmt/format.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace kt_midi {
namespace {

constexpr const char* kClientName = "Kestrune";

// Closing the handle also removes the client's ports and queues from the sequencer, so nothing
// here deletes them one by one.
struct SeqCloser {
    void operator()(snd_seq_t* s) const { snd_seq_close(s); }
};
using Seq = std::unique_ptr<snd_seq_t, SeqCloser>;

struct CoderFree {
    void operator()(snd_midi_event_t* c) const { snd_midi_event_free(c); }
};
using Coder = std::unique_ptr<snd_midi_event_t, CoderFree>;

std::string alsa_error(const char* what, int rc) {
    return fmt::format("{}: {}", what, snd_strerror(rc));
}

std::expected<Seq, std::string> open_seq(int mode) {
    snd_seq_t* seq = nullptr;
    // Opened in blocking mode; the input's reader thread switches its own handle to non-blocking
    // before it reads.
    const int rc = snd_seq_open(&seq, "default", mode, 0);
    if (rc < 0) {
        return std::unexpected(alsa_error("snd_seq_open", rc));
    }
    snd_seq_set_client_name(seq, kClientName);
    return Seq(seq);
}

std::string address_of(int client, int port) {
    return fmt::format("{}:{}", client, port);
}

// Reads back what address_of() writes: "128:0" gives client 128, port 0. With no sequencer handle
// passed, only numeric addresses can be resolved, not client names.
std::optional<snd_seq_addr_t> parse_address(const std::string& text) {
    snd_seq_addr_t addr{};
    if (snd_seq_parse_address(nullptr, &addr, text.c_str()) < 0) {
        return std::nullopt;
    }
    return addr;
}

// One output port of our client, connected to a destination or (virtual) left for others to
// subscribe to. Events go to the subscribers at once: the output thread times them.
class SeqOut final : public MidiOutPort {
public:
    static std::expected<std::unique_ptr<SeqOut>, std::string>
    open(std::string name, const char* port_name, std::optional<snd_seq_addr_t> destination) {
        auto seq = open_seq(SND_SEQ_OPEN_OUTPUT);
        if (!seq) {
            return std::unexpected(seq.error());
        }
        // Capabilities are named from the other side: others read from this port, so our output
        // port offers READ, and SUBS_READ lets them subscribe to it.
        const unsigned caps = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        const int port = snd_seq_create_simple_port(seq->get(), port_name, caps,
                                                    SND_SEQ_PORT_TYPE_MIDI_GENERIC |
                                                        SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0) {
            return std::unexpected(alsa_error("snd_seq_create_simple_port", port));
        }
        // Without a destination the port is only created, and events go to whoever subscribes
        // later.
        if (destination) {
            const int rc =
                snd_seq_connect_to(seq->get(), port, destination->client, destination->port);
            if (rc < 0) {
                return std::unexpected(alsa_error("snd_seq_connect_to", rc));
            }
        }
        snd_midi_event_t* coder = nullptr;
        // Sixteen bytes are enough, since send() never passes a System Exclusive through the
        // coder.
        if (const int rc = snd_midi_event_new(16, &coder); rc < 0) {
            return std::unexpected(alsa_error("snd_midi_event_new", rc));
        }
        auto out = std::unique_ptr<SeqOut>(new SeqOut(std::move(name)));
        // Until here the local handle owns the client, so every early return above closes it and
        // takes the port with it.
        out->seq_ = std::move(*seq);
        out->port_ = port;
        out->coder_.reset(coder);
        snd_midi_event_no_status(coder, 1); // every message carries its status byte
        return out;
    }

    const std::string& name() const override { return name_; }

    std::expected<void, std::string> send(std::span<const uint8_t> message) override {
        if (message.empty()) {
            return {};
        }
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        if (message[0] == 0xF0) {
            // The event points at the caller's bytes instead of copying them, so they must stay
            // valid until the direct output below returns. The cast is there because the call
            // takes a pointer to non-const data.
            snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(message.size()),
                                 const_cast<uint8_t*>(message.data()));
        } else {
            // Clears what an earlier incomplete message may have left in the coder, which would
            // otherwise mix with this one.
            snd_midi_event_reset_encode(coder_.get());
            const long used = snd_midi_event_encode(coder_.get(), message.data(),
                                                    static_cast<long>(message.size()), &ev);
            // An incomplete message is consumed without giving an event: 0x90 60 with no velocity
            // uses two bytes and leaves the type at NONE.
            if (used <= 0 || ev.type == SND_SEQ_EVENT_NONE) {
                return std::unexpected("not a MIDI message the sequencer knows");
            }
        }
        snd_seq_ev_set_source(&ev, port_);
        // Addressed to the subscribers rather than to one port, so a connected destination and a
        // virtual port's listeners are served by the same code.
        snd_seq_ev_set_subs(&ev);
        snd_seq_ev_set_direct(&ev);
        const int rc = snd_seq_event_output_direct(seq_.get(), &ev);
        if (rc < 0) {
            return std::unexpected(alsa_error("snd_seq_event_output_direct", rc));
        }
        return {};
    }

    void reset() override {
        // The pedal goes up first, because a receiver may keep notes sounding after all notes off
        // while its sustain is down. For ch 0 the bytes are B0 40 00, then B0 7B 00. A failed send
        // is ignored so that the remaining channels still get theirs.
        for (uint8_t ch = 0; ch < 16; ++ch) {
            const uint8_t sustain_off[3] = {static_cast<uint8_t>(0xB0 | ch), 64, 0};
            const uint8_t notes_off[3] = {static_cast<uint8_t>(0xB0 | ch), 123, 0};
            (void)send(sustain_off);
            (void)send(notes_off);
        }
        snd_seq_drain_output(seq_.get());
    }

private:
    explicit SeqOut(std::string name) : name_(std::move(name)) {}
    std::string name_;
    Seq seq_;
    int port_ = -1;
    Coder coder_;
};

// One input port of our client subscribed to a source, or (none) left for others to subscribe to,
// read by a thread of its own. A queue stamps each event in real time when it arrives in the
// kernel.
class SeqIn final : public MidiIn {
public:
    static std::expected<std::unique_ptr<SeqIn>, std::string>
    open(std::string name, const char* port_name, std::optional<snd_seq_addr_t> from,
         MidiSink sink) {
        auto seq = open_seq(SND_SEQ_OPEN_INPUT);
        if (!seq) {
            return std::unexpected(seq.error());
        }
        const int queue = snd_seq_alloc_queue(seq->get());
        if (queue < 0) {
            return std::unexpected(alsa_error("snd_seq_alloc_queue", queue));
        }
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        snd_seq_port_info_set_name(info, port_name);
        // The mirror of the output port: others write to this one, and SUBS_WRITE lets them
        // subscribe it to their events.
        snd_seq_port_info_set_capability(info,
                                         SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        snd_seq_port_info_set_type(info,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        snd_seq_port_info_set_timestamping(info, 1);
        snd_seq_port_info_set_timestamp_real(info, 1);
        snd_seq_port_info_set_timestamp_queue(info, queue);
        if (const int rc = snd_seq_create_port(seq->get(), info); rc < 0) {
            return std::unexpected(alsa_error("snd_seq_create_port", rc));
        }
        const int port = snd_seq_port_info_get_port(info);
        if (from) {
            if (const int rc = snd_seq_connect_from(seq->get(), port, from->client, from->port);
                rc < 0) {
                return std::unexpected(alsa_error("snd_seq_connect_from", rc));
            }
        }
        snd_seq_start_queue(seq->get(), queue, nullptr);
        snd_seq_drain_output(seq->get());
        snd_midi_event_t* coder = nullptr;
        if (const int rc = snd_midi_event_new(16, &coder); rc < 0) {
            return std::unexpected(alsa_error("snd_midi_event_new", rc));
        }
        // Turns running status off, so each decoded message begins with its status byte and
        // handle() can judge it by bytes[0].
        snd_midi_event_no_status(coder, 1);
        auto in = std::unique_ptr<SeqIn>(new SeqIn(std::move(name), std::move(sink)));
        in->seq_ = std::move(*seq);
        in->coder_.reset(coder);
        // Started last, because the loop uses the handle and the coder at once. The raw pointer
        // stays good when the unique_ptr is moved, and the destructor joins the thread before the
        // object goes.
        in->reader_ = std::thread([raw = in.get()] { raw->read_loop(); });
        return in;
    }

    // Once the join returns, the sink is not called again. The sink runs on the reader thread, so
    // it must not destroy this object: a thread cannot join itself.
    ~SeqIn() override {
        stop_.store(true);
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    const std::string& name() const override { return name_; }

private:
    SeqIn(std::string name, MidiSink sink) : name_(std::move(name)), sink_(std::move(sink)) {}

    void read_loop() {
        const int count = snd_seq_poll_descriptors_count(seq_.get(), POLLIN);
        std::vector<pollfd> fds(static_cast<size_t>(std::max(count, 0)));
        snd_seq_poll_descriptors(seq_.get(), fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
        // Without this the inner loop would block on an empty queue and stop_ would go unread. Now
        // an empty queue gives a negative result, which ends the inner loop and leads back to the
        // check.
        snd_seq_nonblock(seq_.get(), 1);
        while (!stop_.load()) {
            // Short polls so that closing never waits for the next message.
            if (poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            snd_seq_event_t* ev = nullptr;
            while (snd_seq_event_input(seq_.get(), &ev) >= 0 && ev != nullptr) {
                handle(*ev);
            }
        }
    }

    void handle(const snd_seq_event_t& ev) {
        // +1: a stamp of 0 means "none" to the map.
        const uint64_t device_us =
            uint64_t(ev.time.time.tv_sec) * 1'000'000u + ev.time.time.tv_nsec / 1000u + 1;
        // Done ahead of the filtering below, so events that are then dropped still help the map
        // follow the clock.
        const uint64_t t = times_.map(device_us, kt_rt::now_us());
        if (ev.type == SND_SEQ_EVENT_SYSEX) {
            const auto* data = static_cast<const uint8_t*>(ev.data.ext.ptr);
            // A long message comes as several events whose data belongs to the sequencer library,
            // so the assembler copies each piece. The whole message gets the time of its last
            // piece.
            if (auto whole = sysex_.add({data, ev.data.ext.len})) {
                sink_(t, *whole);
            }
            return;
        }
        uint8_t bytes[16];
        snd_midi_event_reset_decode(coder_.get());
        const long n = snd_midi_event_decode(coder_.get(), bytes, sizeof bytes, &ev);
        // Events that are not MIDI messages, such as subscription notices, decode to an error and
        // are dropped. So is active sensing (0xFE), a keep-alive that carries no music.
        if (n <= 0 || bytes[0] == 0xFE) {
            return;
        }
        sink_(t, std::span<const uint8_t>(bytes, static_cast<size_t>(n)));
    }

    std::string name_;
    MidiSink sink_;
    Seq seq_;
    Coder coder_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    // The map and the assembler are used only on the reader thread, so they need no lock.
    DeviceTimeMap times_;
    SysexAssembler sysex_;
};

class SeqBackend final : public MidiBackend {
public:
    explicit SeqBackend(Seq seq) : seq_(std::move(seq)) {}

    std::vector<MidiPort> list_inputs() override {
        // Our inputs are the ports others can read from, hence READ here and WRITE for the
        // outputs.
        return list(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    }
    std::vector<MidiPort> list_outputs() override {
        return list(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    }

    std::expected<std::unique_ptr<MidiOutPort>, std::string>
    open_output(const MidiPort& port) override {
        const auto to = parse_address(port.address);
        if (!to) {
            return std::unexpected(fmt::format("no sequencer port {}", port.address));
        }
        return handed_out<MidiOutPort>(SeqOut::open(port.name, "out", to));
    }

    std::expected<std::unique_ptr<MidiIn>, std::string> open_input(const MidiPort& port,
                                                                   MidiSink sink) override {
        const auto from = parse_address(port.address);
        if (!from) {
            return std::unexpected(fmt::format("no sequencer port {}", port.address));
        }
        return handed_out<MidiIn>(SeqIn::open(port.name, "in", from, std::move(sink)));
    }

    std::expected<std::unique_ptr<MidiOutPort>, std::string> open_virtual_port() override {
        const std::string name(kVirtualPortName);
        // No destination is given: the port waits for other programs to subscribe.
        return virtual_port_made(SeqOut::open(name, name.c_str(), std::nullopt));
    }

    std::expected<std::unique_ptr<MidiOutPort>, std::string>
    open_virtual_output(std::string_view name) override {
        const std::string n(name);
        return handed_out<MidiOutPort>(SeqOut::open(n, n.c_str(), std::nullopt));
    }
    std::expected<std::unique_ptr<MidiIn>, std::string> open_virtual_input(std::string_view name,
                                                                           MidiSink sink) override {
        const std::string n(name);
        return handed_out<MidiIn>(SeqIn::open(n, n.c_str(), std::nullopt, std::move(sink)));
    }

private:
    // Ports others may subscribe to with `caps`, the system's own announce port left out.
    std::vector<MidiPort> list(unsigned caps) {
        std::vector<MidiPort> out;
        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        // The query looks for the next client above the one set here, so -1 makes it start with
        // client 0. The port query below works the same way and has to be set back for each
        // client.
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq_.get(), client) >= 0) {
            const int id = snd_seq_client_info_get_client(client);
            if (id == SND_SEQ_CLIENT_SYSTEM) {
                continue;
            }
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq_.get(), port) >= 0) {
                // Both bits must be there: a port with READ but without SUBS_READ cannot be
                // subscribed to and is left out.
                if ((snd_seq_port_info_get_capability(port) & caps) != caps) {
                    continue;
                }
                // The index counts the ports kept, not those seen. Names may repeat, so opening a
                // port goes by the address.
                out.push_back(MidiPort{snd_seq_port_info_get_name(port),
                                       static_cast<uint32_t>(out.size()),
                                       address_of(id, snd_seq_port_info_get_port(port))});
            }
        }
        return out;
    }

    Seq seq_;
};

} // namespace

bool alsa_seq_present() {
    // Tests only that the device node exists; opening it can still fail, for example for lack of
    // permission.
    return access("/dev/snd/seq", F_OK) == 0;
}

std::expected<std::unique_ptr<MidiBackend>, std::string> open_alsa_seq_backend() {
    // This first open also shows whether the sequencer can be used at all: a failure is returned
    // as text and no backend is made.
    auto seq = open_seq(SND_SEQ_OPEN_DUPLEX);
    if (!seq) {
        return std::unexpected(seq.error());
    }
    return std::make_unique<SeqBackend>(std::move(*seq));
}

} // namespace kt_midi
