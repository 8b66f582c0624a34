#pragma once
// A client connection to the PulseAudio server on a threaded main loop, as the DAW loopback and
// the guest's output both open one: the loop, a context connected without autospawn, and the
// loop lock. Made and used on the caller's thread; callbacks run on the loop's thread.

#include <expected>
#include <pulse/pulseaudio.h>
#include <string>

namespace kt_audio {

class PulseConnection {
public:
    PulseConnection();
    // Stops the loop, then disconnects and frees the context and the loop.
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects as `client_name` and waits until the context is ready or has failed.
    // `on_change`, when given, runs on the loop's thread at every change of the context's state
    // and of the streams that use on_stream_state.
    std::expected<void, std::string>
    connect(const char* client_name, void (*on_change)(void*) = nullptr, void* data = nullptr);

    struct Lock {
        explicit Lock(PulseConnection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    std::string error_text() const;
    bool ready() const;
    bool good() const;

    // A stream state callback, with this connection as its data: runs on_change and wakes the
    // thread waiting on the loop.
    static void on_stream_state(pa_stream* stream, void* data);

private:
    static void on_state(pa_context* context, void* data);

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    void (*on_change_)(void*) = nullptr;
    void* data_ = nullptr;
};

} // namespace kt_audio
