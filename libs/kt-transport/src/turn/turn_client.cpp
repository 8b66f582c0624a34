/*
 * Runs the client side of a TURN allocation as a state machine that does no I/O itself. `allocate`
 * queues the first request; from then on received bytes go to `handle_input`, passing time to
 * `handle_timeout`, and `poll_output` yields one message to send or the instant to come back. Peer
 * data is accepted once the Allocate has succeeded, first in Send indications, then as ChannelData
 * when the peer's binding is confirmed. A mutex guards each client's changing state, and a
 * process-wide cache shares realms and nonces between clients. `send_output` links a client to its
 * transport, and `probe_turn` drives the whole cycle on one socket.
 */
#include "kt_core/log.hpp"
#include "kt_transport/stream.hpp"
#include "kt_transport/turn.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <openssl/evp.h>

namespace kt_transport {

namespace stun = kt_webrtc::stun;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "kt_transport::turn";
// Asked for in signed Allocates and in refreshes, and assumed when the server's answer to an
// Allocate names no lifetime. At 600 s the Refresh falls due after 300.
constexpr uint32_t kLifetimeSeconds = 600;
// The wait doubles from 200 to 400 to 800 ms and stays there, so over UDP an unanswered request is
// sent at 0, 200, 600, 1400 and 2200 ms and given up at 3000. That is five copies, because
// `attempts` starts at 1 and is compared with > against kMaxAttempts.
constexpr auto kInitialRto = 200ms;
constexpr auto kMaxRto = 800ms;
constexpr uint8_t kMaxAttempts = 4;
// Counts answers to 401 and 438 challenges along one chain of re-sends, so a server that keeps
// challenging cannot hold the client in a loop.
constexpr uint8_t kMaxAuthRetries = 3;
// 4096 numbers, each given to one peer for the life of the client.
constexpr uint16_t kFirstChannel = 0x4000;
constexpr uint16_t kLastChannel = 0x4FFF;
// A channel binding lasts 10 minutes; it is renewed well before, as permissions last only 5.
constexpr auto kChannelRebind = std::chrono::seconds(240);
// A relay server takes each datagram from the socket of the receiving peer's allocation and
// forwards it; coturn sizes those sockets at 64 KiB, about 50 datagrams of a kilobyte, and a
// burst that lands faster than the server forwards overflows them (on loopback, 56 to 256 of a
// 256-datagram burst arrived). Over UDP the client sends at most kPacedBurst datagrams at once and
// then kPacedPerMs a millisecond: 8000 a second, about 75 Mbit/s of 1200-byte packets, all of a
// burst delivered in 20 runs of 20 on this machine under a load of 24 (16 a millisecond lost some
// in 3 of 20).
constexpr double kPacedBurst = 16;
constexpr double kPacedPerMs = 8;
// The pace makes the client the narrowest point of the path, so it keeps the queue a router
// would. Pictures, sound, their feedback (RTP and RTCP) and ICE checks leave first; DTLS records,
// which carry the data channels, wait behind them, so a file being sent cannot hold back the
// pictures or the feedback that the peer's bandwidth estimate runs on. The data channels' SCTP
// fills whatever queue it meets up to its window (a megabyte, over 100 ms at the pace): past
// kBulkLimit the newest record is dropped, so that SCTP meets loss and slows down instead.
constexpr size_t kBulkLimit = 400; // 50 ms at the pace

// DTLS records start with a content type of 20 to 63 (the demultiplexing of RFC 7983).
bool is_dtls(std::span<const uint8_t> data) {
    // Must be given the peer's own payload: once wrapped, a message starts with a STUN type or a
    // channel number instead.
    return !data.empty() && data[0] >= 20 && data[0] <= 63;
}

using Key = std::array<uint8_t, 16>;

// A nonce is remembered per server and protocol, so a client over UDP does not pick up what one
// over TCP was told. The defaulted comparison gives the map its order.
struct NonceKey {
    SocketAddr server;
    RelayProtocol protocol;
    friend auto operator<=>(const NonceKey&, const NonceKey&) = default;
};

// Where both locks are needed, a client's own mutex is taken first and this one second (see
// `handle_success`). `allocate` releases this one before it locks the client, so the order is
// never reversed.
struct NonceCache {
    std::mutex m;
    std::map<NonceKey, std::pair<std::string, std::string>> entries; // (realm, nonce)
};

// The language makes the first construction thread-safe; access to `entries` still needs the
// cache's mutex.
NonceCache& nonce_cache() {
    static NonceCache cache;
    return cache;
}

// The caller must have checked that `at + 1` lies inside `b`.
uint16_t read_be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint16_t method_of(TurnRequest::Kind kind) {
    switch (kind) {
    case TurnRequest::Kind::Allocate:
        return stun::method::kAllocate;
    case TurnRequest::Kind::Refresh:
        return stun::method::kRefresh;
    case TurnRequest::Kind::ChannelBind:
        return stun::method::kChannelBind;
    }
    return 0;
}

// Invalid UTF-8 becomes U+FFFD, so a server's reason text is always printable text.
std::string lossy_utf8(std::span<const uint8_t> bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t b = bytes[i];
        // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. A bad
        // sequence is replaced byte by byte: C0 AF becomes two replacement characters, C0 for its
        // overlong form and AF as a stray continuation byte.
        size_t n = b < 0x80             ? 1
                   : (b & 0xE0) == 0xC0 ? 2
                   : (b & 0xF0) == 0xE0 ? 3
                   : (b & 0xF8) == 0xF0 ? 4
                                        : 0;
        bool ok = n != 0 && i + n <= bytes.size();
        for (size_t k = 1; ok && k < n; ++k) {
            ok = (bytes[i + k] & 0xC0) == 0x80;
        }
        if (ok && n == 2) {
            // C0 and C1 could only encode values below 0x80, which have a one-byte form. The
            // checks below refuse overlong forms of three and four bytes, surrogates, and values
            // above 0x10FFFF.
            ok = b >= 0xC2;
        } else if (ok && n == 3) {
            uint32_t cp = ((b & 0x0F) << 12) | ((bytes[i + 1] & 0x3F) << 6) | (bytes[i + 2] & 0x3F);
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        } else if (ok && n == 4) {
            uint32_t cp = ((b & 0x07) << 18) | ((bytes[i + 1] & 0x3F) << 12) |
                          ((bytes[i + 2] & 0x3F) << 6) | (bytes[i + 3] & 0x3F);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
        i += n;
    }
    return out;
}

// The value of the first attribute of `type`, walking the message's own bytes (no copy); none
// when an attribute reaches beyond the declared length.
std::optional<std::span<const uint8_t>> find_attribute(std::span<const uint8_t> m, uint16_t type,
                                                       bool& malformed) {
    // The declared length must already be known to fit in `m`, as `handle_input` checks; otherwise
    // the reads below would run past the span.
    size_t end = stun::kHeaderSize + read_be16(m, 2);
    size_t at = stun::kHeaderSize;
    std::optional<std::span<const uint8_t>> found;
    while (at + 4 <= end) {
        uint16_t t = read_be16(m, at);
        size_t len = read_be16(m, at + 2);
        // The loop condition guarantees `at + 4 <= end`, so this subtraction cannot wrap around.
        if (len > end - at - 4) {
            malformed = true;
            return std::nullopt;
        }
        // The walk goes on after a match, so that a broken attribute further back still marks the
        // whole message as malformed.
        if (t == type && !found) {
            found = m.subspan(at + 4, len);
        }
        // Attributes are padded to four bytes but the length field leaves the padding out: a value
        // of 5 bytes advances by 4 + 8 = 12.
        at += 4 + ((len + 3) & ~size_t{3});
    }
    return found;
}

std::chrono::seconds lifetime_from(uint32_t seconds) {
    // Values 0 to 60 give 60 s: a refresh at half the lifetime must not run every tick.
    return std::chrono::seconds(std::max<uint32_t>(seconds, 60));
}

// Shares ownership of the socket, so the socket lives at least as long as the link. A failed send
// is ignored like a lost datagram; requests are repeated by `handle_timeout`.
class UdpRelayTransport final : public RelayTransport {
public:
    UdpRelayTransport(std::shared_ptr<UdpSocket> socket, SocketAddr server)
        : socket_(std::move(socket)), server_(server) {}
    void send(std::span<const uint8_t> message) override {
        (void)socket_->send_to(message, server_);
    }
    std::optional<SocketAddr> local_address() const override {
        auto a = socket_->local_address();
        return a ? std::optional(*a) : std::nullopt;
    }

private:
    std::shared_ptr<UdpSocket> socket_;
    SocketAddr server_;
};

class StreamRelayTransport final : public RelayTransport {
public:
    explicit StreamRelayTransport(RelayStream stream) : stream_(std::move(stream)) {}
    void send(std::span<const uint8_t> message) override { stream_.send(message); }
    std::optional<SocketAddr> local_address() const override { return stream_.local(); }

private:
    RelayStream stream_;
};

} // namespace

