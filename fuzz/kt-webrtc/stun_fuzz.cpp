// Every received STUN datagram goes through decode, the integrity check and the ICE agent.
#include "kt_webrtc/ice.hpp"
#include "kt_webrtc/stun.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

// Decodes the input as a STUN message, exercises its readers and encoder, then hands it to one ICE
// agent that lives across inputs, so a result can depend on the inputs run before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto m = kt_webrtc::stun::decode(bytes);
    if (!m) {
        return 0;
    }
    const uint8_t key[] = {'p', 'w'};
    (void)kt_webrtc::stun::verify_integrity(*m, key);
    (void)m->get_xor_address(kt_webrtc::stun::attr::kXorMappedAddress);
    (void)m->get_error();
    if (!kt_webrtc::stun::encode(*m)) {
        return 0;
    }
    static kt_webrtc::IceAgent agent({"ufrag", "pw"}, 7, true);
    // The static's initializer runs on the first input to get here, so the candidates are added
    // once.
    static bool once = [] {
        agent.set_remote_credentials({"peer", "peerpw"});
        agent.add_local_candidate(
            *kt_webrtc::Candidate::host(*kt_webrtc::SocketAddr::parse("10.0.0.1:1"), "udp"));
        agent.add_remote_candidate(
            *kt_webrtc::Candidate::host(*kt_webrtc::SocketAddr::parse("10.0.0.2:2"), "udp"));
        return true;
    }();
    (void)once;
    auto src = *kt_webrtc::SocketAddr::parse("10.0.0.2:2");
    auto dst = *kt_webrtc::SocketAddr::parse("10.0.0.1:1");
    if (agent.accepts(*m)) {
        agent.handle_message(kt_webrtc::Instant{}, src, dst, *m);
    }
    // Empties the agent's output, which would otherwise carry over into the next input.
    while (agent.poll_transmit()) {
    }
    return 0;
}
