// Every received datagram first meets the demultiplexer, then DTLS (records from a peer that has
// not authenticated yet); DCEP messages arrive from an authenticated peer but are still input.
// The first input byte picks the target, the rest is the datagram or message.
#include "kt_webrtc/dcep.hpp"
#include "kt_webrtc/rtc.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

using namespace kt_webrtc;

namespace {

// A host that has negotiated with a guest and waits for its DTLS ClientHello. Remade when a
// datagram ended it (a fatal alert ends the connection, as it should).
std::unique_ptr<Rtc> negotiated_host() {
    RtcConfig c;
    c.random_seed = 1;
    auto host = std::make_unique<Rtc>(c, Instant{});
    Rtc guest(c, Instant{});
    host->sdp().add_local_candidate(*Candidate::host(*SocketAddr::parse("10.0.0.1:1"), "udp"));
    guest.sdp().add_local_candidate(*Candidate::host(*SocketAddr::parse("10.0.0.2:2"), "udp"));
    ChannelConfig ctrl;
    ctrl.label = "ctrl";
    host->sdp().add_channel(ctrl);
    auto offer = host->sdp().create_offer();
    auto answer = guest.sdp().accept_offer(offer->offer);
    if (!host->sdp().accept_answer(std::move(offer->pending), *answer)) {
        std::abort();
    }
    return host;
}

void datagram(std::span<const uint8_t> bytes) {
    static std::unique_ptr<Rtc> host;
    if (!host || !host->is_alive()) {
        host = negotiated_host();
    }
    auto src = *SocketAddr::parse("10.0.0.2:2");
    auto dst = *SocketAddr::parse("10.0.0.1:1");
    (void)host->handle_input({src, dst, bytes, Instant{}});
    for (int i = 0; i < 64; ++i) {
        if (std::holds_alternative<Timeout>(host->poll_output())) {
            break;
        }
    }
}

void dcep_message(std::span<const uint8_t> bytes) {
    auto m = dcep::parse(bytes);
    if (!m) {
        return;
    }
    // The parser takes exactly one encoding of each open; an ACK is its type byte, whatever
    // a peer pads it with.
    auto again = dcep::encode(*m);
    const auto taken = std::holds_alternative<dcep::Ack>(*m) ? bytes.first(1) : bytes;
    if (!std::equal(again.begin(), again.end(), taken.begin(), taken.end())) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) {
        dcep_message(rest);
    } else {
        datagram(rest);
    }
    return 0;
}
