/*
 * Checks both sources of trust anchors. The compiled-in texts are counted and compared with what
 * builtin_roots parsed, and add_system_roots fills a fresh store that is then compared with its
 * source. On Windows that source is the ROOT store, which the test lists for itself first;
 * elsewhere it is a temporary bundle, written from built-in roots and named through OpenSSL's
 * environment variable.
 */
#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
#endif

#include "kt_trust/anchors.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <optional>
#include <set>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace kt_trust {

// The header does not offer the raw texts, so they are declared again here with the same types as
// in anchors.cpp.
extern const std::string_view kBuiltinRoots[];
extern const std::size_t kBuiltinRootCount;

namespace {

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

Store new_store() {
    return Store(X509_STORE_new(), &X509_STORE_free);
}

// Borrows everything it looks at and frees nothing. A store can also hold revocation lists, for
// which the certificate pointer is null.
bool holds(X509_STORE* store, X509* cert) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (held != nullptr && X509_cmp(held, cert) == 0) {
            return true;
        }
    }
    return false;
}

// A certificate text that failed to parse would silently be one anchor less.
TEST(Anchors, EveryBuiltInTextBecomesOneCertificate) {
    size_t texts = 0;
    for (size_t i = 0; i < kBuiltinRootCount; ++i) {
        std::string_view pem = kBuiltinRoots[i];
        // Counts the opening markers without the parser, so a text that the parser gives up on
        // still counts and the sizes differ.
        for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
             at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
            ++texts;
        }
    }
    EXPECT_GT(texts, 0u);
    EXPECT_EQ(builtin_roots().size(), texts);
}

#ifdef _WIN32

// Whatever the machine's ROOT store holds (under wine: the build machine's roots, or nothing) is
// what must arrive in OpenSSL's store, each certificate once.
TEST(SystemRoots, EveryCertificateOfTheRootStoreIsLoaded) {
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    ASSERT_NE(roots, nullptr);
    // Keyed by the DER bytes, because the store may list a certificate twice while OpenSSL's store
    // keeps it once.
    std::set<std::string> distinct;
    std::vector<X509*> listed;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(roots, c)) != nullptr;) {
        const unsigned char* der = c->pbCertEncoded;
        if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
            // d2i_X509 has moved `der` past the certificate, so the bytes are taken from the
            // context again.
            distinct.emplace(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
            listed.push_back(cert);
        }
    }
    CertCloseStore(roots, 0);

    auto store = new_store();
    auto added = add_system_roots(store.get());
    // A machine without readable roots is a valid case, and then the error is what is expected.
    if (distinct.empty()) {
        ASSERT_FALSE(added);
        EXPECT_TRUE(added.error().starts_with("no trust anchors in the ROOT certificate store"))
            << added.error();
        return;
    }
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, distinct.size());
    for (X509* cert : listed) {
        EXPECT_TRUE(holds(store.get(), cert));
        X509_free(cert);
    }
}

#else

// A bundle file of its own stands in for the system's, as OpenSSL's variable allows.
class SystemBundle : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's file.
        path_ = std::filesystem::temp_directory_path() /
                ("kt-trust-" + std::to_string(::getpid()) + ".pem");
        const char* previous = std::getenv(X509_get_default_cert_file_env());
        // Copied into a string, since the pointer from getenv may not survive the setenv that
        // follows.
        saved_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv(X509_get_default_cert_file_env(), path_.c_str(), 1);
    }
    void TearDown() override {
        // A variable that was not set before is removed again rather than left empty.
        if (saved_) {
            ::setenv(X509_get_default_cert_file_env(), saved_->c_str(), 1);
        } else {
            ::unsetenv(X509_get_default_cert_file_env());
        }
        std::filesystem::remove(path_);
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // OpenSSL opens the file.
    void write(const std::string& text) { std::ofstream(path_) << text; }

    std::filesystem::path path_;
    std::optional<std::string> saved_;
};

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

TEST_F(SystemBundle, EveryCertificateOfTheBundleIsLoaded) {
    const auto& builtin = builtin_roots();
    ASSERT_GE(builtin.size(), 2u);
    write(pem_of(builtin[0]) + pem_of(builtin[1]));
    auto store = new_store();
    auto added = add_system_roots(store.get());
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, 2u);
    EXPECT_TRUE(holds(store.get(), builtin[0]));
    EXPECT_TRUE(holds(store.get(), builtin[1]));
}

TEST_F(SystemBundle, NothingToLoadIsAnErrorNamingTheFile) {
    struct Case {
        const char* what;
        bool exists;
        std::string text;
    };
    const Case cases[] = {
        {"missing file", false, ""},
        {"empty file", true, ""},
        {"no certificate in it", true, "not a certificate\n"},
    };
    for (const auto& c : cases) {
        // Each case starts without a file, so the missing-file case does not depend on its place
        // in the list.
        std::filesystem::remove(path_);
        if (c.exists) {
            write(c.text);
        }
        auto store = new_store();
        auto added = add_system_roots(store.get());
        ASSERT_FALSE(added) << c.what;
        EXPECT_EQ(added.error(), "no trust anchors in the system bundle " + path_.string())
            << c.what;
    }
}

#endif

} // namespace
} // namespace kt_trust