std::unique_ptr<RelayTransport> udp_relay_transport(std::shared_ptr<UdpSocket> socket,
                                                    SocketAddr server) {
    return std::make_unique<UdpRelayTransport>(std::move(socket), server);
}

std::unique_ptr<RelayTransport> stream_relay_transport(RelayStream stream) {
    return std::make_unique<StreamRelayTransport>(std::move(stream));
}

std::string_view display(RelayProtocol protocol) {
    switch (protocol) {
    case RelayProtocol::Udp:
        return "UDP";
    case RelayProtocol::Tcp:
        return "TCP";
    case RelayProtocol::Tls:
        return "TLS";
    }
    return "UDP";
}

std::string TurnError::display() const {
    switch (kind) {
    case Kind::Io:
        return "io: " + os.display();
    case Kind::Resolve:
        return "cannot resolve TURN server";
    case Kind::NoAnswer:
        return "TURN server did not answer";
    case Kind::Refused:
        return fmt::format("TURN error {}: {}", code, reason);
    case Kind::Malformed:
        return "malformed TURN response";
    }
    return {};
}

// The MD5 digest of "username:realm:password", the key of STUN's long-term credentials. It depends
// on the realm, so it is computed again whenever a challenge names one. The joined text holds the
// password and is wiped before its memory is released.
Key long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
    std::string text = fmt::format("{}:{}:{}", username, realm, password);
    Key key{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    return key;
}

