/*
 * Runs ICE connectivity checks for one component without sockets or a clock: the caller feeds in
 * STUN messages and the time, and takes out datagrams, state changes and the next deadline. Local
 * and remote candidates are crossed into pairs sorted by priority. Each handle_timeout call does
 * what is due in a fixed order: retransmissions, nomination, new checks, consent, state. The
 * controlling side nominates a pair that has answered; it becomes the selected one and is kept
 * alive by consent checks. Checks wait for the remote credentials, while requests are answered
 * even before those are set.
 */
#include "kt_webrtc/ice.hpp"

#include <algorithm>
#include <random>

namespace kt_webrtc {

namespace {

// Counts signalled and peer-reflexive candidates together. A request from a new source is still
// answered when the list is full, but adds nothing to it.
constexpr size_t kMaxRemoteCandidates = 64;
// Once this many pairs exist, form_pair drops further ones whatever their priority.
constexpr size_t kMaxPairs = 256;

// Frozen pairs hold back while another pair of the same foundation is being tried. Failed is not
// final: a request from the peer on that pair makes it Waiting again.
enum class PairState : uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };

// A view, not a copy: the string has to outlive it.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One request in flight. The encoded bytes are kept so that a retransmission repeats the same
// message with the same id, and a response to either copy matches.
struct Transaction {
    stun::TransactionId id{};
    std::vector<uint8_t> bytes;
    SocketAddr source;
    SocketAddr destination;
    Instant next_send{};
    Duration rto{};
    uint32_t retransmits = 0;
    bool use_candidate = false;
    bool as_controlling = false; // the role the request claimed
};

// The two indices stay valid because locals and remotes grow at the end and are not reordered. The
// pair itself moves when pairs is sorted, so code that must find it again uses base and
// remote_addr.
struct Pair {
    size_t local = 0; // index into local candidates
    size_t remote = 0;
    SocketAddr base;
    SocketAddr remote_addr;
    std::string foundation;
    uint64_t priority = 0;
    PairState state = PairState::Frozen;
    bool nominated = false;
    // On the controlled side: the peer has named this pair before our own check succeeded. On the
    // controlling side: we have chosen it, and a repeated check must carry the nomination too.
    bool nominate_on_success = false;
    std::optional<Transaction> tx;
};

} // namespace

std::string_view to_string(IceConnectionState state) {
    switch (state) {
    case IceConnectionState::New:
        return "new";
    case IceConnectionState::Checking:
        return "checking";
    case IceConnectionState::Connected:
        return "connected";
    case IceConnectionState::Completed:
        return "completed";
    case IceConnectionState::Disconnected:
        return "disconnected";
    }
    return "new";
}

struct IceAgent::Impl {
    IceCredentials local_creds;
    std::optional<IceCredentials> remote_creds;
    uint64_t tie_breaker = 0;
    bool controlling = false;
    IceTiming timing;
    LocalPreference local_preference;
    // Responses are authenticated by MESSAGE-INTEGRITY, so ids need only be unique and not
    // guessable from the wire: seeded from the (secret) password as well as the tie-breaker,
    // which keeps a simulation with fixed inputs replayable.
    std::mt19937_64 ids;

    std::vector<Candidate> locals;
    std::vector<Candidate> remotes;
    std::vector<Pair> pairs;
    // Keyed by addresses, not positions: pairs are re-sorted whenever one is added.
    std::deque<CandidatePair> triggered;

    // The pair in use is held by address, and its consent check apart from the pairs, so both
    // survive reform_pairs.
    std::optional<CandidatePair> selected;
    uint64_t selected_responses = 0;
    // When the selected pair last proved itself; update_state measures disconnect_after from here.
    Instant selected_heard{};
    std::optional<Transaction> consent;
    Instant next_consent{};

    // Starts the nomination_wait period, in which pairs of higher priority may still answer.
    std::optional<Instant> first_success;
    Instant next_check{};
    IceConnectionState state = IceConnectionState::New;
    std::deque<IceConnectionState> state_changes;
    std::deque<Transmit> out;

