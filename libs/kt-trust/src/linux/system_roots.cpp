#include "kt_trust/anchors.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace kt_trust {

namespace {

int object_count(X509_STORE* store) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

} // namespace

std::expected<size_t, std::string> add_system_roots(X509_STORE* store) {
    // The file OpenSSL itself would read: its environment variable first, as curl and the
    // openssl tool honour it.
    const char* file = std::getenv(X509_get_default_cert_file_env());
    if (file == nullptr || *file == '\0') {
        file = X509_get_default_cert_file();
    }
    const int before = object_count(store);
    const int loaded = X509_STORE_load_file(store, file);
    ERR_clear_error();
    const int added = object_count(store) - before;
    if (loaded != 1 || added <= 0) {
        return std::unexpected(fmt::format("no trust anchors in the system bundle {}", file));
    }
    return static_cast<size_t>(added);
}

} // namespace kt_trust
