// The refresh token in the Secret Service keyring (GNOME Keyring, KWallet's bridge ...).

#include "kt_desktop/api/credential_store.hpp"

#include <libsecret/secret.h>
#include <mutex>
#include <string>

namespace kt_desktop::api {
namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = {"app.kestrune.Credential",
                                         SECRET_SCHEMA_NONE,
                                         {
                                             {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         },
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &kSchema;
}

// The error text is dropped: it says nothing the caller acts on, and store failures are silent.
bool failed(GError* error) {
    if (error == nullptr) {
        return false;
    }
    g_error_free(error);
    return true;
}

// The entry's "server" attribute holds the origin: a lookup matches only entries that carry the
// same one, so an entry of another server, or one stored before entries had a server, is never
// read.
class SecretCredentialStore final : public CredentialStore {
public:
    void set_origin(std::string_view origin) override {
        std::lock_guard lock(mutex_);
        origin_ = std::string(origin);
    }

    bool write(std::string_view secret) override {
        const std::string value(secret);
        const std::string service(kCredentialService);
        const std::string user(kCredentialUser);
        const std::string server = origin();
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, "Kestrune session", value.c_str(), nullptr, &error,
            "service", service.c_str(), "user", user.c_str(), "server", server.c_str(), nullptr);
        return !failed(error) && ok;
    }

    std::optional<std::string> read() override {
        const std::string service(kCredentialService);
        const std::string user(kCredentialUser);
        const std::string server = origin();
        GError* error = nullptr;
        gchar* secret =
            secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                        "user", user.c_str(), "server", server.c_str(), nullptr);
        if (failed(error) || secret == nullptr) {
            return std::nullopt;
        }
        std::string value(secret);
        secret_password_free(secret); // wipes the keyring's copy before freeing it
        if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
            return std::nullopt;
        }
        return value;
    }

    bool remove() override {
        const std::string service(kCredentialService);
        const std::string user(kCredentialUser);
        const std::string server = origin();
        GError* error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                       "user", user.c_str(), "server", server.c_str(), nullptr);
        return !failed(error) && removed;
    }

private:
    std::string origin() const {
        std::lock_guard lock(mutex_);
        return origin_;
    }

    mutable std::mutex mutex_;
    std::string origin_;
};

} // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() {
    return std::make_unique<SecretCredentialStore>();
}

} // namespace kt_desktop::api