    explicit Impl(IceCredentials c, uint64_t tb, bool ctl, IceTiming t)
        : local_creds(std::move(c)), tie_breaker(tb), controlling(ctl), timing(t),
          ids(tb ^ std::hash<std::string>{}(local_creds.pwd)) {}

    // Queues real changes and nothing else, so the caller does not see the same state twice in a
    // row.
    void set_state(IceConnectionState s) {
        if (s == state) {
            return;
        }
        state = s;
        state_changes.push_back(s);
    }

    // Each draw fills four bytes, lowest first: 0x11223344 becomes 44 33 22 11. The id's size must
    // therefore be a multiple of four.
    stun::TransactionId new_id() {
        stun::TransactionId id{};
        for (size_t i = 0; i < id.size(); i += 4) {
            auto v = static_cast<uint32_t>(ids());
            for (size_t k = 0; k < 4; ++k) {
                id[i + k] = static_cast<uint8_t>(v >> (8 * k));
            }
        }
        return id;
    }

    // Without a callback, the first candidate of a kind and address family gets preference 65535,
    // the second 65534, and so on. The candidate must not be in locals yet, or it would count
    // itself. The clamp keeps the preference within its 16 bits.
    uint32_t rank(const Candidate& c) {
        uint32_t same = 0;
        for (const auto& l : locals) {
            if (l.kind == c.kind && l.addr.family() == c.addr.family()) {
                ++same;
            }
        }
        uint32_t pref = local_preference ? local_preference(c, same)
                                         : static_cast<uint32_t>(65535 - std::min(same, 65535u));
        return candidate_priority(c.kind, std::min(pref, 65535u), c.component);
    }

    // The RFC 8445 formula: the weaker candidate dominates. With 5 on the controlling side and 3
    // on the other, the result is (3 << 32) + 10 + 1. Both agents get the same number because g
    // belongs to the controlling side on each of them, so a role change needs
    // recompute_priorities.
    uint64_t pair_priority(const Candidate& l, const Candidate& r) const {
        uint64_t g = controlling ? l.priority : r.priority;
        uint64_t d = controlling ? r.priority : l.priority;
        return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
    }

