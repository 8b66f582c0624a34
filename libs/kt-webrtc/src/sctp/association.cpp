#include "sctp/association.hpp"

#include "kt_webrtc/dcep.hpp"
#include "sctp/packet_check.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <kt_core/log.hpp>
#include <kt_core/os_error.hpp>
#include <map>
// Brings its platform's socket headers (sockaddr, htons, SO_LINGER) with it.
#include <usrsctp.h>

namespace kt_webrtc::sctp {

namespace {

// SCTP packets travel inside DTLS records in one UDP datagram of at most 1200 bytes: 13 bytes of
// record header and up to 24 of AEAD nonce and tag leave room for this.
constexpr uint32_t kPathMtu = 1150;
constexpr uint16_t kStreams = 1024;
constexpr size_t kSendSpace = 1024 * 1024;
constexpr size_t kRecvSpace = 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// While packets move, usrsctp's timers (retransmission, delayed SACK) need a fine clock; an idle
// association only has heartbeats, whose interval is tens of seconds.
constexpr Duration kBusyTick = std::chrono::milliseconds(10);
constexpr Duration kIdleTick = std::chrono::seconds(1);
constexpr Duration kBusyFor = std::chrono::seconds(1);
// A peer answers an open within a round trip; one that has not after this long never will, and
// the channel would otherwise sit silently in "opening".
constexpr Duration kOpenUnanswered = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kRtoMax{1000};
// At one retransmission a second at most, this is more than two minutes of silence.
constexpr uint32_t kMaxRetransmissions = 120;
// The peer opens our seven lanes; anything far beyond that is a peer growing our tables. Our own
// labels are short words, so a kibibyte is ample.
constexpr size_t kMaxPeerChannels = 64;
constexpr size_t kMaxLabel = 1024;
// usrsctp answers this FreeBSD socket option (the bytes in the association's send buffer) though
// its header does not name it; the layout is FreeBSD's struct sctp_sockstat.
constexpr int kSctpGetSndbufUse = 0x00001101;
struct SndbufUse {
    sctp_assoc_t assoc_id;
    uint32_t total_sndbuf;
    uint32_t total_recv_buf;
};

// The one usrsctp instance of the process. Everything that enters usrsctp holds `mutex`;
// usrsctp calls back (conn_output) only from inside such a call.
struct Driver {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<Outbox>> outboxes;
    std::optional<Instant> clock;
    uintptr_t next_address = 1;

    static Driver& get() {
        static Driver* d = [] {
            auto* drv = new Driver; // lives as long as usrsctp, which is never torn down
            usrsctp_init_nothreads(0, &Driver::conn_output, nullptr);
            usrsctp_sysctl_set_sctp_ecn_enable(0);
            usrsctp_sysctl_set_sctp_pr_enable(1);
            usrsctp_sysctl_set_sctp_reconfig_enable(1);
            // Retransmission timing for interactive use; RFC 4960's 3 s first timeout would
            // stall a lost INIT for seconds.
            usrsctp_sysctl_set_sctp_rto_initial_default(1000);
            usrsctp_sysctl_set_sctp_rto_min_default(200);
            // The back-off cap is how late queued messages leave once a cut path returns: the
            // retransmission timer doubling from 200 ms reaches 6.4 s within an 8 s cut, and
            // nothing restarts it when the path comes back. A second at most; an interactive
            // session over a round trip near that long is unusable anyway.
            usrsctp_sysctl_set_sctp_rto_max_default(static_cast<uint32_t>(kRtoMax.count()));
            usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
            // With the cap, RFC 9260's ten retransmissions would end the association after
            // about ten seconds of silence. The path's liveness is ICE's and the session's (which
            // keep a lost peer for 30 s); SCTP gives up only well after them.
            usrsctp_sysctl_set_sctp_assoc_rtx_max_default(kMaxRetransmissions);
            usrsctp_sysctl_set_sctp_path_rtx_max_default(kMaxRetransmissions);
            return drv;
        }();
        return *d;
    }

    // Runs under `mutex`: the association owning `addr` gets the packet, or nobody if it is gone.
    static int conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
        auto& d = get();
        auto it = d.outboxes.find(reinterpret_cast<uintptr_t>(addr));
        if (it == d.outboxes.end()) {
            return 0;
        }
        auto* p = static_cast<const uint8_t*>(buffer);
        std::lock_guard lock(it->second->mutex);
        it->second->packets.emplace_back(p, p + length);
        return 0;
    }

