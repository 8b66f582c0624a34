#include "linux/pulse_connection.hpp"

namespace kt_audio {

PulseConnection::PulseConnection() : loop_(pa_threaded_mainloop_new()) {}

PulseConnection::~PulseConnection() {
    pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
}

std::expected<void, std::string> PulseConnection::connect(const char* client_name,
                                                          void (*on_change)(void*), void* data) {
    on_change_ = on_change;
    data_ = data;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
    pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
        return std::unexpected(error_text());
    }
    Lock lock(*this);
    for (;;) {
        const pa_context_state_t s = pa_context_get_state(context_);
        if (s == PA_CONTEXT_READY) {
            return {};
        }
        if (!PA_CONTEXT_IS_GOOD(s)) {
            return std::unexpected(error_text());
        }
        pa_threaded_mainloop_wait(loop_);
    }
}

std::string PulseConnection::error_text() const {
    const int e = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
    return e != 0 ? pa_strerror(e) : "PulseAudio server did not answer";
}

bool PulseConnection::ready() const {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::good() const {
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

void PulseConnection::on_state(pa_context*, void* data) {
    auto* self = static_cast<PulseConnection*>(data);
    if (self->on_change_ != nullptr) {
        self->on_change_(self->data_);
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseConnection::on_stream_state(pa_stream*, void* data) {
    on_state(nullptr, data);
}

} // namespace kt_audio
