#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714) through libsrtp2, keyed from the DTLS handshake
// (RFC 5764). The Rtc makes one context per connection once DTLS is up; the RTP layer protects
// what it sends and unprotects what it receives through it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kt_webrtc {

enum class SrtpProfile : uint8_t {
    AeadAes128Gcm,   // SRTP_AEAD_AES_128_GCM
    Aes128CmSha1_80, // SRTP_AES128_CM_SHA1_80
};

// The exporter output of RFC 5764 section 4.2, split by direction: key then salt.
struct SrtpKeyingMaterial {
    SrtpProfile profile = SrtpProfile::AeadAes128Gcm;
    std::vector<uint8_t> local;  // what we protect with
    std::vector<uint8_t> remote; // what we unprotect with
};

struct SrtpError {
    std::string detail;
    std::string display() const { return detail; }
};

class SrtpContext {
public:
    static std::expected<SrtpContext, SrtpError> create(const SrtpKeyingMaterial& keys);
    ~SrtpContext();
    SrtpContext(SrtpContext&&) noexcept;
    SrtpContext& operator=(SrtpContext&&) noexcept;

    SrtpProfile profile() const { return profile_; }
    // In place: the packet grows by the authentication tag, or shrinks back on unprotect.
    std::expected<void, SrtpError> protect_rtp(std::vector<uint8_t>& packet);
    std::expected<void, SrtpError> unprotect_rtp(std::vector<uint8_t>& packet);
    std::expected<void, SrtpError> protect_rtcp(std::vector<uint8_t>& packet);
    std::expected<void, SrtpError> unprotect_rtcp(std::vector<uint8_t>& packet);

private:
    SrtpContext() = default;
    struct Sessions;
    std::unique_ptr<Sessions> sessions_;
    SrtpProfile profile_ = SrtpProfile::AeadAes128Gcm;
};

} // namespace kt_webrtc