    // usrsctp counts time in elapsed milliseconds. Connections may run on clocks that are not
    // the same (simulations); a clock that goes back restarts the count instead of jumping.
    void advance(Instant now) {
        if (!clock || now < *clock) {
            clock = now;
            return;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *clock);
        if (ms.count() <= 0) {
            return;
        }
        usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(ms.count(), 1'000'000)));
        *clock += ms;
    }
};

template <typename T>
bool setopt(struct socket* s, int level, int name, const T& value) {
    return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

sockaddr_conn conn_addr(uintptr_t address, uint16_t port) {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = reinterpret_cast<void*>(address);
    return a;
}

} // namespace

Association::Association(AssociationConfig config, std::vector<ChannelConfig> channels, Instant now)
    : config_(config), outbox_(std::make_shared<Outbox>()), now_(now), last_activity_(now) {
    for (auto& c : channels) {
        channels_.emplace_back(std::move(c));
    }
    auto& d = Driver::get();
    std::lock_guard lock(d.mutex);
    d.advance(now);
    address_ = d.next_address++;
    d.outboxes.emplace(address_, outbox_);
    usrsctp_register_address(reinterpret_cast<void*>(address_));
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock_) {
        failure_ = fmt::format("SCTP socket: {}", kt_core::OsError::last().display());
        return;
    }
    usrsctp_set_non_blocking(sock_, 1);
    // Closing aborts: nothing of ours may outlive the connection inside usrsctp.
    linger l{1, 0};
    sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    int on = 1;
    bool ok = setopt(sock_, SOL_SOCKET, SO_LINGER, l) &&
              setopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
              setopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) &&
              setopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) &&
              setopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
              setopt(sock_, SOL_SOCKET, SO_SNDBUF, static_cast<int>(kSendSpace)) &&
              setopt(sock_, SOL_SOCKET, SO_RCVBUF, static_cast<int>(kRecvSpace));
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_REMOTE_ERROR}) {
        sctp_event ev{};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_type = type;
        ev.se_on = 1;
        ok = ok && setopt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
    }
    auto local = conn_addr(address_, config_.local_port);
    ok = ok && usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (!ok) {
        failure_ = fmt::format("SCTP socket set-up: {}", kt_core::OsError::last().display());
        return;
    }
    sctp_paddrparams pp{};
    auto remote = conn_addr(address_, config_.remote_port);
    std::memcpy(&pp.spp_address, &remote, sizeof remote);
    pp.spp_pathmtu = kPathMtu;
    pp.spp_flags = SPP_PMTUD_DISABLE;
    // Both ends connect: RFC 8841 leaves no client or server role to SCTP, and usrsctp resolves
    // the crossing INITs.
    if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
        failure_ = fmt::format("SCTP connect: {}", kt_core::OsError::last().display());
        return;
    }
    // The path exists once connect has made the association.
    (void)setopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
}

Association::~Association() {
    auto& d = Driver::get();
    std::lock_guard lock(d.mutex);
    if (sock_) {
        usrsctp_close(sock_);
    }
    usrsctp_deregister_address(reinterpret_cast<void*>(address_));
    d.outboxes.erase(address_);
}

ChannelId Association::add_channel(ChannelConfig config) {
    channels_.emplace_back(std::move(config));
    auto id = static_cast<ChannelId>(channels_.size() - 1);
    if (established_) {
        auto& d = Driver::get();
        std::lock_guard lock(d.mutex);
        open_channel(id);
    }
    return id;
}

void Association::handle_packet(std::span<const uint8_t> packet, Instant now) {
    now_ = std::max(now_, now);
    last_activity_ = now_;
    if (failure_ || packet.empty() || !init_parameters_well_formed(packet)) {
        return;
    }
    auto& d = Driver::get();
    std::lock_guard lock(d.mutex);
    d.advance(now_);
    usrsctp_conninput(reinterpret_cast<void*>(address_), packet.data(), packet.size(), 0);
    drain_socket();
    settle_library();
    flush();
}

void Association::handle_timeout(Instant now) {
    now_ = std::max(now_, now);
    if (failure_) {
        return;
    }
    auto& d = Driver::get();
    std::lock_guard lock(d.mutex);
    d.advance(now_);
    drain_socket();
    settle_library();
    flush();
    warn_unanswered_opens();
}

