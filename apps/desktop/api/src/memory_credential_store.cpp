/*
 * Keeps secrets in a map keyed by the current origin, so set_origin decides which entry write,
 * read and remove act on, and entries of other origins stay untouched. All methods take the same
 * mutex, and while failing_ is set those three report failure and leave the map as it is.
 */
#include "kt_desktop/api/credential_store.hpp"

namespace kt_desktop::api {

void MemoryCredentialStore::set_origin(std::string_view origin) {
    std::lock_guard lock(mutex_);
    origin_ = std::string(origin);
}

bool MemoryCredentialStore::write(std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (failing_) {
        return false;
    }
    secrets_[origin_] = std::string(secret);
    return true;
}

std::optional<std::string> MemoryCredentialStore::read() {
    std::lock_guard lock(mutex_);
    if (failing_) {
        return std::nullopt;
    }
    const auto found = secrets_.find(origin_);
    if (found == secrets_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool MemoryCredentialStore::remove() {
    std::lock_guard lock(mutex_);
    return !failing_ && secrets_.erase(origin_) > 0;
}

void MemoryCredentialStore::set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

} // namespace kt_desktop::api
