/*
 * Records the MIDI that reaches one JACK input port, and the names of clients that have left, so
 * that a test can wait for either. JACK's threads fill the two lists under one mutex and wake a
 * condition variable on which the test's thread waits. A source has to be joined with listen_to()
 * first, which fails unless the constructor got to its end.
 */
#include "kt_test_support/jack_midi_listener.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <jack/jack.h>
#include <jack/midiport.h>

namespace kt_test_support {

JackMidiListener::JackMidiListener(const std::string& client_name) {
    // process() stops at kMaxEvents, so with this room reserved its push_back does not allocate on
    // the realtime thread.
    heard_.reserve(kMaxEvents);
    jack_status_t status{};
    client_ = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) {
        why_ = fmt::format("jack_client_open({}): status 0x{:x}", client_name, unsigned(status));
        return;
    }
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (port_ == nullptr) {
        why_ = "cannot register the listening port";
        return;
    }
    rate_ = jack_get_sample_rate(client_);
    // Callbacks have to be set before activation, and port_ must be ready by then, since process()
    // may run as soon as the client is active.
    jack_set_process_callback(client_, &JackMidiListener::process, this);
    jack_set_client_registration_callback(client_, &JackMidiListener::client_registered, this);
    if (jack_activate(client_) != 0) {
        why_ = "jack_activate failed";
        return;
    }
    ok_ = true;
}

JackMidiListener::~JackMidiListener() {
    // Closing ends the callbacks before the members they use go.
    if (client_ != nullptr) {
        jack_client_close(client_);
    }
}

bool JackMidiListener::listen_to(const std::string& source) {
    if (!ok_) {
        return false;
    }
    const int rc = jack_connect(client_, source.c_str(), jack_port_name(port_));
    // EEXIST means the two ports are already connected, so a repeated call succeeds.
    if (rc != 0 && rc != EEXIST) {
        why_ = fmt::format("jack_connect({}) = {}", source, rc);
        return false;
    }
    return true;
}

int JackMidiListener::process(uint32_t frames, void* arg) {
    auto* self = static_cast<JackMidiListener*>(arg);
    void* buffer = jack_port_get_buffer(self->port_, frames);
    const jack_nframes_t start = jack_last_frame_time(self->client_);
    const uint32_t count = jack_midi_get_event_count(buffer);
    if (count == 0) {
        return 0;
    }
    {
        std::lock_guard lock(self->m_);
        for (uint32_t i = 0; i < count && self->heard_.size() < kMaxEvents; ++i) {
            jack_midi_event_t ev{};
            if (jack_midi_event_get(&ev, buffer, i) != 0) {
                continue;
            }
            // Event times count from the start of the cycle: a start of 48000 and a time of 12
            // give frame 48012.
            const jack_nframes_t frame = start + ev.time;
            Slot slot{frame,
                      jack_frames_to_time(self->client_, frame),
                      static_cast<uint8_t>(std::min(ev.size, kMaxBytes)),
                      {}};
            std::copy_n(ev.buffer, slot.size, slot.bytes.begin());
            self->heard_.push_back(slot);
        }
    }
    self->cv_.notify_all();
    return 0;
}

// On JACK's notification thread, not the process one.
void JackMidiListener::client_registered(const char* name, int registered, void* arg) {
    auto* self = static_cast<JackMidiListener*>(arg);
    if (registered != 0) {
        return;
    }
    {
        std::lock_guard lock(self->m_);
        self->gone_.emplace_back(name);
    }
    self->cv_.notify_all();
}

// Returns a copy of all that was heard since the last clear(), so it may hold more than n events,
// or fewer after a timeout.
std::vector<StampedMidi> JackMidiListener::wait_for(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return heard_.size() >= n; });
    std::vector<StampedMidi> out;
    for (const Slot& slot : heard_) {
        out.push_back(
            {slot.frame, slot.jack_us, {slot.bytes.begin(), slot.bytes.begin() + slot.size}});
    }
    return out;
}

void JackMidiListener::clear() {
    std::lock_guard lock(m_);
    heard_.clear();
}

bool JackMidiListener::wait_gone(const std::string& port, std::chrono::milliseconds limit) {
    if (client_ == nullptr) {
        return false;
    }
    const std::string owner = port.substr(0, port.find(':'));
    // Reads gone_, so m_ must be held; the wait below calls it with the lock taken.
    const auto left = [&] { return std::ranges::find(gone_, owner) != gone_.end(); };
    {
        std::lock_guard lock(m_);
        // Forgets earlier departures, so that an old one under the same name does not end this
        // wait. For "synth:out" the owner is "synth".
        std::erase(gone_, owner);
    }
    // Looked up after the slate is clean: a client that leaves in between is heard of.
    if (jack_port_by_name(client_, port.c_str()) == nullptr) {
        return true;
    }
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, left);
}

} // namespace kt_test_support