// Under the driver lock.
void Association::settle_library() {
    if (!sock_ || library_total_ == 0) {
        return;
    }
    SndbufUse use{};
    socklen_t len = sizeof use;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, kSctpGetSndbufUse, &use, &len) != 0) {
        return;
    }
    size_t drained = library_total_ > use.total_sndbuf ? library_total_ - use.total_sndbuf : 0;
    while (drained > 0 && !library_fifo_.empty()) {
        auto& [id, size] = library_fifo_.front();
        size_t t = std::min(drained, size);
        auto& c = channels_[id];
        size_t before = c.amount();
        c.in_library -= std::min(t, c.in_library);
        note_drained(id, before);
        size -= t;
        drained -= t;
        library_total_ -= t;
        if (size == 0) {
            library_fifo_.pop_front();
        }
    }
}

// A channel that closed no longer owns what it left in the library.
void Association::forget_library(ChannelId id) {
    for (auto it = library_fifo_.begin(); it != library_fifo_.end();) {
        if (it->first == id) {
            library_total_ -= it->second;
            it = library_fifo_.erase(it);
        } else {
            ++it;
        }
    }
    channels_[id].in_library = 0;
}

void Association::warn_unanswered_opens() {
    for (auto& c : channels_) {
        if (c.state == State::Opening && !c.open_warned &&
            now_ - c.opening_since >= kOpenUnanswered) {
            c.open_warned = true;
            KT_LOG_WARN("kt_webrtc::sctp",
                        "channel {} on stream {}: no answer to its open after {}s", c.config.label,
                        c.sid.value_or(0),
                        std::chrono::duration_cast<std::chrono::seconds>(kOpenUnanswered).count());
        }
    }
}

std::optional<Association::RetransmissionLimits> Association::retransmission_limits() const {
    if (!sock_) {
        return std::nullopt;
    }
    auto& d = Driver::get();
    std::lock_guard lock(d.mutex);
    sctp_rtoinfo rto{};
    sctp_assocparams assoc{};
    socklen_t rto_len = sizeof rto;
    socklen_t assoc_len = sizeof assoc;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_RTOINFO, &rto, &rto_len) != 0 ||
        usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_ASSOCINFO, &assoc, &assoc_len) != 0) {
        return std::nullopt;
    }
    return RetransmissionLimits{std::chrono::milliseconds(rto.srto_min),
                                std::chrono::milliseconds(rto.srto_max), assoc.sasoc_asocmaxrxt};
}

Instant Association::poll_timeout() const {
    if (failure_) {
        return now_ + std::chrono::hours(1);
    }
    bool busy = !established_ || now_ - last_activity_ < kBusyFor || total_buffered() > 0;
    return now_ + (busy ? kBusyTick : kIdleTick);
}

std::optional<std::vector<uint8_t>> Association::poll_packet() {
    std::lock_guard lock(outbox_->mutex);
    if (outbox_->packets.empty()) {
        return std::nullopt;
    }
    auto p = std::move(outbox_->packets.front());
    outbox_->packets.pop_front();
    last_activity_ = now_;
    return p;
}

std::optional<Event> Association::poll_event() {
    if (events_.empty()) {
        return std::nullopt;
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Under the driver lock.
void Association::drain_socket() {
    if (!sock_) {
        return;
    }
    auto& buf = read_buf_;
    buf.resize(kReadChunk);
    while (true) {
        sctp_rcvinfo info{};
        socklen_t info_len = sizeof info;
        unsigned int info_type = 0;
        int flags = 0;
        sockaddr_conn from{};
        socklen_t from_len = sizeof from;
        ssize_t n = usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from),
                                  &from_len, &info, &info_len, &info_type, &flags);
        if (n < 0) {
            return; // EWOULDBLOCK: nothing more now
        }
        if (n == 0 && !(flags & MSG_NOTIFICATION)) {
            // The peer shut the association down.
            close_all("SCTP association shut down by the peer");
            return;
        }
        std::span<const uint8_t> chunk(buf.data(), static_cast<size_t>(n));
        if (flags & MSG_NOTIFICATION) {
            on_notification(chunk);
            continue;
        }
        if (info_type != SCTP_RECVV_RCVINFO) {
            continue;
        }
        uint16_t sid = info.rcv_sid;
        auto it = std::find_if(incoming_.begin(), incoming_.end(),
                               [&](const auto& p) { return p.first == sid; });
        if (it == incoming_.end()) {
            incoming_.emplace_back(sid, Incoming{});
            it = incoming_.end() - 1;
        }
        Incoming& in = it->second;
        in.ppid = ntohl(info.rcv_ppid);
        if (in.bytes.size() + chunk.size() > config_.max_receive) {
            // Larger than we offered: the peer ignored our max-message-size. Dropped whole.
            in.oversized = true;
            in.bytes.clear();
        } else if (!in.oversized) {
            in.bytes.insert(in.bytes.end(), chunk.begin(), chunk.end());
        }
        if (flags & MSG_EOR) {
            Incoming done = std::move(in);
            incoming_.erase(it);
            if (done.oversized) {
                KT_LOG_DEBUG("kt_webrtc::sctp", "dropped a message over {} bytes on stream {}",
                             config_.max_receive, sid);
                continue;
            }
            on_message(sid, done.ppid, std::move(done.bytes));
        }
    }
}