// With no `auth` the request goes out unsigned, as a first Allocate does to learn the server's
// realm and nonce. The result is empty when encoding fails, and `send_raw` then queues nothing.
std::vector<uint8_t> build_turn_request(const TurnRequest& request,
                                        const TransactionId& transaction_id, const TurnAuth* auth) {
    stun::Message m;
    m.method = method_of(request.kind);
    m.cls = stun::Class::Request;
    m.transaction_id = transaction_id;
    switch (request.kind) {
    case TurnRequest::Kind::Allocate:
        // 17 = UDP: the relayed side is UDP also when the client reaches the server by TCP.
        m.add(stun::attr::kRequestedTransport, {0x11, 0, 0, 0});
        if (auth) {
            m.add_u32(stun::attr::kLifetime, kLifetimeSeconds);
        }
        break;
    case TurnRequest::Kind::Refresh:
        m.add_u32(stun::attr::kLifetime, request.lifetime);
        break;
    case TurnRequest::Kind::ChannelBind:
        // The channel number fills the upper half of the 32-bit value and the lower half stays
        // zero: channel 0x4000 is written as 0x40000000.
        m.add_u32(stun::attr::kChannelNumber, uint32_t{request.channel} << 16);
        m.add_xor_address(stun::attr::kXorPeerAddress, request.peer);
        break;
    }
    stun::EncodeOptions options;
    if (auth) {
        m.add_string(stun::attr::kUsername, auth->username);
        m.add_string(stun::attr::kRealm, auth->realm);
        m.add_string(stun::attr::kNonce, auth->nonce);
        // The options only point at the key, so `auth` must stay alive until `encode` has
        // returned.
        options.integrity_key = std::span<const uint8_t>(auth->key);
    }
    // Texts from the server or the settings longer than a STUN attribute can hold make the
    // request unsendable; an empty message is dropped by every transport's peer as garbage.
    auto bytes = stun::encode(m, options);
    return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
}

// A request that waits for its answer. The encoded bytes are kept so that a retransmission repeats
// the same transaction id, and any copy's answer matches this entry.
struct PendingTransaction {
    std::vector<uint8_t> message;
    Instant sent_at;
    kt_core::Duration rto;
    TurnRequest request;
    TransactionId transaction_id;
    uint8_t attempts = 1;
    // Carried over to the request that replaces this one after a challenge, which is how the chain
    // is bounded; retransmissions do not count here.
    uint8_t auth_retries = 0;
    // The key the request was signed with: its answer must carry a MESSAGE-INTEGRITY made with
    // it, or a forged answer could fake an allocation or a channel.
    std::optional<Key> key;
};

// `pending` means a ChannelBind is under way, and `bound` that ChannelData may be used. During a
// renewal both are true, so data keeps flowing on the channel. `refused` ends further requests for
// the peer. `bound_at` stays empty until the first success.
struct ChannelBinding {
    std::optional<Instant> bound_at;
    uint16_t channel = 0;
    bool bound = false;
    bool pending = false;
    bool refused = false;
};

// `server`, `protocol`, `stream` and the credentials are set in `allocate` before the client is
// handed out and do not change afterwards, so they may be read without the mutex. The other fields
// need it.
struct TurnClient::State {
    SocketAddr server;
    RelayProtocol protocol = RelayProtocol::Udp;
    bool stream = false;

    mutable std::mutex m;
    std::string username;
    std::string password;
    std::vector<PendingTransaction> pending;
    // Messages for the server, oldest first, until poll_output takes them; over UDP, peer data
    // in DTLS records waits in `bulk` behind everything else.
    std::deque<std::vector<uint8_t>> outbox;
    // Used over UDP only, and held to kBulkLimit by `send_peer_data`.
    std::deque<std::vector<uint8_t>> bulk;
    uint64_t bulk_dropped = 0;
    std::optional<TurnAuth> auth;
    std::optional<std::string> failure;
    kt_core::Duration lifetime = std::chrono::seconds(kLifetimeSeconds);
    Instant last_refresh;
    // Set while an allocation is held. Peer data, refreshes and channel renewals all depend on it.
    std::optional<SocketAddr> relayed;
    std::map<SocketAddr, ChannelBinding> channels;
    // The reverse of `channels`, used to find the sender of incoming ChannelData. Both are filled
    // together in `bind_channel`, and no entry is removed from either.
    std::map<uint16_t, SocketAddr> channel_peers;
    uint16_t next_channel = kFirstChannel;
    // Datagrams that may leave now (UDP only), refilled with time up to kPacedBurst.
    double send_tokens = kPacedBurst;
    std::optional<Instant> tokens_at;

    // The operations below run with `m` held.

    void refill_tokens(Instant now) {
        // The first call only starts the clock. After that, time earns tokens up to the cap: with
        // 2 left, 1 ms later there are 10, and 5 ms later 16 rather than 42. An instant that is
        // not later changes nothing, so the same time is not credited twice.
        if (tokens_at && now > *tokens_at) {
            const double ms = std::chrono::duration<double, std::milli>(now - *tokens_at).count();
            send_tokens = std::min(kPacedBurst, send_tokens + ms * kPacedPerMs);
        }
        if (!tokens_at || now > *tokens_at) {
            tokens_at = now;
        }
    }