    // Adds the pair unless the families differ, the limit is reached or the same path exists
    // already. It sorts pairs, so references and indices into them are stale afterwards.
    void form_pair(size_t li, size_t ri) {
        const auto& l = locals[li];
        const auto& r = remotes[ri];
        if (l.addr.family() != r.addr.family() || l.kind == CandidateKind::PeerReflexive ||
            pairs.size() >= kMaxPairs) {
            return;
        }
        for (const auto& p : pairs) {
            if (p.base == l.base && p.remote_addr == r.addr) {
                return; // a server-reflexive candidate pairs through its base, like the host one
            }
        }
        Pair p;
        p.local = li;
        p.remote = ri;
        p.base = l.base;
        p.remote_addr = r.addr;
        p.foundation = l.foundation + ":" + r.foundation;
        p.priority = pair_priority(l, r);
        // One pair per foundation is tried first, since pairs that share it tend to succeed or
        // fail together. on_success thaws the others, and run_checks does so when nothing else is
        // waiting.
        bool foundation_active = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& q) {
            return q.foundation == p.foundation &&
                   (q.state == PairState::Waiting || q.state == PairState::InProgress);
        });
        p.state = foundation_active ? PairState::Frozen : PairState::Waiting;
        pairs.push_back(std::move(p));
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const Pair& a, const Pair& b) { return a.priority > b.priority; });
    }

    // After a role change, or when a signalled candidate replaces a peer-reflexive one.
    void recompute_priorities() {
        for (auto& p : pairs) {
            p.priority = pair_priority(locals[p.local], remotes[p.remote]);
            p.foundation = locals[p.local].foundation + ":" + remotes[p.remote].foundation;
        }
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const Pair& a, const Pair& b) { return a.priority > b.priority; });
    }

    std::optional<size_t> find_pair(const SocketAddr& base, const SocketAddr& remote) const {
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (pairs[i].base == base && pairs[i].remote_addr == remote) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Builds the request and queues its first transmission, so the caller has nothing to do but
    // store the transaction. remote_creds must be set. The user name puts the receiver first: with
    // remote "abcd" and local "wxyz" it is "abcd:wxyz". The key is the remote password, because
    // the receiver verifies with its own.
    Transaction build_request(const SocketAddr& src, const SocketAddr& dst, uint32_t prflx_priority,
                              bool use_candidate, Instant now) {
        Transaction tx;
        tx.id = new_id();
        tx.source = src;
        tx.destination = dst;
        tx.use_candidate = use_candidate;
        tx.as_controlling = controlling;
        stun::Message m;
        m.method = stun::method::kBinding;
        m.cls = stun::Class::Request;
        m.transaction_id = tx.id;
        m.add_string(stun::attr::kUsername, remote_creds->ufrag + ":" + local_creds.ufrag);
        m.add_u32(stun::attr::kPriority, prflx_priority);
        m.add_u64(controlling ? stun::attr::kIceControlling : stun::attr::kIceControlled,
                  tie_breaker);
        if (use_candidate) {
            m.add_flag(stun::attr::kUseCandidate);
        }
        auto key = bytes_of(remote_creds->pwd);
        tx.bytes = *stun::encode(m, {.integrity_key = key, .fingerprint = true});
        tx.rto = timing.initial_rto;
        tx.next_send = now + tx.rto;
        out.push_back(Transmit{src, dst, tx.bytes});
        return tx;
    }

    void start_check(size_t i, Instant now, bool use_candidate) {
        auto& p = pairs[i];
        const auto& l = locals[p.local];
        // The priority a peer-reflexive candidate found by this check would have. The local
        // preference is taken back out of bits 8 to 23 of the candidate's priority: 2130706431 >>
        // 8, masked with 0xFFFF, is 65535.
        uint32_t prio = candidate_priority(CandidateKind::PeerReflexive, (l.priority >> 8) & 0xFFFF,
                                           l.component);
        p.tx = build_request(p.base, p.remote_addr, prio, use_candidate, now);
        // A nominating check runs on a pair that has already succeeded. Keeping that state means a
        // lost nomination does not turn a working pair into a failed one.
        if (p.state != PairState::Succeeded) {
            p.state = PairState::InProgress;
        }
        if (state == IceConnectionState::New) {
            set_state(IceConnectionState::Checking);
        }
    }

    bool can_check() const { return remote_creds.has_value(); }

    // Echoes the request's id and signs with the local password, the one the request was signed
    // with. A success also tells the peer the address its request came from.
    void respond(const stun::Message& req, const SocketAddr& local, const SocketAddr& remote,
                 std::optional<stun::ErrorCode> error) {
        stun::Message m;
        m.method = stun::method::kBinding;
        m.transaction_id = req.transaction_id;
        if (error) {
            m.cls = stun::Class::Error;
            m.add_error(*error);
        } else {
            m.cls = stun::Class::Success;
            m.add_xor_address(stun::attr::kXorMappedAddress, remote);
        }
        auto key = bytes_of(local_creds.pwd);
        out.push_back(
            Transmit{local, remote, *stun::encode(m, {.integrity_key = key, .fingerprint = true})});
    }

    // Only responses to our own checks prove the path works both ways (RFC 7675); a request
    // naming the pair again (the peer's consent check) selects it but proves nothing new.
    void select(const Pair& p, Instant now, bool answered) {
        CandidatePair cp{p.base, p.remote_addr};
        // A new pair starts with a zero count, without the old pair's consent check, and with its
        // first consent due one keepalive later.
        bool fresh = !selected || *selected != cp;
        if (fresh) {
            selected = cp;
            selected_responses = 0;
            consent.reset();
            next_consent = now + timing.keepalive;
        }
        // Returning here leaves selected_heard alone, so requests from the peer cannot hold off
        // the Disconnected state.
        if (!fresh && !answered) {
            return;
        }
        selected_heard = now;
        if (state != IceConnectionState::Connected && state != IceConnectionState::Completed) {
            set_state(IceConnectionState::Connected);
        }
    }

    // A late response for a pair that is no longer selected is ignored. One for the selected pair
    // also ends a Disconnected state.
    void note_selected_response(const SocketAddr& local, const SocketAddr& remote, Instant now) {
        if (!selected || selected->local != local || selected->remote != remote) {
            return;
        }
        ++selected_responses;
        selected_heard = now;
        if (state == IceConnectionState::Disconnected) {
            set_state(IceConnectionState::Connected);
        }
    }

    void on_request(Instant now, const SocketAddr& src, const SocketAddr& dst,
                    const stun::Message& m) {
        // From the peer's side the name reads our ufrag, then theirs. Until the remote credentials
        // arrive only our part can be compared. A request that fails one of these tests is dropped
        // without an answer.
        auto user = m.get_string(stun::attr::kUsername);
        if (!user || !user->starts_with(local_creds.ufrag + ":") ||
            (remote_creds && *user != local_creds.ufrag + ":" + remote_creds->ufrag) ||
            !stun::verify_integrity(m, bytes_of(local_creds.pwd))) {
            return;
        }
        // Role conflict (RFC 8445 section 7.3.1.1).
        auto their_controlling = m.get_u64(stun::attr::kIceControlling);
        auto their_controlled = m.get_u64(stun::attr::kIceControlled);
        // Both sides claim to be controlling. With our tie-breaker 9 against 4 we keep the role
        // and answer 487, so the peer switches; with 4 against 9 we give way and treat the request
        // as a normal one.
        if (controlling && their_controlling) {
            if (tie_breaker >= *their_controlling) {
                respond(m, dst, src, stun::ErrorCode{487, "Role Conflict"});
                return;
            }
            controlling = false;
            recompute_priorities();
        } else if (!controlling && their_controlled) {
            if (tie_breaker >= *their_controlled) {
                controlling = true;
                recompute_priorities();
            } else {
                respond(m, dst, src, stun::ErrorCode{487, "Role Conflict"});
                return;
            }
        }
        respond(m, dst, src, std::nullopt);

        // A source we have not heard of is a peer-reflexive remote candidate.
        auto known = std::find_if(remotes.begin(), remotes.end(),
                                  [&](const Candidate& c) { return c.addr == src; });
        if (known == remotes.end()) {
            if (remotes.size() >= kMaxRemoteCandidates) {
                return;
            }
            Candidate c;
            c.kind = CandidateKind::PeerReflexive;
            c.addr = src;
            c.base = src;
            c.priority = m.get_u32(stun::attr::kPriority).value_or(0);
            // The list's size makes the name differ from those of earlier peer-reflexive
            // candidates: with three remotes known it is "prflx3".
            c.foundation = "prflx" + std::to_string(remotes.size());
            remotes.push_back(c);
            // One local candidate is enough: others with the same base would form the same pair,
            // which form_pair refuses.
            for (size_t li = 0; li < locals.size(); ++li) {
                if (locals[li].base == dst) {
                    form_pair(li, remotes.size() - 1);
                    break;
                }
            }
        }
        // Looked up only now, because form_pair may have sorted the list. Nothing is found when no
        // pair covers this path, for example at the pair limit; the request has been answered by
        // then.
        auto pi = find_pair(dst, src);
        if (!pi) {
            return;
        }
        auto& p = pairs[*pi];
        bool use_candidate = m.has(stun::attr::kUseCandidate) && !controlling;
        // Our own check must have succeeded before the peer's nomination counts. Until then it is
        // remembered, and on_success acts on it.
        if (use_candidate) {
            if (p.state == PairState::Succeeded) {
                p.nominated = true;
                select(p, now, false);
            } else {
                p.nominate_on_success = true;
            }
        }
        // The peer's request is a good sign for this path, so it is checked ahead of the ordinary
        // ones. An InProgress pair has a check running already, and a Succeeded one needs none.
        if (p.state == PairState::Frozen || p.state == PairState::Waiting ||
            p.state == PairState::Failed) {
            p.state = PairState::Waiting;
            CandidatePair key{p.base, p.remote_addr};
            if (std::find(triggered.begin(), triggered.end(), key) == triggered.end()) {
                triggered.push_back(key);
            }
        }
    }

    void on_response(Instant now, const SocketAddr& src, const SocketAddr& dst,
                     const stun::Message& m) {
        // A mismatched address or signature leaves the consent check running, so that the genuine
        // response can still complete it.
        if (consent && consent->id == m.transaction_id) {
            if (src != consent->destination || dst != consent->source ||
                !stun::verify_integrity(m, bytes_of(remote_creds->pwd))) {
                return;
            }
            auto tx = *consent;
            consent.reset();
            // An error response ends this check without refreshing selected_heard; the next one
            // follows at next_consent.
            if (m.cls == stun::Class::Success) {
                note_selected_response(tx.source, tx.destination, now);
            }
            return;
        }
        for (size_t i = 0; i < pairs.size(); ++i) {
            auto& p = pairs[i];
            if (!p.tx || p.tx->id != m.transaction_id) {
                continue;
            }
            // Verified before anything changes: a response that does not verify leaves both the
            // pair and its transaction as they were.
            if (!remote_creds || !stun::verify_integrity(m, bytes_of(remote_creds->pwd))) {
                return;
            }
            // Copied, since the pair's own transaction is cleared here and the addresses are
            // needed below.
            auto tx = *p.tx;
            p.tx.reset();
            if (src != tx.destination || dst != tx.source) {
                p.state = PairState::Failed; // not symmetric (RFC 8445 section 7.2.5.2.1)
                return;
            }
            if (m.cls == stun::Class::Error) {
                auto e = m.get_error();
                if (e && e->code == 487) {
                    // Take the role opposite to the one the request claimed (RFC 8445
                    // section 7.2.5.1); ours may have changed since it was sent.
                    controlling = !tx.as_controlling;
                    recompute_priorities();
                    // The sort may have put another pair where p points, so the pair is found
                    // again by its addresses before it is queued for a new check under the new
                    // role.
                    auto pi = find_pair(tx.source, tx.destination);
                    if (pi) {
                        pairs[*pi].state = PairState::Waiting;
                        triggered.push_back({tx.source, tx.destination});
                    }
                    return;
                }
                p.state = PairState::Failed;
                return;
            }
            on_success(i, tx, now);
            return;
        }
    }

    void on_success(size_t i, const Transaction& tx, Instant now) {
        auto& p = pairs[i];
        p.state = PairState::Succeeded;
        if (!first_success) {
            first_success = now;
        }
        // This foundation has proved to work, so its other pairs no longer need to hold back.
        for (auto& q : pairs) {
            if (q.state == PairState::Frozen && q.foundation == p.foundation) {
                q.state = PairState::Waiting;
            }
        }
        // Selection comes before the count: a newly selected pair has its count set to 0 here and
        // raised to 1 by note_selected_response below.
        if ((tx.use_candidate && controlling) || (p.nominate_on_success && !controlling)) {
            p.nominated = true;
            p.nominate_on_success = false;
            select(p, now, true);
        }
        note_selected_response(tx.source, tx.destination, now);
    }

    // Repeats due requests with a doubling interval and gives up one interval after the last copy.
    // With an initial 500 ms, a cap of 1600 ms and two retransmissions, copies leave at 0, 500 and
    // 1500 ms, and the check ends at 3100 ms.
    void run_transactions(Instant now) {
        auto step = [&](Transaction& tx) -> bool {
            if (now < tx.next_send) {
                return true;
            }
            if (tx.retransmits >= timing.max_retransmits) {
                return false;
            }
            ++tx.retransmits;
            out.push_back(Transmit{tx.source, tx.destination, tx.bytes});
            tx.rto = std::min(tx.rto * 2, timing.max_rto);
            tx.next_send = now + tx.rto;
            return true;
        };
        for (auto& p : pairs) {
            if (p.tx && !step(*p.tx)) {
                p.tx.reset();
                // A Succeeded pair that loses its nominating check keeps its state, and
                // run_nomination, which runs next, may choose it again.
                if (p.state == PairState::InProgress) {
                    p.state = PairState::Failed;
                }
            }
        }
        // A lost consent check changes no state by itself; the silence since selected_heard does
        // that in update_state.
        if (consent && !step(*consent)) {
            consent.reset();
        }
    }

    // Starts at most one check per pacing interval, the triggered ones included. Order of choice:
    // triggered, then the best Waiting pair, then the best Frozen one; the list is sorted, so the
    // first match is the best.
    void run_checks(Instant now) {
        if (!can_check() || now < next_check) {
            return;
        }
        std::optional<size_t> next;
        while (!triggered.empty() && !next) {
            auto key = triggered.front();
            triggered.pop_front();
            auto i = find_pair(key.local, key.remote);
            // Entries whose pair is gone or already has a check running are discarded.
            if (i && !pairs[*i].tx) {
                next = i;
            }
        }
        if (!next) {
            for (size_t i = 0; i < pairs.size(); ++i) {
                if (pairs[i].state == PairState::Waiting) {
                    next = i;
                    break;
                }
            }
        }
        if (!next) {
            for (size_t i = 0; i < pairs.size(); ++i) {
                if (pairs[i].state == PairState::Frozen) {
                    pairs[i].state = PairState::Waiting;
                    next = i;
                    break;
                }
            }
        }
        if (!next) {
            return;
        }
        bool nominate = controlling && pairs[*next].nominate_on_success;
        start_check(*next, now, nominate);
        next_check = now + timing.pacing;
    }

    // Nominates one pair at a time, and none once a pair is nominated or a nominating check is in
    // flight.
    void run_nomination(Instant now) {
        if (!controlling || !can_check()) {
            return;
        }
        for (const auto& p : pairs) {
            if (p.nominated || (p.tx && p.tx->use_candidate)) {
                return;
            }
        }
        std::optional<size_t> best;
        bool better_pending = false;
        // Pairs after the first success have lower priority and are not looked at. With
        // InProgress, Succeeded, Waiting the second is best and the first is pending, so
        // nomination waits until nomination_wait has passed. Had the first failed, the second
        // would be nominated at once.
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (pairs[i].state == PairState::Succeeded) {
                best = i;
                break;
            }
            if (pairs[i].state != PairState::Failed) {
                better_pending = true;
            }
        }
        if (!best) {
            return;
        }
        if (better_pending && first_success && now < *first_success + timing.nomination_wait) {
            return;
        }
        auto& p = pairs[*best];
        p.nominate_on_success = true;
        start_check(*best, now, true);
    }

    // One consent check is in flight at a time. The state is not consulted, so checks go on while
    // Disconnected and a single good response restores the connection.
    void run_consent(Instant now) {
        if (!selected || !remote_creds || consent || now < next_consent) {
            return;
        }
        next_consent = now + timing.keepalive;
        uint32_t prio = 0;
        for (const auto& l : locals) {
            if (l.base == selected->local) {
                prio = candidate_priority(CandidateKind::PeerReflexive, (l.priority >> 8) & 0xFFFF,
                                          l.component);
                break;
            }
        }
        // The controlling side keeps naming the pair, so a peer that re-formed its pairs
        // nominates it again.
        consent = build_request(selected->local, selected->remote, prio, controlling, now);
    }

    void update_state(Instant now) {
        // With disconnect_after of 5 s and a last response at 10 s, the state changes at 15 s
        // exactly.
        if (selected &&
            (state == IceConnectionState::Connected || state == IceConnectionState::Completed) &&
            now >= selected_heard + timing.disconnect_after) {
            set_state(IceConnectionState::Disconnected);
            return;
        }
        if (state == IceConnectionState::Connected) {
            bool pending = std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) {
                return p.state == PairState::Frozen || p.state == PairState::Waiting ||
                       p.state == PairState::InProgress;
            });
            bool nominated =
                std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.nominated; });
            // Completed needs a nominated pair and no pair left to try. Candidates added later do
            // not take it back; reform_pairs does.
            if (!pending && nominated) {
                set_state(IceConnectionState::Completed);
            }
        }
    }
};

