#pragma once
// Full ICE agent (RFC 8445) for one data stream with one component, without I/O: received STUN
// messages and the time go in, datagrams to send and state changes come out. Consent and
// keepalive (RFC 7675) run on the selected pair.

#include "kt_webrtc/candidate.hpp"
#include "kt_webrtc/stun.hpp"
#include "kt_webrtc/time.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kt_webrtc {

struct IceTiming {
    Duration initial_rto = std::chrono::milliseconds(250);
    Duration max_rto = std::chrono::seconds(3);
    uint32_t max_retransmits = 9;
    // Ta: one new check per interval (RFC 8445 section 14.2).
    Duration pacing = std::chrono::milliseconds(50);
    // Consent checks on the selected pair; frequent enough that a silent path shows within
    // about a second.
    Duration keepalive = std::chrono::milliseconds(500);
    Duration disconnect_after = std::chrono::seconds(5);
    // The controlling side nominates its best valid pair once nothing better can still succeed,
    // or at the latest this long after the first success.
    Duration nomination_wait = std::chrono::seconds(1);
};

enum class IceConnectionState : uint8_t { New, Checking, Connected, Completed, Disconnected };
std::string_view to_string(IceConnectionState state);

struct IceCredentials {
    std::string ufrag;
    std::string pwd;
};

// (candidate, number of local candidates already held with the same kind and IP family).
using LocalPreference = std::function<uint32_t(const Candidate&, uint32_t)>;

struct Transmit {
    SocketAddr source;
    SocketAddr destination;
    std::vector<uint8_t> contents;
};

struct CandidatePair {
    SocketAddr local; // the base this side sends from
    SocketAddr remote;
    friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

class IceAgent {
public:
    IceAgent(IceCredentials local, uint64_t tie_breaker, bool controlling, IceTiming timing = {});
    ~IceAgent();
    IceAgent(IceAgent&&) noexcept;
    IceAgent& operator=(IceAgent&&) noexcept;

    bool controlling() const;
    void set_controlling(bool controlling);
    const IceCredentials& local_credentials() const;
    void set_remote_credentials(IceCredentials remote);
    std::optional<IceCredentials> remote_credentials() const;

    void set_local_preference(LocalPreference preference);
    // Ranks the candidate with the local-preference function and pairs it with every remote
    // candidate of its family. Returns the ranked candidate, or nothing for a duplicate.
    std::optional<Candidate> add_local_candidate(Candidate candidate);
    bool add_remote_candidate(Candidate candidate);
    const std::vector<Candidate>& local_candidates() const;
    const std::vector<Candidate>& remote_candidates() const;

    void set_max_rto(Duration max_rto);
    void set_max_retransmits(uint32_t count);
    // Drops every pair and forms them again from the current candidates, so that each is checked
    // afresh; credentials stay (no ICE restart). The selected pair stays selected until another
    // is nominated.
    void reform_pairs();

    // A response to one of our transactions, or a request naming our user fragment.
    bool accepts(const stun::Message& message) const;
    void handle_message(Instant now, const SocketAddr& source, const SocketAddr& destination,
                        const stun::Message& message);
    void handle_timeout(Instant now);

    std::optional<Transmit> poll_transmit();
    std::optional<IceConnectionState> poll_state_change();
    std::optional<Instant> poll_timeout() const;

    IceConnectionState state() const;
    std::optional<CandidatePair> selected_pair() const;
    // Success responses recorded on the selected (nominated) pair.
    std::optional<uint64_t> nominated_binding_responses() const;
    std::vector<SocketAddr> succeeded_remote_addresses() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kt_webrtc
