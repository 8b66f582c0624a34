#pragma once
// Two Rtc peers over a simulated network: per-datagram loss, delay with jitter (which reorders),
// and a switch that silences the path. Everything is driven by one seeded generator and a
// virtual clock, so a run replays exactly.

#include "kt_webrtc/rtc.hpp"

#include <map>
#include <optional>
#include <random>
#include <vector>

namespace sim {

using namespace kt_webrtc;
using namespace std::chrono_literals;

struct Network {
    double loss = 0.0;
    Duration delay = 10ms;
    Duration jitter = 0ms;
    bool silent = false;
};

struct Peer {
    Peer(Rtc r, SocketAddr a) : rtc(std::move(r)), addr(a) {}
    Rtc rtc;
    SocketAddr addr;
    std::vector<IceConnectionState> states;
    std::vector<event::MediaAdded> media;
    Instant timeout{};
    uint64_t datagrams_sent = 0;
    uint64_t datagram_bytes_sent = 0;
    // What the DTLS and SCTP layers reported.
    bool dtls_connected = false;
    std::vector<RtcError> errors;
    std::vector<event::ChannelOpen> opened;
    std::vector<event::ChannelData> received;
    std::vector<ChannelId> closed;
    std::vector<ChannelId> low;
    std::vector<event::MediaData> media_data;
    // Each peer statistics report, with what this side had sent when it came out.
    std::vector<std::pair<event::PeerStats, uint64_t>> peer_stats;
    std::vector<double> estimates;
};

class World {
public:
    World(uint64_t seed, Network net) : rng_(seed), net_(net) {}

    Instant now = Instant{} + 1000s;
    std::optional<SocketAddr> drop_to; // one-way loss: nothing reaches this address
    uint64_t wakeups = 0; // clock steps taken, to catch a peer that asks to be woken in a loop
    Network& net() { return net_; }

    void drain(Peer& p) {
        while (true) {
            auto out = p.rtc.poll_output();
            if (auto* t = std::get_if<Timeout>(&out)) {
                p.timeout = t->at;
                // An ended peer asks for nothing more; its timeout no longer moves the clock.
                if (!p.rtc.is_alive()) {
                    p.timeout = Instant::max();
                }
                return;
            }
            if (auto* tx = std::get_if<Transmit>(&out)) {
                ++p.datagrams_sent;
                p.datagram_bytes_sent += tx->contents.size();
                send(*tx);
            } else if (auto* ev = std::get_if<Event>(&out)) {
                if (auto* s = std::get_if<event::IceState>(ev)) {
                    p.states.push_back(s->state);
                } else if (auto* m = std::get_if<event::MediaAdded>(ev)) {
                    p.media.push_back(*m);
                } else if (std::holds_alternative<event::DtlsConnected>(*ev)) {
                    p.dtls_connected = true;
                } else if (auto* o = std::get_if<event::ChannelOpen>(ev)) {
                    p.opened.push_back(*o);
                } else if (auto* d = std::get_if<event::ChannelData>(ev)) {
                    p.received.push_back(std::move(*d));
                } else if (auto* c = std::get_if<event::ChannelClose>(ev)) {
                    p.closed.push_back(c->id);
                } else if (auto* l = std::get_if<event::BufferedAmountLow>(ev)) {
                    p.low.push_back(l->id);
                } else if (auto* md = std::get_if<event::MediaData>(ev)) {
                    p.media_data.push_back(std::move(*md));
                } else if (auto* ps = std::get_if<event::PeerStats>(ev)) {
                    p.peer_stats.emplace_back(*ps, p.datagram_bytes_sent);
                } else if (auto* b = std::get_if<event::BandwidthEstimate>(ev)) {
                    p.estimates.push_back(b->bps);
                }
            } else if (auto* e = std::get_if<RtcError>(&out)) {
                p.errors.push_back(*e);
            }
        }
    }

    // Advances the clock event by event until `done` holds or `limit` passes.
    template <typename Done>
    bool run(Peer& a, Peer& b, Duration limit, Done done) {
        Instant end = now + limit;
        drain(a);
        drain(b);
        while (!done()) {
            Instant next = std::min(a.timeout, b.timeout);
            if (!in_flight_.empty()) {
                next = std::min(next, in_flight_.begin()->first);
            }
            next = std::max(next, now);
            if (next > end) {
                now = end;
                return false;
            }
            now = next;
            ++wakeups;
            while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
                auto tx = std::move(in_flight_.begin()->second);
                in_flight_.erase(in_flight_.begin());
                // Only a peer's own address is reachable; anything else is lost on the way.
                Peer* to = tx.destination == a.addr ? &a : tx.destination == b.addr ? &b : nullptr;
                if (to) {
                    (void)to->rtc.handle_input(
                        Datagram{tx.source, tx.destination, tx.contents, now});
                }
            }
            for (Peer* p : {&a, &b}) {
                if (p->timeout <= now) {
                    p->rtc.handle_timeout(now);
                }
                drain(*p);
            }
        }
        return true;
    }

private:
    void send(const Transmit& tx) {
        if (net_.silent || (drop_to && tx.destination == *drop_to)) {
            return;
        }
        if (std::uniform_real_distribution<double>(0, 1)(rng_) < net_.loss) {
            return;
        }
        auto jitter =
            net_.jitter.count() > 0
                ? Duration(std::uniform_int_distribution<int64_t>(0, net_.jitter.count())(rng_))
                : Duration(0);
        in_flight_.emplace(now + net_.delay + jitter, tx);
    }

    std::mt19937_64 rng_;
    Network net_;
    std::multimap<Instant, Transmit> in_flight_;
};

} // namespace sim
