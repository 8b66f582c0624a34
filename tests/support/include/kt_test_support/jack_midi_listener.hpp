#pragma once
// A JACK client of the test's own that listens to a MIDI port as a DAW does: each event is stamped
// with the frame it sounds at in the cycle that carries it (the cycle's first frame plus the
// event's offset), so that a test judges the frame clock the DAW sees, which neither a late wake
// of the test nor a reading thread can move. It also hears clients leave the server, for a test
// that must not stop its server while a client of the code under test still closes.
//
// Runs against the server JACK_DEFAULT_SERVER names (see JackdServer). The process callback takes
// a lock that other threads hold only to copy what came; it allocates nothing.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct _jack_client;
struct _jack_port;

namespace kt_test_support {

struct StampedMidi {
    uint32_t frame = 0;
    // The frame's time on JACK's clock, in microseconds.
    uint64_t jack_us = 0;
    std::vector<uint8_t> bytes;
};

class JackMidiListener {
public:
    // Opens the client and its input port; ok() says whether that worked and why() why not.
    explicit JackMidiListener(const std::string& client_name);
    ~JackMidiListener();
    JackMidiListener(const JackMidiListener&) = delete;
    JackMidiListener& operator=(const JackMidiListener&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    uint32_t rate() const { return rate_; }

    // Connects the input to `source` ("client:port"); false, with why(), when that fails.
    bool listen_to(const std::string& source);
    // Everything heard so far, once `n` events have come or `limit` (against a hang) ran out.
    std::vector<StampedMidi> wait_for(size_t n, std::chrono::milliseconds limit);
    // Forgets what was heard, for a test that tries again.
    void clear();
    // Whether the client that owns `port` ("client:port") has left the server, waiting up to
    // `limit` for it.
    bool wait_gone(const std::string& port, std::chrono::milliseconds limit);

private:
    // Short messages are kept whole; the tests that use this send nothing longer.
    static constexpr size_t kMaxBytes = 16;
    static constexpr size_t kMaxEvents = 4096;
    struct Slot {
        uint32_t frame;
        uint64_t jack_us;
        uint8_t size;
        std::array<uint8_t, kMaxBytes> bytes;
    };

    static int process(uint32_t frames, void* arg);
    static void client_registered(const char* name, int registered, void* arg);

    _jack_client* client_ = nullptr;
    _jack_port* port_ = nullptr;
    bool ok_ = false;
    std::string why_;
    uint32_t rate_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Slot> heard_;       // reserved to kMaxEvents, never grown past it by the callback
    std::vector<std::string> gone_; // clients that left since the last wait_gone began
};

} // namespace kt_test_support