    // When the next datagram may leave, given none may now.
    Instant next_token_at(Instant now) const {
        // With 0.2 tokens left, 0.8 are missing, which takes 0.1 ms at 8 a millisecond.
        const double ms = (1.0 - send_tokens) / kPacedPerMs;
        return now + std::chrono::duration_cast<kt_core::Duration>(
                         std::chrono::duration<double, std::milli>(ms));
    }

    void send_raw(std::span<const uint8_t> bytes) {
        if (!bytes.empty()) {
            outbox.emplace_back(bytes.begin(), bytes.end());
        }
    }

    void send_raw(std::vector<uint8_t> bytes) {
        if (!bytes.empty()) {
            outbox.push_back(std::move(bytes));
        }
    }

    // Takes the finished message together with what its payload was, as the wrapping hides that.
    // Over a stream everything shares the outbox, in order, without this limit.
    void send_peer_data(std::vector<uint8_t> bytes, bool dtls) {
        if (stream || !dtls) {
            send_raw(std::move(bytes));
            return;
        }
        if (bulk.size() >= kBulkLimit) {
            if (bulk_dropped++ == 0) {
                KT_LOG_DEBUG(kTarget,
                             "TURN relay over UDP congested: data-channel packets dropped");
            }
            return;
        }
        bulk.push_back(std::move(bytes));
    }

    // The earliest instant at which handle_timeout has something to do.
    Instant next_timeout() const {
        // The conditions here must match those in `handle_timeout`: a deadline it does not act on
        // would make the caller spin, and one left out here would make it sleep too long. Without
        // any work the result is `Instant::max()`.
        Instant at = Instant::max();
        for (const auto& p : pending) {
            at = std::min(at, p.sent_at + p.rto);
        }
        if (!relayed) {
            return at;
        }
        bool refresh_pending = std::any_of(pending.begin(), pending.end(), [](const auto& p) {
            return p.request.kind == TurnRequest::Kind::Refresh;
        });
        if (!refresh_pending) {
            at = std::min(at, last_refresh + lifetime / 2);
        }
        for (const auto& [peer, b] : channels) {
            if (b.pending || b.refused) {
                continue;
            }
            // A peer whose first binding went unanswered has no `bound_at` and is due at once.
            at = std::min(at, b.bound_at ? *b.bound_at + kChannelRebind : Instant::min());
        }
        return at;
    }

    // Signs with the current `auth`, queues the bytes and starts the retransmission timer. Each
    // call uses a new transaction id, so late answers to an earlier request no longer match.
    void send_request(const TurnRequest& request, Instant now, uint8_t auth_retries) {
        auto id = new_transaction_id();
        auto bytes = build_turn_request(request, id, auth ? &*auth : nullptr);
        send_raw(bytes);
        // The new request takes the place of an older one with the same purpose. ChannelBinds to
        // different peers, and refreshes with different lifetimes, stay side by side.
        std::erase_if(pending, [&](const PendingTransaction& p) {
            if (p.request.kind != request.kind) {
                return false;
            }
            switch (request.kind) {
            case TurnRequest::Kind::Allocate:
                return true;
            case TurnRequest::Kind::Refresh:
                return p.request.lifetime == request.lifetime;
            case TurnRequest::Kind::ChannelBind:
                return p.request.peer == request.peer;
            }
            return false;
        });
        PendingTransaction p{std::move(bytes), now,         kInitialRto, request, id, 1,
                             auth_retries,     std::nullopt};
        // Copied per request because a challenge may replace `auth` while other requests are in
        // flight; their answers are still signed with the old key.
        if (auth) {
            p.key = auth->key;
        }
        pending.push_back(std::move(p));
    }

    // Serves both the first binding and its renewal. A known peer keeps its number, since a server
    // refuses to bind a peer to a second channel while the first is valid.
    void bind_channel(const SocketAddr& peer, Instant now) {
        auto it = channels.find(peer);
        if (it == channels.end()) {
            if (next_channel > kLastChannel) {
                return; // every number used once: this peer stays on Send indications
            }
            uint16_t channel = next_channel++;
            channel_peers[channel] = peer;
            it = channels.emplace(peer, ChannelBinding{std::nullopt, channel, false, false, false})
                     .first;
        }
        // Until an answer or the final timeout clears this, neither `next_timeout` nor
        // `handle_timeout` asks again for this peer.
        it->second.pending = true;
        TurnRequest request{TurnRequest::Kind::ChannelBind, 0, it->second.channel, peer};
        send_request(request, now, 0);
    }

    // The form that works without a channel, at the cost of a STUN header and attributes on every
    // datagram. It is not tracked, because indications get no answer.
    void send_indication(const SocketAddr& peer, std::span<const uint8_t> data) {
        const bool dtls = is_dtls(data);
        stun::Message m;
        m.method = stun::method::kSend;
        m.cls = stun::Class::Indication;
        m.transaction_id = new_transaction_id();
        m.add_xor_address(stun::attr::kXorPeerAddress, peer);
        m.add(stun::attr::kData, std::vector<uint8_t>(data.begin(), data.end()));
        if (auto bytes = stun::encode(m)) {
            send_peer_data(std::move(*bytes), dtls);
        }
    }