void Association::on_notification(std::span<const uint8_t> bytes) {
    uint16_t type = 0;
    if (bytes.size() < sizeof type) {
        return;
    }
    std::memcpy(&type, bytes.data(), sizeof type);
    if (type == SCTP_ASSOC_CHANGE && bytes.size() >= sizeof(sctp_assoc_change)) {
        sctp_assoc_change ac{};
        std::memcpy(&ac, bytes.data(), sizeof ac);
        switch (ac.sac_state) {
        case SCTP_COMM_UP:
            if (!established_) {
                established_ = true;
                open_pending();
            }
            break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
            close_all(ac.sac_state == SCTP_CANT_STR_ASSOC ? "SCTP association could not start"
                                                          : "SCTP association lost");
            break;
        default:
            break;
        }
        return;
    }
    if (type == SCTP_STREAM_RESET_EVENT && bytes.size() >= sizeof(sctp_stream_reset_event)) {
        sctp_stream_reset_event ev{};
        std::memcpy(&ev, bytes.data(), sizeof ev);
        size_t len = std::min<size_t>(ev.strreset_length, bytes.size());
        size_t count = len > sizeof ev ? (len - sizeof ev) / sizeof(uint16_t) : 0;
        auto sid_at = [&](size_t i) {
            uint16_t sid = 0;
            std::memcpy(&sid, bytes.data() + sizeof ev + i * sizeof sid, sizeof sid);
            return sid;
        };
        if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
            // Our reset is over, done or refused: the stream may carry a new channel.
            for (size_t i = 0; i < count; ++i) {
                std::erase(resetting_, sid_at(i));
            }
        }
        if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
            return;
        }
        if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) {
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            on_stream_reset(sid_at(i));
        }
    }
}

void Association::on_message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> bytes) {
    if (ppid == dcep::ppid::kDcep) {
        on_dcep(sid, bytes);
        return;
    }
    auto id = id_of_sid(sid);
    if (!id) {
        return; // data on a stream no channel was opened on
    }
    auto& c = channels_[*id];
    if (c.state == State::Opening) {
        // RFC 8832: data from the peer on the stream stands for the ACK.
        c.state = State::Open;
        events_.push_back(event::ChannelOpen{*id, c.config.label});
    }
    if (c.state != State::Open && c.state != State::Closing) {
        return;
    }
    switch (ppid) {
    case dcep::ppid::kString:
    case dcep::ppid::kBinary:
        events_.push_back(event::ChannelData{*id, std::move(bytes)});
        break;
    case dcep::ppid::kStringEmpty:
    case dcep::ppid::kBinaryEmpty:
        events_.push_back(event::ChannelData{*id, {}});
        break;
    default:
        break; // the deprecated partial forms and unknown identifiers are not data
    }
}