IceAgent::IceAgent(IceCredentials local, uint64_t tie_breaker, bool controlling, IceTiming timing)
    : impl_(std::make_unique<Impl>(std::move(local), tie_breaker, controlling, timing)) {}
IceAgent::~IceAgent() = default;
// A moved-from agent has no Impl, so it can be destroyed or assigned to, but its other methods
// must not be called.
IceAgent::IceAgent(IceAgent&&) noexcept = default;
IceAgent& IceAgent::operator=(IceAgent&&) noexcept = default;

bool IceAgent::controlling() const {
    return impl_->controlling;
}
// The role enters the pair priorities, so they are computed again.
void IceAgent::set_controlling(bool controlling) {
    if (impl_->controlling != controlling) {
        impl_->controlling = controlling;
        impl_->recompute_priorities();
    }
}
const IceCredentials& IceAgent::local_credentials() const {
    return impl_->local_creds;
}
// Opens the way for checks but sends nothing itself: they begin with the next handle_timeout.
void IceAgent::set_remote_credentials(IceCredentials remote) {
    impl_->remote_creds = std::move(remote);
}
std::optional<IceCredentials> IceAgent::remote_credentials() const {
    return impl_->remote_creds;
}
// Applies to candidates added from now on; those already in the list keep their priority.
void IceAgent::set_local_preference(LocalPreference preference) {
    impl_->local_preference = std::move(preference);
}