    // A Refresh with lifetime 0 tells the server to delete the allocation. It is queued without a
    // pending entry, so it is sent once and its answer is ignored. Clearing `relayed` then stops
    // peer data, refreshes and rebinding, and makes a second call do nothing.
    void release() {
        if (!relayed || !auth) {
            return;
        }
        // What still waits for its pace is for a peer being left; the Refresh goes at once.
        outbox.clear();
        bulk.clear();
        // Guarantees the token this Refresh needs, so that the next poll can send it even when the
        // burst is used up.
        send_tokens = std::max(send_tokens, 1.0);
        TurnRequest request{TurnRequest::Kind::Refresh, 0, 0, {}};
        send_raw(build_turn_request(request, new_transaction_id(), &*auth));
        relayed.reset();
    }
};

// The constructor, moves and destructor are defined here because `unique_ptr` needs the complete
// `State` to destroy it.
TurnClient::TurnClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
TurnClient::TurnClient(TurnClient&&) noexcept = default;

TurnClient& TurnClient::operator=(TurnClient&&) noexcept = default;
TurnClient::~TurnClient() = default;

TurnClient TurnClient::allocate(SocketAddr server, RelayProtocol protocol, bool stream,
                                const RelayConfig& relay, Instant now) {
    auto s = std::make_unique<State>();
    s->server = server;
    s->protocol = protocol;
    s->stream = stream;
    s->username = relay.username;
    s->password = relay.credential;
    s->last_refresh = now;
    {
        auto& cache = nonce_cache();
        std::lock_guard lock(cache.m);
        // With a known realm and nonce the first Allocate is already signed, which saves the round
        // trip of a 401. Should the nonce have expired, the server's challenge brings a new one
        // and the request is sent again.
        if (auto it = cache.entries.find(NonceKey{server, protocol}); it != cache.entries.end()) {
            const auto& [realm, nonce] = it->second;
            s->auth = TurnAuth{relay.username, realm, nonce,
                               long_term_key(relay.username, realm, relay.credential)};
        }
    }
    std::lock_guard lock(s->m);
    s->send_request(TurnRequest{TurnRequest::Kind::Allocate, 0, 0, {}}, now, 0);
    return TurnClient(std::move(s));
}