void Association::on_dcep(uint16_t sid, std::span<const uint8_t> bytes) {
    auto m = dcep::parse(bytes);
    if (!m) {
        KT_LOG_DEBUG("kt_webrtc::sctp", "stream {}: {}", sid, dcep::display(m.error()));
        return;
    }
    if (std::holds_alternative<dcep::Ack>(*m)) {
        auto id = id_of_sid(sid);
        if (id && channels_[*id].state == State::Opening) {
            channels_[*id].state = State::Open;
            events_.push_back(event::ChannelOpen{*id, channels_[*id].config.label});
            flush();
        }
        return;
    }
    const auto& open = std::get<dcep::Open>(*m);
    if (id_of_sid(sid) || sid >= kStreams) {
        // A stream already in use (or one we have no room for) cannot open a second channel.
        return;
    }
    size_t live =
        static_cast<size_t>(std::count_if(channels_.begin(), channels_.end(), [](const Channel& c) {
            return c.peer_opened && c.state != State::Closed;
        }));
    if (open.label.size() > kMaxLabel || open.protocol.size() > kMaxLabel ||
        live >= kMaxPeerChannels) {
        KT_LOG_DEBUG("kt_webrtc::sctp",
                     "stream {}: open refused ({} channels of the peer open, label of {} bytes)",
                     sid, live, open.label.size());
        // Resetting the stream closes the channel on the peer's side.
        reset_sid(sid);
        return;
    }
    ChannelConfig cfg;
    cfg.label = open.label;
    cfg.protocol = open.protocol;
    cfg.ordered = open.ordered();
    cfg.negotiated_id = std::nullopt;
    switch (static_cast<uint8_t>(open.type) & 0x7f) {
    case 0x01:
        cfg.reliability = Reliability::MaxRetransmits;
        cfg.max_retransmits = static_cast<uint16_t>(std::min<uint32_t>(open.reliability, 65535));
        break;
    case 0x02:
        cfg.reliability = Reliability::MaxLifetime;
        cfg.max_lifetime_ms = open.reliability;
        break;
    default:
        cfg.reliability = Reliability::Reliable;
        break;
    }
    auto id = place_peer_channel(std::move(cfg));
    auto& c = channels_[id];
    c.sid = sid;
    c.state = State::Open;
    auto ack = dcep::encode(dcep::Ack{});
    send_raw(sid, dcep::ppid::kDcep, ack, true, nullptr);
    events_.push_back(event::ChannelOpen{id, c.config.label});
}

// A peer that opens and resets channels again and again reuses the entries of its closed ones
// rather than growing the table.
ChannelId Association::place_peer_channel(ChannelConfig config) {
    for (ChannelId id = 0; id < channels_.size(); ++id) {
        if (channels_[id].peer_opened && channels_[id].state == State::Closed) {
            channels_[id] = Channel(std::move(config));
            channels_[id].peer_opened = true;
            return id;
        }
    }
    channels_.emplace_back(std::move(config));
    channels_.back().peer_opened = true;
    return static_cast<ChannelId>(channels_.size() - 1);
}

void Association::on_stream_reset(uint16_t sid) {
    auto id = id_of_sid(sid);
    if (!id) {
        return;
    }
    auto& c = channels_[*id];
    // The peer closed its side; RFC 8831 section 6.7: we reset ours in turn.
    if (!c.reset_sent) {
        reset_stream(c);
    }
    c.state = State::Closed;
    c.sid.reset();
    size_t before = c.amount();
    c.queue.clear();
    c.buffered = 0;
    forget_library(*id);
    note_drained(*id, before);
    std::erase_if(incoming_, [&](const auto& p) { return p.first == sid; });
    events_.push_back(event::ChannelClose{*id});
}

void Association::open_pending() {
    for (ChannelId id = 0; id < channels_.size(); ++id) {
        if (channels_[id].state == State::Pending) {
            open_channel(id);
        }
    }
}

