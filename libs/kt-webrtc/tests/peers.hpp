#pragma once
// Peers for the simulations: a seeded Rtc with one host candidate, and negotiation through SDP
// text as the signalling server carries it.

#include "host_lines.hpp"
#include "sim.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] RtcConfig config(uint64_t seed) {
    RtcConfig c;
    c.random_seed = seed;
    c.ice.max_retransmits = 7;
    c.ice.max_rto = 1500ms;
    // The data-channel settings the transport gives its stack.
    c.sctp_max_buffered = 4 * 1024 * 1024;
    c.sctp_max_message = 256 * 1024;
    return c;
}

[[maybe_unused]] sim::Peer make_peer(uint64_t seed, const char* addr, sim::World& w) {
    sim::Peer p{Rtc(config(seed), w.now), *SocketAddr::parse(addr)};
    auto host = Candidate::host(p.addr, "udp");
    EXPECT_TRUE(host);
    EXPECT_TRUE(p.rtc.sdp().add_local_candidate(*host));
    return p;
}

using Edit = std::function<void(sdp::SessionDescription&)>;

// Offer and answer travel as text, as they do through the signalling server; `edit_*` stand for
// whatever a path between the peers might change.
[[maybe_unused]] void negotiate(sim::Peer& host, sim::Peer& guest, Edit edit_offer = {},
                                Edit edit_answer = {}) {
    declare_host(host.rtc);
    auto offer = host.rtc.sdp().create_offer();
    ASSERT_TRUE(offer);
    auto offer_text = offer->offer.to_sdp_string();
    auto parsed_offer = SdpOffer::parse(offer_text);
    ASSERT_TRUE(parsed_offer) << parsed_offer.error().detail;
    if (edit_offer) {
        edit_offer(parsed_offer->description);
    }
    auto answer = guest.rtc.sdp().accept_offer(*parsed_offer);
    ASSERT_TRUE(answer) << answer.error().detail;
    auto parsed_answer = SdpAnswer::parse(answer->to_sdp_string());
    ASSERT_TRUE(parsed_answer) << parsed_answer.error().detail;
    if (edit_answer) {
        edit_answer(parsed_answer->description);
    }
    auto ok = host.rtc.sdp().accept_answer(std::move(offer->pending), *parsed_answer);
    ASSERT_TRUE(ok) << ok.error().detail;
}

[[maybe_unused]] bool connected(const sim::Peer& p) {
    auto s = p.rtc.path().state();
    return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
}

} // namespace
