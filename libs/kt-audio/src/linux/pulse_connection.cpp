/*
 * Holds a PulseAudio context together with the loop that drives it, either the library's own
 * thread or a plain loop the owner turns through iterate. Which of the two loop pointers is set
 * decides the path in the other methods. State changes arrive in on_state, which tells the owner
 * and then signals waiters, and connect and wait_operation wait on such changes with a time limit.
 */
#include "linux/pulse_connection.hpp"

#include "kt_rt/mmcss.hpp"

#include <optional>

namespace kt_audio {

namespace {

// Runs once on the library's loop thread, before any stream exists. The registration lives as
// long as that thread, which is where it must be reverted.
void join_pro_audio(pa_mainloop_api*, void*) {
    // One registration per thread: it is destroyed when the loop thread exits, on that same
    // thread.
    static thread_local std::optional<kt_rt::MmcssRegistration> registration;
    if (!registration) {
        registration.emplace(kt_rt::join_mmcss("Pro Audio", false));
    }
}

} // namespace

PulseConnection::PulseConnection(Driver driver) {
    if (driver == Driver::OwnThread) {
        threaded_ = pa_threaded_mainloop_new();
    } else {
        plain_ = pa_mainloop_new();
    }
}

// The order matters: with the thread stopped no callback can run, so the context is handled
// without the lock; the loop is freed last because the context still uses it. Stopping joins the
// loop thread, so this must not run on that thread or with the lock held.
PulseConnection::~PulseConnection() {
    if (threaded_ != nullptr) {
        pa_threaded_mainloop_stop(threaded_);
    }
    if (context_ != nullptr) {
        // The disconnect below changes the state: the owner, already half gone, must not hear it.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (threaded_ != nullptr) {
        pa_threaded_mainloop_free(threaded_);
    }
    if (plain_ != nullptr) {
        pa_mainloop_free(plain_);
    }
}

std::expected<void, std::string> PulseConnection::connect(const char* client_name,
                                                          void (*on_change)(void*), void* data,
                                                          bool realtime,
                                                          std::chrono::milliseconds limit) {
    // Stored before the state callback is registered, since on_state reads both.
    on_change_ = on_change;
    data_ = data;
    pa_mainloop_api* api = threaded_ != nullptr ? pa_threaded_mainloop_get_api(threaded_)
                                                : pa_mainloop_get_api(plain_);
    context_ = pa_context_new(api, client_name);
    if (context_ == nullptr) {
        return std::unexpected(std::string("PulseAudio client could not be made"));
    }
    pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
    // A null server means the default one; NOAUTOSPAWN makes a missing server an error instead of
    // starting it.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::unexpected(error_text());
    }
    if (threaded_ != nullptr) {
        if (realtime) {
            // Queued before the thread starts, so that it runs on the loop thread and not on the
            // caller's.
            pa_mainloop_api_once(api, &join_pro_audio, nullptr);
        }
        if (pa_threaded_mainloop_start(threaded_) < 0) {
            return std::unexpected(error_text());
        }
    }
    // The loop thread is now running and touches the context too, so its state is read under the
    // lock.
    Lock lock(*this);
    if (!wait_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, limit)) {
        return std::unexpected(error_text());
    }
    return {};
}

// With the library's own thread there is nothing to turn, and only the health of the context is
// reported. Otherwise one prepare, poll and dispatch round runs; the timeout goes in as
// microseconds, 20 ms as 20000.
bool PulseConnection::iterate(std::chrono::milliseconds timeout) {
    if (plain_ == nullptr) {
        return good();
    }
    if (pa_mainloop_prepare(plain_, static_cast<int>(timeout.count()) * 1000) < 0 ||
        pa_mainloop_poll(plain_) < 0 || pa_mainloop_dispatch(plain_) < 0) {
        return false;
    }
    return true;
}

// Takes over the caller's reference to op and releases it on either outcome. True means the
// operation is no longer running, which includes a cancelled one, so success has to be learned
// from its callback.
bool PulseConnection::wait_operation(pa_operation* op, std::chrono::milliseconds limit) {
    if (op == nullptr) {
        return false;
    }
    const bool done =
        wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
    if (!done) {
        // Cancelling keeps the callback from firing later, when the data it was given may be gone.
        pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return done;
}

void PulseConnection::signal() {
    if (threaded_ != nullptr) {
        pa_threaded_mainloop_signal(threaded_, 0);
    }
}

std::string PulseConnection::error_text() const {
    const int e = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
    // Error number 0 means the library recorded no failure, as when a wait merely ran out of time.
    return e != 0 ? pa_strerror(e) : "PulseAudio server did not answer";
}

bool PulseConnection::ready() const {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Wider than ready(): also true while the connection is still being set up.
bool PulseConnection::good() const {
    return context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

// Runs on whichever thread drives the loop, so with the library's own thread on_change is called
// there.
void PulseConnection::on_state(pa_context*, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (self->on_change_ != nullptr) {
        self->on_change_(self->data_);
    }
    self->signal();
}

// The data pointer must be the PulseConnection, not the stream's owner; the context argument is
// unused, so null is enough.
void PulseConnection::on_stream_state(pa_stream*, void* data) {
    on_state(nullptr, data);
}

} // namespace kt_audio
