#include "kt_desktop/api/credential_store.hpp"

namespace kt_desktop::api {

bool MemoryCredentialStore::write(std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (failing_) {
        return false;
    }
    secret_ = std::string(secret);
    return true;
}

std::optional<std::string> MemoryCredentialStore::read() {
    std::lock_guard lock(mutex_);
    if (failing_) {
        return std::nullopt;
    }
    return secret_;
}

bool MemoryCredentialStore::remove() {
    std::lock_guard lock(mutex_);
    if (failing_ || !secret_) {
        return false;
    }
    secret_.reset();
    return true;
}

void MemoryCredentialStore::set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
}

} // namespace kt_desktop::api
