/*
 * Drives one signalling connection on the calling thread: it sends queued client messages and
 * periodic pings, and passes decoded server messages on. Each turn waits for one of four things,
 * the outgoing queue, the connection's events, the next ping or the silence limit, and handles
 * just that one. The handlers return a Step that says whether the loop goes on. A text or binary
 * event must be followed by read_next(), or the connection delivers nothing more.
 */
#include "socket_task.hpp"

#include "kt_core/log.hpp"
#include "kt_core/select.hpp"

#include <algorithm>

namespace kt_desktop::signal {

namespace {

enum class Step : std::uint8_t { go_on, end };

Step write(Connection& conn, const ClientMsg& msg) {
    if (conn.write_text(encode(msg))) {
        return Step::end;
    }
    // The write above has been flushed by now, so "leave" goes out before the close frame.
    if (std::holds_alternative<client::Leave>(msg)) {
        conn.close();
        return Step::end;
    }
    return Step::go_on;
}

Step on_event(Connection& conn, ConnEvent event, const kt_core::Sender<ServerMsg>& incoming) {
    switch (event.kind) {
    case ConnEvent::Kind::text: {
        auto msg = decode(event.data);
        // A message that can't be decoded is logged and dropped, and reading goes on; only a
        // closed `incoming` channel ends the loop here.
        if (!msg) {
            KT_LOG_WARN("kestrune_lib::signal", "signal: bad message ({} bytes): {}",
                        event.data.size(), msg.error().display());
        } else if (!incoming.send(std::move(*msg))) {
            return Step::end;
        }
        conn.read_next();
        return Step::go_on;
    }
    case ConnEvent::Kind::binary:
        conn.read_next();
        return Step::go_on;
    case ConnEvent::Kind::closed:
    case ConnEvent::Kind::failed:
        return Step::end;
    }
    return Step::end;
}

Step on_silence(Connection& conn, kt_core::Duration silence) {
    KT_LOG_WARN("kestrune_lib::signal", "signal: nothing received for {}ms, closing the connection",
                std::chrono::duration_cast<std::chrono::milliseconds>(silence).count());
    conn.close();
    return Step::end;
}

kt_core::Duration until(kt_core::Clock::time_point when) {
    // A moment already past becomes a zero wait, so an overdue timer fires at once.
    return std::max(kt_core::Duration::zero(), when - kt_core::Clock::now());
}

} // namespace

void run(Connection& conn, const kt_core::Receiver<ClientMsg>& outgoing,
         const kt_core::Sender<ServerMsg>& incoming, kt_core::Duration ping_period,
         kt_core::Duration pong_margin) {
    const auto events = conn.events();
    const kt_core::Duration silence_limit = ping_period + pong_margin;
    // Late pings go out one after the other rather than being skipped.
    auto next_ping = kt_core::Clock::now();
    auto last_heard = next_ping;
    for (;;) {
        // The Select picks at random among the ready sources, so none of them can starve the
        // others.
        kt_core::Select sel;
        const auto out_branch = sel.add(outgoing);
        const auto conn_branch = sel.add(events);
        const auto ping_branch = sel.add(kt_core::after(until(next_ping)));
        const auto silence_branch = sel.add(kt_core::after(until(last_heard + silence_limit)));
        const std::size_t fired = sel.select();
        Step step = Step::go_on;
        if (fired == out_branch) {
            auto msg = sel.take(out_branch);
            if (!msg) {
                // Every sender is gone.
                conn.close();
                return;
            }
            step = write(conn, *msg);
        } else if (fired == conn_branch) {
            auto event = sel.take(conn_branch);
            // Any event counts as a sign of life, including binary and undecodable messages.
            last_heard = kt_core::Clock::now();
            step = event ? on_event(conn, std::move(*event), incoming) : Step::end;
        } else if (fired == ping_branch) {
            (void)sel.take(ping_branch);
            // Counts from the due time, not from now. With a period of 20 s, a ping due at 20 and
            // sent at 65 sets 40, then 60, then 80, so two more follow at once.
            next_ping += ping_period;
            step = write(conn, client::Ping{});
        } else if (fired == silence_branch) {
            (void)sel.take(silence_branch);
            step = on_silence(conn, kt_core::Clock::now() - last_heard);
        }
        if (step == Step::end) {
            return;
        }
    }
}

} // namespace kt_desktop::signal
