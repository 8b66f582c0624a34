/*
 * Lets tests watch and disturb MIDI output without a driver. Each port that FakeBackend opens
 * shares the backend's one Wire, so a test reads traffic, blocks sends or refuses them there,
 * whichever port was opened. The mutex guards the Wire's state, and the condition variable serves
 * both sides: senders wait on it for the gate, tests wait on it for messages or a reset. Ports
 * share ownership of the Wire, so it outlives the backend if a port does.
 */
#pragma once
// A MIDI system in memory: ports by name, outputs that record what reaches them and when, and a
// gate that holds every send, as a driver busy with a long System Exclusive would.

#include "kt_midi/port.hpp"
#include "kt_rt/clock.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kt_midi_test {

struct Sent {
    // Read after the gate opens, so a held message carries the time it got through, not the time
    // send was called.
    uint64_t at_ns;
    std::vector<uint8_t> bytes;
};

struct Wire {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Sent> sent;
    bool reset = false;
    bool held = false;
    bool full = false; // every send is refused, as by a JACK output ring with no room
    size_t refused = 0;

    void hold(bool on) {
        std::lock_guard lock(m);
        held = on;
        cv.notify_all();
    }
    // Returns a copy of the whole record once count is reached or the limit has passed, so it can
    // be shorter or longer than count; callers check the size.
    std::vector<Sent> wait_for(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        cv.wait_for(lock, limit, [&] { return sent.size() >= count; });
        return sent;
    }
    bool wait_reset(std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return reset; });
    }
};

class FakeOut : public kt_midi::MidiOutPort {
public:
    FakeOut(std::string name, std::shared_ptr<Wire> wire) : name_(std::move(name)), wire_(wire) {}
    const std::string& name() const override { return name_; }
    std::expected<void, std::string> send(std::span<const uint8_t> message) override {
        std::unique_lock lock(wire_->m);
        // Waiting frees the mutex, so hold(false) can get in. There is no time limit: whoever
        // shuts the gate must open it again.
        wire_->cv.wait(lock, [&] { return !wire_->held; });
        if (wire_->full) {
            ++wire_->refused;
            wire_->cv.notify_all();
            return std::unexpected("JACK output ring full");
        }
        wire_->sent.push_back({kt_rt::now_ns(), {message.begin(), message.end()}});
        wire_->cv.notify_all();
        return {};
    }
    void reset() override {
        std::lock_guard lock(wire_->m);
        wire_->reset = true;
        wire_->cv.notify_all();
    }

private:
    std::string name_;
    std::shared_ptr<Wire> wire_;
};

class FakeBackend : public kt_midi::MidiBackend {
public:
    std::vector<kt_midi::MidiPort> outputs;
    bool virtual_available = true;
    bool open_fails = false;
    std::string opened; // name of the last output opened, "(virtual)" for ours
    std::shared_ptr<Wire> wire = std::make_shared<Wire>();

    std::vector<kt_midi::MidiPort> list_inputs() override { return {}; }
    std::vector<kt_midi::MidiPort> list_outputs() override { return outputs; }
    std::expected<std::unique_ptr<kt_midi::MidiOutPort>, std::string>
    open_output(const kt_midi::MidiPort& port) override {
        // Fails before opened is written, so the name stays empty if nothing was opened earlier.
        if (open_fails) {
            return std::unexpected("device busy");
        }
        opened = port.name;
        return std::make_unique<FakeOut>(port.name, wire);
    }
    std::expected<std::unique_ptr<kt_midi::MidiIn>, std::string>
    open_input(const kt_midi::MidiPort&, kt_midi::MidiSink) override {
        return std::unexpected("no inputs");
    }
    std::expected<std::unique_ptr<kt_midi::MidiOutPort>, std::string> open_virtual_port() override {
        if (!virtual_available) {
            return std::unexpected("no sequencer");
        }
        opened = "(virtual)";
        return std::make_unique<FakeOut>("Kestrune", wire);
    }
    std::expected<std::unique_ptr<kt_midi::MidiOutPort>, std::string>
    open_virtual_output(std::string_view) override {
        return std::unexpected("no ports of our own");
    }
    std::expected<std::unique_ptr<kt_midi::MidiIn>, std::string>
    open_virtual_input(std::string_view, kt_midi::MidiSink) override {
        return std::unexpected("no ports of our own");
    }
};

} // namespace kt_midi_test
