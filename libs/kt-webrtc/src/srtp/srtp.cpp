/*
 * Encrypts and decrypts RTP and RTCP packets in place with libsrtp. create checks the key lengths
 * and opens two sessions, one with the local key for outgoing packets and one with the remote key
 * for incoming ones. The four packet methods differ only in the session and library call they hand
 * to run, which handles buffer size and errors.
 */
#include "kt_webrtc/srtp.hpp"

#include <fmt/format.h>
#include <mutex>
#include <srtp2/srtp.h>

namespace kt_webrtc {

namespace {

// libsrtp's init builds process-wide tables; contexts themselves are independent.
bool init_library() {
    static std::once_flag once;
    static bool ok = false;
    // Runs once even if several threads create contexts together; later calls return the first
    // result, so a failed start is not retried.
    std::call_once(once, [] { ok = srtp_init() == srtp_err_status_ok; });
    return ok;
}

srtp_t make_session(SrtpProfile profile, const std::vector<uint8_t>& key, bool inbound) {
    srtp_policy_t policy{};
    if (profile == SrtpProfile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    }
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    // The policy field is not const, but srtp_create only reads the key, and the vector outlives
    // that call.
    policy.key = const_cast<unsigned char*>(key.data());
    // Video sends bursts of retransmissions; a wide window keeps them from looking replayed.
    policy.window_size = 1024;
    // Lets a packet with an already used sequence number be protected again, as a retransmission
    // may need.
    policy.allow_repeat_tx = 1;
    srtp_t session = nullptr;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) {
        return nullptr;
    }
    return session;
}

// Length of key and salt together, as one block: 16 + 12 bytes for GCM, 16 + 14 otherwise.
size_t key_length(SrtpProfile profile) {
    return profile == SrtpProfile::AeadAes128Gcm ? SRTP_AES_GCM_128_KEY_LEN_WSALT
                                                 : SRTP_AES_ICM_128_KEY_LEN_WSALT;
}

} // namespace

struct SrtpContext::Sessions {
    srtp_t out = nullptr;
    srtp_t in = nullptr;
    // Either handle may be null when create fails halfway, so each is freed only if it was opened.
    ~Sessions() {
        if (out) {
            srtp_dealloc(out);
        }
        if (in) {
            srtp_dealloc(in);
        }
    }
};

std::expected<SrtpContext, SrtpError> SrtpContext::create(const SrtpKeyingMaterial& keys) {
    if (!init_library()) {
        return std::unexpected(SrtpError{"libsrtp2 failed to initialise"});
    }
    size_t want = key_length(keys.profile);
    if (keys.local.size() != want || keys.remote.size() != want) {
        return std::unexpected(
            SrtpError{fmt::format("SRTP key material of {} and {} bytes, {} expected",
                                  keys.local.size(), keys.remote.size(), want)});
    }
    SrtpContext c;
    c.profile_ = keys.profile;
    c.sessions_ = std::make_unique<Sessions>();
    c.sessions_->out = make_session(keys.profile, keys.local, false);
    c.sessions_->in = make_session(keys.profile, keys.remote, true);
    if (!c.sessions_->out || !c.sessions_->in) {
        return std::unexpected(SrtpError{"libsrtp2 refused the session keys"});
    }
    return c;
}

// Defaulted here, where Sessions is complete, since the owning pointer must be able to delete it.
SrtpContext::~SrtpContext() = default;
SrtpContext::SrtpContext(SrtpContext&&) noexcept = default;
SrtpContext& SrtpContext::operator=(SrtpContext&&) noexcept = default;

namespace {

template <typename Fn>
std::expected<void, SrtpError> run(std::vector<uint8_t>& packet, bool grows, Fn fn,
                                   const char* what) {
    if (packet.size() > 65535) {
        return std::unexpected(SrtpError{fmt::format("{}: packet too large", what)});
    }
    int len = static_cast<int>(packet.size());
    // Protecting appends a tag, so room is made first; fn must get the data pointer after this, as
    // resizing may move the buffer.
    if (grows) {
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
    }
    auto status = fn(packet.data(), &len);
    if (status != srtp_err_status_ok) {
        // Restores the old length, not the old bytes.
        if (grows) {
            packet.resize(packet.size() - SRTP_MAX_TRAILER_LEN);
        }
        return std::unexpected(
            SrtpError{fmt::format("{}: libsrtp2 error {}", what, static_cast<int>(status))});
    }
    // The library has put the new length in len: 100 bytes with a 10-byte tag become 110, and the
    // spare room is cut off.
    packet.resize(static_cast<size_t>(len));
    return {};
}

} // namespace

std::expected<void, SrtpError> SrtpContext::protect_rtp(std::vector<uint8_t>& packet) {
    return run(
        packet, true, [&](void* p, int* l) { return srtp_protect(sessions_->out, p, l); },
        "protect RTP");
}
std::expected<void, SrtpError> SrtpContext::unprotect_rtp(std::vector<uint8_t>& packet) {
    return run(
        packet, false, [&](void* p, int* l) { return srtp_unprotect(sessions_->in, p, l); },
        "unprotect RTP");
}
std::expected<void, SrtpError> SrtpContext::protect_rtcp(std::vector<uint8_t>& packet) {
    return run(
        packet, true, [&](void* p, int* l) { return srtp_protect_rtcp(sessions_->out, p, l); },
        "protect RTCP");
}
std::expected<void, SrtpError> SrtpContext::unprotect_rtcp(std::vector<uint8_t>& packet) {
    return run(
        packet, false, [&](void* p, int* l) { return srtp_unprotect_rtcp(sessions_->in, p, l); },
        "unprotect RTCP");
}

} // namespace kt_webrtc