// Data is dropped until the Allocate has succeeded, and again after `release` or `mark_closed`.
// The first datagram to a peer also starts its channel binding.
void TurnClient::send_to_peer(const SocketAddr& peer, std::span<const uint8_t> data, Instant now) {
    auto& s = *state_;
    std::lock_guard lock(s.m);
    if (!s.relayed) {
        return;
    }
    auto it = s.channels.find(peer);
    // The ChannelData header has 16 bits for the length; anything larger goes to the indication
    // path.
    if (it != s.channels.end() && it->second.bound && data.size() <= 0xFFFF) {
        std::vector<uint8_t> out;
        out.reserve(4 + data.size() + 3);
        out.push_back(static_cast<uint8_t>(it->second.channel >> 8));
        out.push_back(static_cast<uint8_t>(it->second.channel));
        out.push_back(static_cast<uint8_t>(data.size() >> 8));
        out.push_back(static_cast<uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        // Over a stream, ChannelData must be padded to four bytes so that the next message starts
        // aligned. The length field leaves the padding out: 5 bytes of data make 9 with the header
        // and 12 on the wire, with the length still 5.
        if (s.stream) {
            out.resize((out.size() + 3) & ~size_t{3}, 0);
        }
        s.send_peer_data(std::move(out), is_dtls(data));
        return;
    }
    // The binding is queued before the indication. A ChannelBind also installs the permission for
    // the peer, which the server requires before it relays a Send.
    if (it == s.channels.end()) {
        s.bind_channel(peer, now);
    }
    s.send_indication(peer, data);
}

std::optional<SocketAddr> TurnClient::relayed_address() const {
    std::lock_guard lock(state_->m);
    return state_->relayed;
}

std::optional<std::string> TurnClient::failure() const {
    std::lock_guard lock(state_->m);
    return state_->failure;
}

// For a stream that has ended. An earlier failure text is kept, as it tells more about the cause,
// and the pending requests go because no answer can come any more.
void TurnClient::mark_closed() {
    auto& s = *state_;
    std::lock_guard lock(s.m);
    s.relayed.reset();
    if (!s.failure) {
        s.failure = fmt::format("TURN {} connection closed", kt_transport::display(s.protocol));
    }
    s.pending.clear();
}

void TurnClient::release() {
    std::lock_guard lock(state_->m);
    state_->release();
}

// Read without the mutex, like `server()`, because `allocate` fixes both values before the client
// is handed out.
RelayProtocol TurnClient::protocol() const {
    return state_->protocol;
}

const SocketAddr& TurnClient::server() const {
    return state_->server;
}

namespace {

TurnOutcome handle_channel_data(TurnClient::State& s, std::span<const uint8_t> m) {
    size_t length = read_be16(m, 2);
    // Extra bytes after the data are allowed, since a message read from a stream may carry
    // padding. A message shorter than its length field is ignored.
    if (m.size() < 4 + length) {
        return turn::Nothing{};
    }
    std::lock_guard lock(s.m);
    // A number this client did not assign has no peer to credit the data to, so the message is
    // ignored.
    auto it = s.channel_peers.find(read_be16(m, 0));
    if (it == s.channel_peers.end()) {
        return turn::Nothing{};
    }
    return turn::PeerData{it->second, m.subspan(4, length)};
}

TurnOutcome handle_data_indication(std::span<const uint8_t> m) {
    // Both searches share the flag, so one broken attribute discards the whole indication.
    bool malformed = false;
    auto peer = find_attribute(m, stun::attr::kXorPeerAddress, malformed);
    auto data = find_attribute(m, stun::attr::kData, malformed);
    if (malformed || !peer || !data) {
        return turn::Nothing{};
    }
    TransactionId id;
    // The transaction id sits in bytes 8 to 19 of the header and is part of the mask over an
    // XOR-ed IPv6 address.
    std::copy(m.begin() + 8, m.begin() + 20, id.begin());
    auto address = decode_address_attribute(*peer, true, id);
    if (!address) {
        return turn::Nothing{};
    }
    return turn::PeerData{*address, *data};
}

struct ErrorInfo {
    uint16_t code = 0;
    std::string reason;
};

// The code is split into hundreds and remainder: bytes 4 and 1 give 401. A missing or short
// attribute yields code 0 and an empty reason, which matches no challenge.
ErrorInfo read_error(const stun::Message& m) {
    const auto* a = m.find(stun::attr::kErrorCode);
    if (!a || a->value.size() < 4) {
        return {};
    }
    return ErrorInfo{static_cast<uint16_t>((a->value[2] & 7) * 100 + a->value[3]),
                     lossy_utf8(std::span(a->value).subspan(4))};
}

// Whether an answer to `entry` may be believed. Answers to signed requests must be signed with
// the same key (RFC 5389 section 10.2.3), except the 401 and 438 challenges, which a server
// cannot sign for credentials it rejects; those only lead to a bounded number of re-sends.
bool answer_trusted(const PendingTransaction& entry, const stun::Message& m) {
    // A request sent without `auth` has no key to check its answer with; this is the case of the
    // first Allocate when the nonce cache had no entry.
    if (!entry.key) {
        return true;
    }
    // An answer that carries a MESSAGE-INTEGRITY must pass the check whatever its code, so a 401
    // signed with another key is refused too.
    if (m.integrity_offset) {
        return stun::verify_integrity(m, *entry.key);
    }
    if (m.cls != stun::Class::Error) {
        return false;
    }
    uint16_t code = read_error(m).code;
    return code == 401 || code == 438;
}

// Runs with the client's mutex held, after the entry has left `pending`.
TurnOutcome handle_success(TurnClient::State& s, const PendingTransaction& entry,
                           const stun::Message& m, Instant now) {
    switch (entry.request.kind) {
    case TurnRequest::Kind::Allocate: {
        auto relayed = m.get_xor_address(stun::attr::kXorRelayedAddress);
        if (!relayed) {
            s.failure = TurnError(TurnError::Kind::Malformed).display();
            return turn::Failed{*s.failure};
        }
        auto lifetime = m.get_u32(stun::attr::kLifetime);
        s.lifetime = lifetime ? lifetime_from(*lifetime) : std::chrono::seconds(kLifetimeSeconds);
        s.last_refresh = now;
        s.relayed = *relayed;
        // Only a nonce the server has just accepted is stored, so later clients start from one
        // that worked.
        if (s.auth) {
            auto& cache = nonce_cache();
            std::lock_guard lock(cache.m);
            cache.entries.insert_or_assign(NonceKey{s.server, s.protocol},
                                           std::pair{s.auth->realm, s.auth->nonce});
        }
        return turn::Allocated{*relayed};
    }
    case TurnRequest::Kind::Refresh:
        if (auto lifetime = m.get_u32(stun::attr::kLifetime)) {
            s.lifetime = lifetime_from(*lifetime);
        }
        s.last_refresh = now;
        return turn::Nothing{};
    case TurnRequest::Kind::ChannelBind:
        if (auto it = s.channels.find(entry.request.peer); it != s.channels.end()) {
            // From here on `send_to_peer` uses ChannelData for this peer. The renewal time counts
            // from this answer, not from the request.
            it->second.bound = true;
            it->second.pending = false;
            it->second.bound_at = now;
        }
        return turn::Nothing{};
    }
    return turn::Nothing{};
}

// A 401 or 438 with a nonce is answered by signing the same request again. Any other error, or a
// challenge past the retry limit, is final for this request: it fails the client for an Allocate,
// is logged for a Refresh, and leaves the peer without further binding attempts for a ChannelBind.
TurnOutcome handle_error(TurnClient::State& s, const PendingTransaction& entry,
                         const stun::Message& m, Instant now) {
    auto [code, reason] = read_error(m);
    auto nonce = m.get_string(stun::attr::kNonce);
    if ((code == 401 || code == 438) && entry.auth_retries < kMaxAuthRetries && nonce) {
        auto realm = m.get_string(stun::attr::kRealm);
        // An answer that renews only the nonce may leave out the realm, and then the one in use
        // still applies.
        if (!realm && s.auth) {
            realm = s.auth->realm;
        }
        if (realm) {
            s.auth =
                TurnAuth{s.username, *realm, *nonce, long_term_key(s.username, *realm, s.password)};
            s.send_request(entry.request, now, static_cast<uint8_t>(entry.auth_retries + 1));
            return turn::Nothing{};
        }
    }
    switch (entry.request.kind) {
    case TurnRequest::Kind::Allocate:
        s.failure = TurnError::refused(code, reason).display();
        return turn::Failed{*s.failure};
    case TurnRequest::Kind::Refresh:
        KT_LOG_WARN(kTarget, "TURN refresh refused: {} {}", code, reason);
        return turn::Nothing{};
    case TurnRequest::Kind::ChannelBind:
        KT_LOG_WARN(kTarget, "TURN ChannelBind for {} refused: {} {}",
                    entry.request.peer.to_string(), code, reason);
        if (auto it = s.channels.find(entry.request.peer); it != s.channels.end()) {
            it->second.pending = false;
            it->second.refused = true;
        }
        return turn::Nothing{};
    }
    return turn::Nothing{};
}

} // namespace

// Takes one whole message, whether it came as a datagram or was cut from a stream. Anything
// unrecognised gives `Nothing`, so stray traffic changes no state.
TurnOutcome TurnClient::handle_input(Instant now, std::span<const uint8_t> m) {
    auto& s = *state_;
    if (m.size() < 4) {
        return turn::Nothing{};
    }
    // The first byte separates the two formats: a STUN type starts with two zero bits, so its
    // first byte is below 0x40, while channel numbers start at 0x40.
    if (m[0] >= 0x40 && m[0] <= 0x7F) {
        return handle_channel_data(s, m);
    }
    if (m.size() < stun::kHeaderSize || !stun::looks_like_stun(m) ||
        m.size() < stun::kHeaderSize + read_be16(m, 2)) {
        return turn::Nothing{};
    }
    uint16_t type = read_be16(m, 0);
    if (type == 0x0017) {
        return handle_data_indication(m);
    }
    // STUN responses have this class bit set and requests and indications do not, so the latter
    // are turned away before the cost of decoding.
    if ((type & 0x0100) == 0) {
        return turn::Nothing{};
    }
    auto decoded = stun::decode(m);
    if (!decoded || decoded->cls == stun::Class::Request ||
        decoded->cls == stun::Class::Indication) {
        return turn::Nothing{};
    }
    std::lock_guard lock(s.m);
    // The method must match as well as the id, so that an answer of another kind cannot complete
    // the request.
    auto it = std::find_if(s.pending.begin(), s.pending.end(), [&](const PendingTransaction& p) {
        return p.transaction_id == decoded->transaction_id &&
               method_of(p.request.kind) == decoded->method;
    });
    if (it == s.pending.end() || !answer_trusted(*it, *decoded)) {
        // Late, stray, superseded or forged: a forged answer leaves the request pending, so the
        // server's own answer still counts.
        return turn::Nothing{};
    }
    // Moved out and erased before handling, because a challenge makes `send_request` change
    // `pending`, which would invalidate a reference into it.
    PendingTransaction entry = std::move(*it);
    s.pending.erase(it);
    if (decoded->cls == stun::Class::Success) {
        return handle_success(s, entry, *decoded, now);
    }
    return handle_error(s, entry, *decoded, now);
}

// Repeats or gives up overdue requests, then starts the refreshes and rebindings that are due. It
// returns an error only when the Allocate is given up; the others are retried later while the
// allocation is held.
std::optional<TurnError> TurnClient::handle_timeout(Instant now) {
    auto& s = *state_;
    std::lock_guard lock(s.m);
    bool allocate_given_up = false;
    for (auto it = s.pending.begin(); it != s.pending.end();) {
        // An instant earlier than the send time counts as no time passed instead of a negative
        // span.
        auto elapsed = now > it->sent_at ? now - it->sent_at : kt_core::Duration::zero();
        if (elapsed < it->rto) {
            ++it;
            continue;
        }
        if (it->attempts > kMaxAttempts) {
            switch (it->request.kind) {
            case TurnRequest::Kind::Allocate:
                s.failure = TurnError(TurnError::Kind::NoAnswer).display();
                allocate_given_up = true;
                break;
            case TurnRequest::Kind::Refresh:
                KT_LOG_DEBUG(kTarget, "TURN refresh unanswered");
                break;
            case TurnRequest::Kind::ChannelBind:
                if (auto b = s.channels.find(it->request.peer); b != s.channels.end()) {
                    b->second.pending = false;
                }
                KT_LOG_DEBUG(kTarget, "TURN ChannelBind for {} unanswered",
                             it->request.peer.to_string());
                break;
            }
            it = s.pending.erase(it);
            continue;
        }
        // A stream delivers reliably, so a second copy would be pointless. The timers run all the
        // same, which gives up on a silent server after the same 3 seconds.
        if (!s.stream) {
            s.send_raw(it->message);
        }
        it->sent_at = now;
        it->rto = std::min<kt_core::Duration>(2 * it->rto, kMaxRto);
        ++it->attempts;
        ++it;
    }
    if (s.relayed) {
        bool refresh_pending = std::any_of(s.pending.begin(), s.pending.end(), [](const auto& p) {
            return p.request.kind == TurnRequest::Kind::Refresh;
        });
        if (!refresh_pending && now - s.last_refresh >= s.lifetime / 2) {
            // Moved forward at sending already, so that a Refresh that fails is not sent anew on
            // the next tick.
            s.last_refresh = now;
            s.send_request(TurnRequest{TurnRequest::Kind::Refresh, kLifetimeSeconds, 0, {}}, now,
                           0);
        }
        std::vector<SocketAddr> rebind;
        for (const auto& [peer, b] : s.channels) {
            if (b.pending || b.refused) {
                continue;
            }
            if (!b.bound_at || now - *b.bound_at >= kChannelRebind) {
                rebind.push_back(peer);
            }
        }
        for (const auto& peer : rebind) {
            s.bind_channel(peer, now);
        }
    }
    if (allocate_given_up) {
        return TurnError(TurnError::Kind::NoAnswer);
    }
    return std::nullopt;
}

// Takes at most one message per call, to be repeated until it returns a `Timeout`. That instant is
// the next protocol deadline or, when messages wait for their pace, the earlier of it and the next
// token.
TurnOutput TurnClient::poll_output(Instant now) {
    auto& s = *state_;
    std::lock_guard lock(s.m);
    if (s.outbox.empty() && s.bulk.empty()) {
        return turn::Timeout{s.next_timeout()};
    }
    // A stream has its own flow control; the server reads it as fast as it can forward.
    if (!s.stream) {
        s.refill_tokens(now);
        if (s.send_tokens < 1.0) {
            return turn::Timeout{std::min(s.next_timeout(), s.next_token_at(now))};
        }
        s.send_tokens -= 1.0;
    }
    // Strict priority: a bulk record leaves only when the outbox is empty. Both queues draw on the
    // same tokens.
    auto& queue = s.outbox.empty() ? s.bulk : s.outbox;
    auto bytes = std::move(queue.front());
    queue.pop_front();
    return turn::Transmit{std::move(bytes)};
}

size_t TurnClient::queued_output() const {
    // A moved-from client has no state and counts as empty here; most other methods require a
    // client that still has one.
    if (!state_) {
        return 0;
    }
    std::lock_guard lock(state_->m);
    return state_->outbox.size() + state_->bulk.size();
}

uint64_t TurnClient::dropped_output() const {
    if (!state_) {
        return 0;
    }
    std::lock_guard lock(state_->m);
    return state_->bulk_dropped;
}

Instant send_output(TurnClient& client, RelayTransport& link) {
    return send_output(client, link, kt_core::Clock::now());
}

// The same `now` serves the whole loop, so tokens are refilled at most once and a UDP client sends
// no more than 16 datagrams before it returns. The result is when the caller should call again.
Instant send_output(TurnClient& client, RelayTransport& link, Instant now) {
    for (;;) {
        auto out = client.poll_output(now);
        if (auto* timeout = std::get_if<turn::Timeout>(&out)) {
            return timeout->at;
        }
        link.send(std::get<turn::Transmit>(out).bytes);
    }
}

// Blocks until the allocation stands, is refused or goes unanswered, which takes about 3 seconds
// for a silent server. On success the caller receives the live client and must keep driving it, or
// the allocation expires.
std::expected<TurnClient, TurnError> probe_turn(std::shared_ptr<UdpSocket> socket,
                                                const RelayConfig& relay) {
    auto server = resolve_turn_server(relay.udp_server);
    if (!server) {
        return std::unexpected(server.error());
    }
    auto link = udp_relay_transport(socket, *server);
    auto client =
        TurnClient::allocate(*server, RelayProtocol::Udp, false, relay, kt_core::Clock::now());
    auto saved = socket->recv_timeout();
    std::array<uint8_t, 2048> buffer{};
    std::optional<TurnError> error;
    for (;;) {
        // Runs on every round, also after a receive timeout or a stray datagram; the 50 ms limit
        // set below is what keeps retransmissions on time.
        auto e = client.handle_timeout(kt_core::Clock::now());
        send_output(client, *link);
        if (e) {
            error = std::move(e);
            break;
        }
        (void)socket->set_recv_timeout(std::chrono::milliseconds(50));
        auto got = socket->recv_from(buffer);
        // The socket may receive datagrams from elsewhere; only the server's own reach the client.
        if (!got || got->from != *server) {
            continue;
        }
        auto outcome =
            client.handle_input(kt_core::Clock::now(), std::span(buffer).first(got->size));
        // A challenge has just queued a signed Allocate, which leaves now instead of after the
        // next round.
        send_output(client, *link);
        if (std::holds_alternative<turn::Allocated>(outcome)) {
            break;
        }
        if (auto* failed = std::get_if<turn::Failed>(&outcome)) {
            error = TurnError::refused(0, failed->text);
            break;
        }
    }
    (void)socket->set_recv_timeout(saved ? *saved : std::nullopt);
    if (error) {
        client.release();
        send_output(client, *link);
        return std::unexpected(std::move(*error));
    }
    return client;
}

// Makes the next `allocate` start unsigned again, so that tests do not depend on the order they
// run in.
void clear_nonce_cache_for_tests() {
    auto& cache = nonce_cache();
    std::lock_guard lock(cache.m);
    cache.entries.clear();
}

} // namespace kt_transport
