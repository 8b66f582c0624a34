/*
 * Turns PEM text into certificates, and on the first call of builtin_roots runs each compiled-in
 * text through read_pem, keeping the result for the life of the process.
 */
#include "kt_trust/anchors.hpp"

#include <cstddef>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace kt_trust {

extern const std::string_view kBuiltinRoots[];
extern const std::size_t kBuiltinRootCount;

std::vector<X509*> read_pem(std::string_view pem) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return out;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        out.push_back(cert);
    }
    ERR_clear_error(); // the end of the text reads as an error
    BIO_free(bio);
    return out;
}

const std::vector<X509*>& builtin_roots() {
    // A function-local static is initialised once even when threads call together, so they share
    // one parse.
    static const auto* roots = [] {
        auto* certs = new std::vector<X509*>;
        for (std::size_t i = 0; i < kBuiltinRootCount; ++i) {
            for (X509* cert : read_pem(kBuiltinRoots[i])) {
                certs->push_back(cert);
            }
        }
        return certs;
    }();
    return *roots;
}

} // namespace kt_trust