// Under the driver lock.
void Association::open_channel(ChannelId id) {
    auto& c = channels_[id];
    if (c.config.label.size() > 65535 || c.config.protocol.size() > 65535) {
        c.state = State::Closed;
        events_.push_back(event::ChannelClose{id});
        return;
    }
    uint16_t sid = c.config.negotiated_id ? *c.config.negotiated_id : next_sid();
    if (sid >= kStreams || id_of_sid(sid)) {
        KT_LOG_DEBUG("kt_webrtc::sctp", "channel {}: no stream free", c.config.label);
        c.state = State::Closed;
        events_.push_back(event::ChannelClose{id});
        return;
    }
    c.sid = sid;
    if (c.config.negotiated_id) {
        // Agreed out of band: no DCEP, open at once.
        c.state = State::Open;
        events_.push_back(event::ChannelOpen{id, c.config.label});
        return;
    }
    dcep::Open open;
    bool unordered = !c.config.ordered;
    switch (c.config.reliability) {
    case Reliability::Reliable:
        open.type = unordered ? dcep::ChannelType::ReliableUnordered : dcep::ChannelType::Reliable;
        break;
    case Reliability::MaxRetransmits:
        open.type = unordered ? dcep::ChannelType::RexmitUnordered : dcep::ChannelType::Rexmit;
        open.reliability = c.config.max_retransmits;
        break;
    case Reliability::MaxLifetime:
        open.type = unordered ? dcep::ChannelType::TimedUnordered : dcep::ChannelType::Timed;
        open.reliability = c.config.max_lifetime_ms;
        break;
    }
    open.label = c.config.label;
    open.protocol = c.config.protocol;
    c.state = State::Opening;
    c.opening_since = now_;
    if (!send_raw(sid, dcep::ppid::kDcep, dcep::encode(open), true, nullptr)) {
        KT_LOG_DEBUG("kt_webrtc::sctp", "channel {}: open on stream {}: {}", c.config.label, sid,
                     kt_core::OsError::last().display());
        c.state = State::Closed;
        c.sid.reset();
        events_.push_back(event::ChannelClose{id});
    }
}

// RFC 8832: the DTLS client takes even stream ids, the server odd ones.
uint16_t Association::next_sid() {
    for (uint16_t sid = config_.dtls_client ? 0 : 1; sid < kStreams; sid += 2) {
        if (!id_of_sid(sid) && std::ranges::find(resetting_, sid) == resetting_.end()) {
            return sid;
        }
    }
    return kStreams;
}

bool Association::send_raw(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, bool ordered,
                           const ChannelConfig* reliability) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = sid;
    spa.sendv_sndinfo.snd_ppid = htonl(ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (ordered ? 0 : SCTP_UNORDERED);
    if (reliability && reliability->reliability != Reliability::Reliable) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        if (reliability->reliability == Reliability::MaxRetransmits) {
            spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
            spa.sendv_prinfo.pr_value = reliability->max_retransmits;
        } else {
            spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
            spa.sendv_prinfo.pr_value = reliability->max_lifetime_ms;
        }
    }
    ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa,
                              SCTP_SENDV_SPA, 0);
    return n >= 0;
}

void Association::reset_stream(Channel& c) {
    if (!c.sid || c.reset_sent) {
        return;
    }
    c.reset_sent = true;
    reset_sid(*c.sid);
}

void Association::reset_sid(uint16_t sid) {
    if (std::ranges::find(resetting_, sid) == resetting_.end()) {
        resetting_.push_back(sid);
    }
    std::vector<uint8_t> raw(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    sctp_reset_streams rs{};
    rs.srs_assoc_id = SCTP_ALL_ASSOC;
    rs.srs_flags = SCTP_STREAM_RESET_OUTGOING;
    rs.srs_number_streams = 1;
    std::memcpy(raw.data(), &rs, sizeof rs);
    std::memcpy(raw.data() + sizeof rs, &sid, sizeof sid);
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, raw.data(),
                       static_cast<socklen_t>(raw.size()));
}

// Under the driver lock. Round robin over the channels, one message each per turn, so a lane
// with a long backlog does not starve the others.
void Association::flush() {
    if (!established_ || !sock_) {
        return;
    }
    bool progress = true;
    while (progress) {
        progress = false;
        for (size_t k = 0; k < channels_.size(); ++k) {
            ChannelId id = static_cast<ChannelId>((rr_ + k) % channels_.size());
            auto& c = channels_[id];
            if (c.state == State::Closing && c.queue.empty() && !c.reset_sent) {
                reset_stream(c);
                continue;
            }
            if ((c.state != State::Open && c.state != State::Closing) || c.queue.empty()) {
                continue;
            }
            auto& msg = c.queue.front();
            bool empty = msg.empty();
            static constexpr uint8_t kZero[1] = {0};
            std::span<const uint8_t> payload = empty ? std::span<const uint8_t>(kZero, 1) : msg;
            bool sent = send_raw(*c.sid, empty ? dcep::ppid::kBinaryEmpty : dcep::ppid::kBinary,
                                 payload, c.config.ordered, &c.config);
            if (!sent) {
                if (errno == EWOULDBLOCK || errno == EAGAIN) {
                    rr_ = id;
                    return; // usrsctp's buffer is full; acknowledgements make room
                }
                KT_LOG_DEBUG("kt_webrtc::sctp", "channel {} write: {}", c.config.label,
                             kt_core::OsError::last().display());
            }
            size_t before = c.amount();
            c.buffered -= msg.size();
            if (sent) {
                // Still ours to count until the library has sent it.
                c.in_library += msg.size();
                library_fifo_.emplace_back(id, msg.size());
                library_total_ += msg.size();
            }
            c.queue.pop_front();
            note_drained(id, before);
            progress = true;
        }
    }
}

