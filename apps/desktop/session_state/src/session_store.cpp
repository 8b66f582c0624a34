/*
 * Guards the latest state with a mutex and a generation counter, which both begin and clear
 * advance so that sinks made earlier no longer match.
 */
#include "kt_desktop/session_state/session_store.hpp"

namespace kt_desktop::session {

SessionStore::Generation SessionStore::begin() {
    std::lock_guard lock(mutex_);
    return ++generation_;
}

bool SessionStore::store(Generation generation, SessionState state) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
        return false;
    }
    state_ = std::move(state);
    return true;
}

void SessionStore::clear() {
    std::lock_guard lock(mutex_);
    ++generation_;
    state_ = Idle{};
}

SessionState SessionStore::get() const {
    std::lock_guard lock(mutex_);
    return state_;
}

SessionSink SessionStore::sink(Generation generation, SessionSink then) {
    return [this, generation, then = std::move(then)](SessionState state) {
        // Stores a copy so the original can move on to `then`, which runs after store has released
        // the mutex and may therefore call get.
        if (store(generation, state) && then) {
            then(std::move(state));
        }
    };
}

} // namespace kt_desktop::session
