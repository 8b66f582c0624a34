#pragma once
// The shell's copy of the session's latest state. A session that is ending can still hand over
// a state after a new one has begun (its task runs on until its engine has stopped); each
// session therefore stores under the generation it was started with, and only the newest
// generation's states are kept.

#include "kt_desktop/session_state/session_state.hpp"

#include <cstdint>
#include <mutex>

namespace kt_desktop::session {

class SessionStore {
public:
    using Generation = std::uint64_t;

    // A new session begins: from now on only its states are kept.
    Generation begin();
    // Keeps `state` when `generation` is the newest; false when it was dropped as stale.
    bool store(Generation generation, SessionState state);
    // Sets the idle state whatever session is running (the user dismissed the view). The
    // dismissed session may still be ending: what it hands over later is dropped, as for a
    // session that a newer one replaced.
    void clear();
    SessionState get() const;

    // A sink for the session of `generation`: it stores, then, when the state was kept, calls
    // `then` with it (the publisher, the history).
    SessionSink sink(Generation generation, SessionSink then);

private:
    mutable std::mutex mutex_;
    Generation generation_ = 0;
    SessionState state_;
};

} // namespace kt_desktop::session
