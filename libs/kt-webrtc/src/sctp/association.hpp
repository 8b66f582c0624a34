#pragma once
// SCTP over DTLS (RFC 8261) with data channels (RFC 8831, RFC 8832) on usrsctp.
//
// usrsctp keeps process-wide state, so one driver serialises every call into it under one lock
// and runs its timers from whichever connection's handle_timeout comes first. Packets usrsctp
// produces go to the outbox of the association they belong to, whichever thread happened to
// hold the lock; the owning connection collects them on its own thread.

#include "kt_webrtc/rtc.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

struct socket;

namespace kt_webrtc::sctp {

struct Outbox {
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> packets;
};

struct AssociationConfig {
    bool dtls_client = false;
    size_t max_message = 256 * 1024; // what we send: the smaller of ours and the peer's
    size_t max_receive = 256 * 1024; // what we offered
    size_t max_buffered = 4 * 1024 * 1024;
    uint16_t local_port = 5000;
    uint16_t remote_port = 5000;
};

class Association {
public:
    // Channels added before the association exists keep their ids (their index here).
    Association(AssociationConfig config, std::vector<ChannelConfig> channels, Instant now);
    ~Association();
    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;

    ChannelId add_channel(ChannelConfig config);
    void handle_packet(std::span<const uint8_t> packet, Instant now);
    void handle_timeout(Instant now);
    Instant poll_timeout() const;
    std::optional<std::vector<uint8_t>> poll_packet();
    std::optional<Event> poll_event();

    std::expected<WriteStatus, RtcError> write(ChannelId id, std::span<const uint8_t> data);
    void close_channel(ChannelId id);
    size_t buffered_amount(ChannelId id) const;
    size_t buffered_amount_low_threshold(ChannelId id) const;
    void set_buffered_amount_low_threshold(ChannelId id, size_t bytes);
    bool established() const { return established_; }
    bool channel_open(ChannelId id) const;
    const ChannelConfig* channel_config(ChannelId id) const;
    // Aborts the association; the ABORT is left in the outbox for the caller to send.
    void abort();
    // The retransmission timer's bounds and the retransmissions allowed before the association
    // gives up, as usrsctp holds them for this association; none before the socket exists.
    struct RetransmissionLimits {
        std::chrono::milliseconds rto_min{};
        std::chrono::milliseconds rto_max{};
        uint32_t max_retransmissions = 0;
    };
    std::optional<RetransmissionLimits> retransmission_limits() const;
    // The association failed or was aborted by the peer.
    std::optional<std::string> failure() const { return failure_; }

private:
    enum class State : uint8_t { Pending, Opening, Open, Closing, Closed };
    struct Channel {
        explicit Channel(ChannelConfig c) : config(std::move(c)) {}
        ChannelConfig config;
        State state = State::Pending;
        std::optional<uint16_t> sid;
        std::deque<std::vector<uint8_t>> queue;
        size_t buffered = 0;
        size_t low_threshold = 0;
        bool reset_sent = false;
        Instant opening_since{};
        bool open_warned = false;
        bool peer_opened = false;
        // Handed to usrsctp and still in its send buffer (as far as settle_library knows).
        size_t in_library = 0;
        size_t amount() const { return buffered + in_library; }
    };
    struct Incoming {
        std::vector<uint8_t> bytes;
        uint32_t ppid = 0;
        bool oversized = false;
    };

    void drain_socket();
    void on_notification(std::span<const uint8_t> bytes);
    void on_message(uint16_t sid, uint32_t ppid, std::vector<uint8_t> bytes);
    void on_dcep(uint16_t sid, std::span<const uint8_t> bytes);
    void on_stream_reset(uint16_t sid);
    void open_pending();
    void open_channel(ChannelId id);
    void flush();
    bool send_raw(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, bool ordered,
                  const ChannelConfig* reliability);
    void reset_stream(Channel& c);
    void reset_sid(uint16_t sid);
    ChannelId place_peer_channel(ChannelConfig config);
    void close_all(std::string why);
    std::optional<ChannelId> id_of_sid(uint16_t sid) const;
    uint16_t next_sid();
    size_t total_buffered() const;
    void note_drained(ChannelId id, size_t before);
    void warn_unanswered_opens();
    void settle_library();
    void forget_library(ChannelId id);

    AssociationConfig config_;
    uintptr_t address_ = 0;
    std::shared_ptr<Outbox> outbox_;
    struct socket* sock_ = nullptr;
    std::vector<Channel> channels_;
    std::deque<Event> events_;
    std::vector<std::pair<uint16_t, Incoming>> incoming_;
    std::vector<uint8_t> read_buf_;
    bool established_ = false;
    std::optional<std::string> failure_;
    Instant now_;
    Instant last_activity_;
    size_t rr_ = 0;
    // Our outgoing streams whose reset the peer has not confirmed: usrsctp refuses sends on them.
    std::vector<uint16_t> resetting_;
    // Messages in usrsctp's send buffer, oldest first, and their sum: the library reports only
    // its total, which drains in about the order messages went in.
    std::deque<std::pair<ChannelId, size_t>> library_fifo_;
    size_t library_total_ = 0;
};

} // namespace kt_webrtc::sctp