std::optional<Candidate> IceAgent::add_local_candidate(Candidate c) {
    auto& d = *impl_;
    for (const auto& l : d.locals) {
        if (l.kind == c.kind && l.addr == c.addr && l.base == c.base) {
            return std::nullopt;
        }
    }
    // Component and priority are overwritten whatever the caller set. The returned copy carries
    // the final values, and nothing is returned for a duplicate.
    c.component = 1;
    c.priority = d.rank(c);
    d.locals.push_back(c);
    for (size_t ri = 0; ri < d.remotes.size(); ++ri) {
        d.form_pair(d.locals.size() - 1, ri);
    }
    return c;
}

bool IceAgent::add_remote_candidate(Candidate c) {
    auto& d = *impl_;
    if (c.component != 1 || d.remotes.size() >= kMaxRemoteCandidates) {
        return false;
    }
    // A known address gives false even when the signalled candidate replaces a peer-reflexive one:
    // it keeps its index, so the existing pairs stay valid and no new pair is needed.
    for (auto& r : d.remotes) {
        if (r.addr == c.addr) {
            if (r.kind == CandidateKind::PeerReflexive) {
                r = c; // signalled late: the signalled form wins
                d.recompute_priorities();
            }
            return false;
        }
    }
    d.remotes.push_back(c);
    for (size_t li = 0; li < d.locals.size(); ++li) {
        d.form_pair(li, d.remotes.size() - 1);
    }
    return true;
}

