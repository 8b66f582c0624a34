// Eight connections on eight threads at once, as a host with eight guests runs them: each pair of
// peers lives on its own thread, while usrsctp underneath is one instance for the process.

#include "peers.hpp"

#include <atomic>
#include <deque>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// One peer and what the test has gathered from it. Only the thread running its connection touches
// it, so it needs no lock.
struct Side {
    Side(Rtc r, SocketAddr a) : rtc(std::move(r)), addr(a) {}
    Rtc rtc;
    SocketAddr addr;
    std::map<std::string, ChannelId> lanes;
    std::vector<std::vector<uint8_t>> ctrl_in;
    std::vector<std::string> errors;
    // Starts at the clock's epoch, which is already past, so the first pass of the loop calls
    // handle_timeout on both peers.
    Instant next{};
};

// Delivers at once; time is the real clock, so usrsctp's timers see one consistent time line
// from every thread.
void drain(Side& from, std::deque<Transmit>& wire) {
    // Polls until a Timeout comes out, which marks that the peer has nothing more to hand over for
    // now.
    while (true) {
        auto out = from.rtc.poll_output();
        if (auto* t = std::get_if<Timeout>(&out)) {
            from.next = t->at;
            return;
        }
        if (auto* tx = std::get_if<Transmit>(&out)) {
            wire.push_back(std::move(*tx));
        } else if (auto* e = std::get_if<RtcError>(&out)) {
            from.errors.push_back(e->detail);
        } else if (auto* ev = std::get_if<Event>(&out)) {
            if (auto* o = std::get_if<event::ChannelOpen>(ev)) {
                from.lanes[o->label] = o->id;
            } else if (auto* d = std::get_if<event::ChannelData>(ev)) {
                // The contains check must come first: operator[] would insert an entry for a
                // missing label, and run_connection counts the entries to tell when every lane is
                // open.
                if (from.lanes.contains("ctrl") && d->id == from.lanes["ctrl"]) {
                    from.ctrl_in.push_back(std::move(d->data));
                }
            }
        }
    }
}

// One connection, start to finish; returns what went wrong, or nothing.
std::string run_connection(int index) {
    // Runs from 1 to 8 and serves as both the address octet and the fill byte of the messages, so
    // data that strayed from another connection would not compare equal.
    auto base = static_cast<uint8_t>(index + 1);
    auto host_addr = *SocketAddr::parse(fmt::format("10.1.{}.1:5000", base));
    auto guest_addr = *SocketAddr::parse(fmt::format("10.1.{}.2:6000", base));
    RtcConfig hc = config(100 + static_cast<uint64_t>(index));
    RtcConfig gc = config(200 + static_cast<uint64_t>(index));
    Side host(Rtc(hc, Clock::now()), host_addr);
    Side guest(Rtc(gc, Clock::now()), guest_addr);
    host.rtc.sdp().add_local_candidate(*Candidate::host(host_addr, "udp"));
    guest.rtc.sdp().add_local_candidate(*Candidate::host(guest_addr, "udp"));
    declare_host(host.rtc);
    auto offer = host.rtc.sdp().create_offer();
    // Offer and answer travel as SDP text and are parsed again, so the writer and the parser are
    // part of the test.
    auto answer = guest.rtc.sdp().accept_offer(*SdpOffer::parse(offer->offer.to_sdp_string()));
    if (!answer || !host.rtc.sdp().accept_answer(std::move(offer->pending),
                                                 *SdpAnswer::parse(answer->to_sdp_string()))) {
        return "negotiation failed";
    }
    constexpr int kMessages = 20;
    int sent = 0;
    std::deque<Transmit> wire;
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        auto now = Clock::now();
        for (Side* s : {&host, &guest}) {
            if (s->next <= now) {
                s->rtc.handle_timeout(now);
            }
            drain(*s, wire);
        }
        // Draining the receiver may append replies to the same queue, so this runs until neither
        // peer has anything left to send.
        while (!wire.empty()) {
            auto tx = std::move(wire.front());
            wire.pop_front();
            Side& to = tx.destination == host.addr ? host : guest;
            (void)to.rtc.handle_input({tx.source, tx.destination, tx.contents, Clock::now()});
            drain(to, wire);
        }
        // The first error ends the run; the guest's is reported only when the host has none.
        if (!host.errors.empty() || !guest.errors.empty()) {
            return "error: " + (host.errors.empty() ? guest.errors[0] : host.errors[0]);
        }
        // Waits for all seven lanes on both sides, then sends one message each way per pass.
        // Lengths run from 1000 to 1019, so a lost or reordered message shows as a mismatch.
        if (host.lanes.size() == 7 && guest.lanes.size() == 7 && sent < kMessages) {
            std::vector<uint8_t> m(1000 + static_cast<size_t>(sent), base);
            for (Side* s : {&host, &guest}) {
                auto r = s->rtc.channel(s->lanes["ctrl"]).write(m);
                if (!r || *r != WriteStatus::Written) {
                    return fmt::format("write {} refused: {}", sent,
                                       r ? "no room" : r.error().detail);
                }
            }
            ++sent;
            // Skips the sleep, so the next pass drains the data just written at once.
            continue;
        }
        if (guest.ctrl_in.size() == kMessages && host.ctrl_in.size() == kMessages) {
            for (int i = 0; i < kMessages; ++i) {
                std::vector<uint8_t> want(1000 + static_cast<size_t>(i), base);
                if (guest.ctrl_in[static_cast<size_t>(i)] != want ||
                    host.ctrl_in[static_cast<size_t>(i)] != want) {
                    return fmt::format("message {} differs", i);
                }
            }
            return "";
        }
        // Sleeps until the earlier of the two timeouts but at most 5 ms. A time already past
        // returns immediately.
        auto wake = std::min({host.next, guest.next, Clock::now() + 5ms});
        std::this_thread::sleep_until(wake);
    }
    return fmt::format("timed out: {} and {} lanes open, {}/{} messages in, {}/{} bytes buffered, "
                       "association {}/{}",
                       host.lanes.size(), guest.lanes.size(), guest.ctrl_in.size(),
                       host.ctrl_in.size(), host.rtc.channel(host.lanes["ctrl"]).buffered_amount(),
                       guest.rtc.channel(guest.lanes["ctrl"]).buffered_amount(),
                       host.rtc.association_established(), guest.rtc.association_established());
}

} // namespace

TEST(Threads, EightConnectionsOnEightThreadsAtOnce) {
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        threads.emplace_back(
            [&results, i] { results[static_cast<size_t>(i)] = run_connection(i); });
    }
    for (auto& t : threads) {
        // Joining makes the writes visible to this thread, and a std::thread destroyed while still
        // joinable would terminate the process.
        t.join();
    }
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], "") << "connection " << i;
    }
}
