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

} // namespace

void run(Connection& conn, const kt_core::Receiver<ClientMsg>& outgoing,
         const kt_core::Sender<ServerMsg>& incoming, kt_core::Duration ping_period) {
    const auto events = conn.events();
    // Late pings go out one after the other rather than being skipped.
    auto next_ping = kt_core::Clock::now();
    for (;;) {
        // The Select picks at random among the ready sources, so none of the three can starve
        // the others.
        kt_core::Select sel;
        const auto out_branch = sel.add(outgoing);
        const auto conn_branch = sel.add(events);
        const auto ping_branch = sel.add(
            kt_core::after(std::max(kt_core::Duration::zero(), next_ping - kt_core::Clock::now())));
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
            step = event ? on_event(conn, std::move(*event), incoming) : Step::end;
        } else if (fired == ping_branch) {
            (void)sel.take(ping_branch);
            next_ping += ping_period;
            step = write(conn, client::Ping{});
        }
        if (step == Step::end) {
            return;
        }
    }
}

} // namespace kt_desktop::signal
