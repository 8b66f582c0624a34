#pragma once
// For tests only: the layers an Rtc keeps to itself, reached in one place so that no test needs
// the library's private headers to look inside a connection. Production code uses the views
// Rtc offers (sdp(), channel(id), media(mid), path()).

#include "kt_webrtc/ice.hpp"
#include "kt_webrtc/rtc.hpp"
#include "kt_webrtc/srtp.hpp"

namespace kt_webrtc {

namespace sctp {
class Association;
}

class RtcTestAccess {
public:
    static IceAgent& ice(Rtc& rtc);
    static const IceAgent& ice(const Rtc& rtc);
    // None before DTLS is up or when the handshake negotiated no SRTP profile.
    static SrtpContext* srtp(Rtc& rtc);
    // None before DTLS is up. Fuzz harnesses hand it the peer's packets as DTLS would.
    static sctp::Association* sctp(Rtc& rtc);
};

} // namespace kt_webrtc