void Association::note_drained(ChannelId id, size_t before) {
    auto& c = channels_[id];
    if (before > c.low_threshold && c.amount() <= c.low_threshold) {
        events_.push_back(event::BufferedAmountLow{id});
    }
}

void Association::close_all(std::string why) {
    if (!failure_) {
        failure_ = std::move(why);
    }
    established_ = false;
    for (ChannelId id = 0; id < channels_.size(); ++id) {
        auto& c = channels_[id];
        if (c.state != State::Closed) {
            bool announced = c.state == State::Open || c.state == State::Closing;
            c.state = State::Closed;
            c.queue.clear();
            c.buffered = 0;
            forget_library(id);
            if (announced) {
                events_.push_back(event::ChannelClose{id});
            }
        }
    }
}

std::expected<WriteStatus, RtcError> Association::write(ChannelId id,
                                                        std::span<const uint8_t> data) {
    if (id >= channels_.size()) {
        return std::unexpected(RtcError{RtcError::Kind::Channel, "no such channel"});
    }
    auto& c = channels_[id];
    if (c.state != State::Open) {
        return std::unexpected(RtcError{RtcError::Kind::Channel, "channel is not open"});
    }
    if (data.size() > config_.max_message) {
        return std::unexpected(
            RtcError{RtcError::Kind::Channel,
                     fmt::format("message of {} bytes exceeds the largest message, {} bytes",
                                 data.size(), config_.max_message)});
    }
    auto& d = Driver::get();
    std::lock_guard lock(d.mutex);
    settle_library();
    // The cap counts what usrsctp holds too: its own buffer is up to a mebibyte.
    if (total_buffered() + data.size() > config_.max_buffered) {
        return WriteStatus::NoRoom;
    }
    c.queue.emplace_back(data.begin(), data.end());
    c.buffered += data.size();
    flush();
    return WriteStatus::Written;
}

void Association::close_channel(ChannelId id) {
    if (id >= channels_.size()) {
        return;
    }
    auto& c = channels_[id];
    if (c.state == State::Pending) {
        c.state = State::Closed;
        events_.push_back(event::ChannelClose{id});
        return;
    }
    if (c.state != State::Open && c.state != State::Opening) {
        return;
    }
    c.state = State::Closing;
    auto& d = Driver::get();
    std::lock_guard lock(d.mutex);
    flush();
}

const ChannelConfig* Association::channel_config(ChannelId id) const {
    return id < channels_.size() ? &channels_[id].config : nullptr;
}

void Association::abort() {
    auto& d = Driver::get();
    std::lock_guard lock(d.mutex);
    if (sock_) {
        usrsctp_close(sock_);
        sock_ = nullptr;
    }
    close_all("SCTP association closed");
}

size_t Association::buffered_amount(ChannelId id) const {
    return id < channels_.size() ? channels_[id].amount() : 0;
}
size_t Association::buffered_amount_low_threshold(ChannelId id) const {
    return id < channels_.size() ? channels_[id].low_threshold : 0;
}
void Association::set_buffered_amount_low_threshold(ChannelId id, size_t bytes) {
    if (id < channels_.size()) {
        channels_[id].low_threshold = bytes;
    }
}
bool Association::channel_open(ChannelId id) const {
    return established_ && id < channels_.size() && channels_[id].state == State::Open;
}

std::optional<ChannelId> Association::id_of_sid(uint16_t sid) const {
    for (ChannelId id = 0; id < channels_.size(); ++id) {
        if (channels_[id].sid == sid) {
            return id;
        }
    }
    return std::nullopt;
}

size_t Association::total_buffered() const {
    size_t n = 0;
    for (const auto& c : channels_) {
        n += c.amount();
    }
    return n;
}

} // namespace kt_webrtc::sctp
