// The Windows certificate store's roots, read through CryptoAPI and handed to OpenSSL by their
// DER encoding. wincrypt.h names some of its macros as OpenSSL names its types: it comes first
// and those names are dropped before OpenSSL's headers.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include "kt_core/os_error.hpp"
#include "kt_trust/anchors.hpp"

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
    HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr) {
        return std::unexpected(fmt::format("the ROOT certificate store cannot be opened: {}",
                                           kt_core::windows_error_display(::GetLastError())));
    }
    size_t listed = 0;
    const int before = object_count(store);
    for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(roots, c)) != nullptr;) {
        ++listed;
        const unsigned char* der = c->pbCertEncoded;
        X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
        // A certificate OpenSSL cannot read is one anchor less, not a reason to trust none.
        if (cert == nullptr) {
            continue;
        }
        // A certificate listed twice is one anchor.
        (void)X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ::CertCloseStore(roots, 0);
    ERR_clear_error();
    const int added = object_count(store) - before;
    if (added <= 0) {
        return std::unexpected(fmt::format(
            "no trust anchors in the ROOT certificate store ({} certificates listed)", listed));
    }
    return static_cast<size_t>(added);
}

} // namespace kt_trust
