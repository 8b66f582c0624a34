#pragma once
// The one credential that outlives the process: the refresh token. The system store is the
// desktop keyring (Secret Service through libsecret) with service "Kestrune" and user
// "refresh_token"; when no keyring answers, nothing is kept. There is no file fallback.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::api {

// A token is only ever good for the server that issued it, so every entry belongs to a server
// origin ("https://api.example.test"): read, write and remove act on the entry of the origin
// last set, and an entry of another origin (or one stored before entries had an origin) is
// never read, so it is never sent anywhere.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual void set_origin(std::string_view origin) = 0;
    // Each returns false (or nothing) on any failure; callers ignore failures by design, so the
    // reason is not carried.
    virtual bool write(std::string_view secret) = 0;
    virtual std::optional<std::string> read() = 0;
    virtual bool remove() = 0;
};

// Held in memory only: for tests, and for a process that must not persist anything.
class MemoryCredentialStore final : public CredentialStore {
public:
    void set_origin(std::string_view origin) override;
    bool write(std::string_view secret) override;
    std::optional<std::string> read() override;
    bool remove() override;

    // Test switch: every call fails, as a store without a keyring does.
    void set_failing(bool failing);

private:
    std::mutex mutex_;
    std::string origin_;
    std::map<std::string, std::string, std::less<>> secrets_;
    bool failing_ = false;
};

inline constexpr std::string_view kCredentialService = "Kestrune";
inline constexpr std::string_view kCredentialUser = "refresh_token";

// The operating system's store.
std::unique_ptr<CredentialStore> make_system_credential_store();

} // namespace kt_desktop::api