const std::vector<Candidate>& IceAgent::local_candidates() const {
    return impl_->locals;
}
const std::vector<Candidate>& IceAgent::remote_candidates() const {
    return impl_->remotes;
}
// This and the retransmission limit also affect checks already in flight, because run_transactions
// reads both at each step.
void IceAgent::set_max_rto(Duration max_rto) {
    impl_->timing.max_rto = max_rto;
}
void IceAgent::set_max_retransmits(uint32_t count) {
    impl_->timing.max_retransmits = count;
}

// Starts the checks over from the current candidates. Running checks are forgotten, so their late
// responses are no longer accepted, while the selected pair and its consent stay and traffic can
// continue. Completed falls back to Connected because there are pairs to try again.
void IceAgent::reform_pairs() {
    auto& d = *impl_;
    d.pairs.clear();
    d.triggered.clear();
    d.first_success.reset();
    for (size_t li = 0; li < d.locals.size(); ++li) {
        for (size_t ri = 0; ri < d.remotes.size(); ++ri) {
            d.form_pair(li, ri);
        }
    }
    if (d.state == IceConnectionState::Completed) {
        d.set_state(IceConnectionState::Connected);
    }
}

// Tells whether a message is meant for this agent, without changing anything: a request by our
// ufrag, a response by the id of a running check. The signature is not checked here but in
// handle_message.
bool IceAgent::accepts(const stun::Message& m) const {
    const auto& d = *impl_;
    if (m.method != stun::method::kBinding) {
        return false;
    }
    if (m.cls == stun::Class::Request) {
        auto user = m.get_string(stun::attr::kUsername);
        return user && user->starts_with(d.local_creds.ufrag + ":");
    }
    if (m.cls == stun::Class::Indication) {
        return false;
    }
    if (d.consent && d.consent->id == m.transaction_id) {
        return true;
    }
    return std::any_of(d.pairs.begin(), d.pairs.end(),
                       [&](const Pair& p) { return p.tx && p.tx->id == m.transaction_id; });
}

