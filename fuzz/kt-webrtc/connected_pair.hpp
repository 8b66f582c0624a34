#pragma once
// A host and a guest that negotiated a "ctrl" channel and then ran ICE, DTLS and SCTP against
// each other in memory on a virtual clock, until the host's channel is open. Harnesses that
// fuzz what an authenticated peer sends start from here instead of from a bare negotiation.

#include "kt_webrtc/rtc.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace kt_fuzzing {

using namespace kt_webrtc;

struct ConnectedPair {
    std::unique_ptr<Rtc> host;
    std::unique_ptr<Rtc> guest;
    SocketAddr host_addr = *SocketAddr::parse("10.0.0.1:1");
    SocketAddr guest_addr = *SocketAddr::parse("10.0.0.2:2");
    Instant now = Instant{} + std::chrono::seconds(1000);
    std::optional<ChannelId> host_ctrl;
    std::optional<ChannelId> guest_ctrl;
};

namespace detail {

// Everything `from` has to say; datagrams go straight to `to`. Returns `from`'s next deadline.
inline Instant drain(ConnectedPair& p, Rtc& from, Rtc& to, bool from_host) {
    for (;;) {
        auto out = from.poll_output();
        if (auto* t = std::get_if<Timeout>(&out)) {
            return from.is_alive() ? t->at : Instant::max();
        }
        if (auto* tx = std::get_if<Transmit>(&out)) {
            (void)to.handle_input({tx->source, tx->destination, tx->contents, p.now});
        } else if (auto* ev = std::get_if<Event>(&out)) {
            if (auto* open = std::get_if<event::ChannelOpen>(ev); open && open->label == "ctrl") {
                (from_host ? p.host_ctrl : p.guest_ctrl) = open->id;
            }
        }
    }
}

} // namespace detail

// Aborts when the pair does not connect: a harness that silently fuzzed a half-made connection
// would report coverage of the wrong thing.
inline ConnectedPair connect_pair(uint64_t seed) {
    ConnectedPair p;
    RtcConfig c;
    c.random_seed = seed;
    p.host = std::make_unique<Rtc>(c, p.now);
    c.random_seed = seed + 1;
    p.guest = std::make_unique<Rtc>(c, p.now);
    (void)p.host->sdp().add_local_candidate(*Candidate::host(p.host_addr, "udp"));
    (void)p.guest->sdp().add_local_candidate(*Candidate::host(p.guest_addr, "udp"));
    ChannelConfig ctrl;
    ctrl.label = "ctrl";
    p.host->sdp().add_channel(ctrl);
    auto offer = p.host->sdp().create_offer();
    auto answer = p.guest->sdp().accept_offer(offer->offer);
    if (!answer || !p.host->sdp().accept_answer(std::move(offer->pending), *answer)) {
        std::abort();
    }
    for (int step = 0; step < 2000 && !(p.host_ctrl && p.guest_ctrl); ++step) {
        const Instant host_next = detail::drain(p, *p.host, *p.guest, true);
        const Instant guest_next = detail::drain(p, *p.guest, *p.host, false);
        p.now = std::max(p.now, std::min(host_next, guest_next));
        p.host->handle_timeout(p.now);
        p.guest->handle_timeout(p.now);
    }
    if (!p.host_ctrl || !p.guest_ctrl) {
        std::abort();
    }
    return p;
}

} // namespace kt_fuzzing
