#pragma once
// The one client connection to the PulseAudio server that every part of kt-audio opens: a loop,
// a context connected without autospawn, and what waiting on it means. Two drivers:
//  - OwnThread: the library's loop thread runs the callbacks; the owner takes Lock around every
//    call and waits on the loop (the DAW capture, whose queries come from another thread).
//  - Caller: the owner's thread runs the loop itself through iterate() and wait_until(); every
//    callback runs on that thread and Lock does nothing. A real-time thread that drives its own
//    connection wakes straight from the server's socket, with no ordinary-priority thread
//    between the server and its audio.
// Made and used on the owner's thread; with OwnThread, callbacks run on the loop's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <pulse/pulseaudio.h>
#include <string>

namespace kt_audio {

class PulseConnection {
public:
    enum class Driver : std::uint8_t { OwnThread, Caller };

    explicit PulseConnection(Driver driver = Driver::OwnThread);
    // Stops the loop, then disconnects and frees the context and the loop.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects as `client_name` and waits until the context is ready or has failed (with Caller,
    // at most `limit`). `on_change`, when given, runs on the loop's thread at every change of the
    // context's state and of the streams that use on_stream_state. With `realtime`, the
    // OwnThread loop's thread joins the "Pro Audio" class before it runs any callback.
    std::expected<void, std::string> connect(const char* client_name,
                                             void (*on_change)(void*) = nullptr,
                                             void* data = nullptr, bool realtime = false,
                                             std::chrono::milliseconds limit = kConnectLimit);

    // The loop lock for OwnThread; nothing for Caller.
    struct Lock {
        explicit Lock(PulseConnection& c) : loop(c.threaded_) {
            if (loop != nullptr) {
                pa_threaded_mainloop_lock(loop);
            }
        }
        ~Lock() {
            if (loop != nullptr) {
                pa_threaded_mainloop_unlock(loop);
            }
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        pa_threaded_mainloop* loop;
    };

    // Caller driver: dispatches what is due, waiting at most `timeout` for the first event.
    // False once the loop has failed.
    bool iterate(std::chrono::milliseconds timeout);

    // Until done() holds, the context fails, or (Caller) `limit` has passed; with OwnThread the
    // loop lock must be held. Whether done() held.
    template <class Done>
    bool wait_until(Done done, std::chrono::milliseconds limit = kConnectLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (!good()) {
                return false;
            }
            if (threaded_ != nullptr) {
                pa_threaded_mainloop_wait(threaded_);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !iterate(left)) {
                return done();
            }
        }
        return true;
    }

    // Waits for an operation to finish (and releases it); false when it could not start.
    bool wait_operation(pa_operation* op, std::chrono::milliseconds limit = kConnectLimit);

    // Wakes whoever waits in wait_until (OwnThread); a callback's last act.
    void signal();

    // The loop's thread for OwnThread, else null.
    pa_threaded_mainloop* loop() const { return threaded_; }
    pa_context* context() const { return context_; }
    std::string error_text() const;
    bool ready() const;
    bool good() const;

    // A stream state callback, with this connection as its data: runs on_change and wakes the
    // thread waiting on the loop.
    static void on_stream_state(pa_stream* stream, void* data);

    static constexpr std::chrono::milliseconds kConnectLimit{3000};

private:
    static void on_state(pa_context* context, void* data);

    pa_threaded_mainloop* threaded_ = nullptr;
    pa_mainloop* plain_ = nullptr;
    pa_context* context_ = nullptr;
    void (*on_change_)(void*) = nullptr;
    void* data_ = nullptr;
};

} // namespace kt_audio