void IceAgent::handle_message(Instant now, const SocketAddr& source, const SocketAddr& destination,
                              const stun::Message& m) {
    auto& d = *impl_;
    if (m.method != stun::method::kBinding) {
        return;
    }
    if (m.cls == stun::Class::Request) {
        d.on_request(now, source, destination, m);
    } else if (m.cls == stun::Class::Success || m.cls == stun::Class::Error) {
        d.on_response(now, source, destination, m);
    }
    // Triggered checks go out at once rather than at the next pacing slot.
    handle_timeout(now);
}

// The order matters: expired checks are cleared before nomination looks for one in flight, and the
// state is derived last, from the results of the other steps.
void IceAgent::handle_timeout(Instant now) {
    auto& d = *impl_;
    d.run_transactions(now);
    d.run_nomination(now);
    d.run_checks(now);
    d.run_consent(now);
    d.update_state(now);
}

std::optional<Transmit> IceAgent::poll_transmit() {
    auto& q = impl_->out;
    if (q.empty()) {
        return std::nullopt;
    }
    auto t = std::move(q.front());
    q.pop_front();
    return t;
}

std::optional<IceConnectionState> IceAgent::poll_state_change() {
    auto& q = impl_->state_changes;
    if (q.empty()) {
        return std::nullopt;
    }
    auto s = q.front();
    q.pop_front();
    return s;
}

// The earliest instant at which handle_timeout has work, or nothing. It may lie in the past, which
// means now.
std::optional<Instant> IceAgent::poll_timeout() const {
    const auto& d = *impl_;
    std::optional<Instant> t;
    auto take = [&](Instant i) { t = t ? std::min(*t, i) : i; };
    for (const auto& p : d.pairs) {
        if (p.tx) {
            take(p.tx->next_send);
        }
    }
    if (d.consent) {
        take(d.consent->next_send);
    }
    // Without remote credentials run_checks and run_nomination return at once, so their times
    // would wake the caller for nothing.
    if (d.remote_creds) {
        bool work =
            !d.triggered.empty() || std::any_of(d.pairs.begin(), d.pairs.end(), [](const Pair& p) {
                return p.state == PairState::Waiting || p.state == PairState::Frozen;
            });
        if (work) {
            take(d.next_check);
        }
        bool nominating = std::any_of(d.pairs.begin(), d.pairs.end(), [](const Pair& p) {
            return p.nominated || (p.tx && p.tx->use_candidate);
        });
        if (d.controlling && d.first_success && !nominating) {
            take(*d.first_success + d.timing.nomination_wait);
        }
    }
    if (d.selected) {
        if (!d.consent) {
            take(d.next_consent);
        }
        // While Disconnected this instant has already passed and would be reported as due again
        // and again.
        if (d.state == IceConnectionState::Connected || d.state == IceConnectionState::Completed) {
            take(d.selected_heard + d.timing.disconnect_after);
        }
    }
    return t;
}

IceConnectionState IceAgent::state() const {
    return impl_->state;
}
std::optional<CandidatePair> IceAgent::selected_pair() const {
    return impl_->selected;
}
// Counts from the moment the current pair was selected; nothing is returned while there is none.
std::optional<uint64_t> IceAgent::nominated_binding_responses() const {
    if (!impl_->selected) {
        return std::nullopt;
    }
    return impl_->selected_responses;
}

// In order of pair priority, each address once, since several local bases can reach the same one.
std::vector<SocketAddr> IceAgent::succeeded_remote_addresses() const {
    std::vector<SocketAddr> out;
    for (const auto& p : impl_->pairs) {
        if (p.state == PairState::Succeeded &&
            std::find(out.begin(), out.end(), p.remote_addr) == out.end()) {
            out.push_back(p.remote_addr);
        }
    }
    return out;
}

} // namespace kt_webrtc
