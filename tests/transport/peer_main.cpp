// One end of a peer link in a process of its own, for the cross-process tests and benchmarks.
//
// The host creates an offer and prints it; the guest reads it from stdin and prints its answer;
// the host reads the answer from stdin. From then on every stdin line is a command and every
// transport event or transport log record becomes one stdout line (see peer_lines.hpp). The
// process closes its transport and ends when stdin closes or on "quit".

#include "kt_core/channel.hpp"
#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/clock.hpp"
#include "kt_transport/transport.hpp"
#include "peer_lines.hpp"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kt_transport;
using namespace kt_transport_peer;

// Lines leave through a writer thread, so that an event or a log record never waits for the
// reader of the pipe: receive times stamped by the event pump stay honest.
struct Output {
    kt_core::Sender<std::string> lines;
    std::optional<kt_core::JoinHandle> writer;

    Output() {
        auto [tx, rx] = kt_core::Channel<std::string>::unbounded();
        lines = std::move(tx);
        auto w = kt_core::spawn("peer-stdout", [rx = std::move(rx)] {
            while (auto line = rx.recv()) {
                line->push_back('\n');
                std::fwrite(line->data(), 1, line->size(), stdout);
                std::fflush(stdout);
            }
        });
        if (w) {
            writer.emplace(std::move(*w));
        }
    }
    ~Output() { finish(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Everything emitted so far is written before this returns.
    void finish() {
        lines.reset();
        if (writer) {
            (void)writer->join();
            writer.reset();
        }
    }
};

Output& output() {
    static Output out;
    return out;
}

void emit(std::string line) {
    (void)output().lines.send(std::move(line));
}

// Every transport record, DEBUG included: the tests read the path watch and relay lines, which
// are the only outward sign of some of that behaviour.
class LineSink : public kt_core::log::Sink {
public:
    bool enabled(kt_core::log::Level level, std::string_view target) const override {
        return target.starts_with("kt_transport") || level >= kt_core::log::Level::Warn;
    }
    void write(const kt_core::log::Record& r) override {
        emit(log_line(kt_core::log::level_name(r.level), r.target, r.message));
    }
};

struct Options {
    bool host = false;
    TransportConfig config;
    std::optional<TestTrust> trust;
};

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "kt_transport_peer: %s\n"
                 "usage: kt_transport_peer host|guest [--loopback-only] [--no-ipv6]\n"
                 "  [--relay UDP_SERVER --user U --credential-file F [--relay-tcp S] "
                 "[--relay-tls S] [--ca-file PEM]]\n"
                 "  [--force-relay] [--drop-incoming] [--no-bwe] [--max-bitrate BPS]\n",
                 why.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    if (argc < 2) {
        usage("no role");
    }
    Options o;
    std::string role = argv[1];
    if (role != "host" && role != "guest") {
        usage("the role is host or guest");
    }
    o.host = role == "host";
    // Never a public server: the tests run without any network but their own.
    o.config.stun_servers.clear();
    std::optional<std::string> user;
    std::optional<std::string> credential;
    std::optional<std::string> tcp;
    std::optional<std::string> tls;
    std::optional<std::string> udp;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--loopback-only") {
            o.config.loopback_only = true;
        } else if (a == "--no-ipv6") {
            o.config.ipv6 = false;
        } else if (a == "--force-relay") {
            o.config.force_relay = true;
        } else if (a == "--drop-incoming") {
            o.config.drop_incoming = true;
        } else if (a == "--no-bwe") {
            o.config.bandwidth_estimation = false;
        } else if (a == "--max-bitrate") {
            o.config.max_bitrate = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a == "--relay") {
            udp = value();
        } else if (a == "--relay-tcp") {
            tcp = value();
        } else if (a == "--relay-tls") {
            tls = value();
        } else if (a == "--user") {
            user = value();
        } else if (a == "--credential-file") {
            // A file, not an argument: command lines are visible to every user of the machine.
            auto text = read_file(value());
            if (!text) {
                usage("cannot read the credential file");
            }
            credential = text->substr(0, text->find('\n'));
        } else if (a == "--ca-file") {
            auto pem = read_file(value());
            if (!pem) {
                usage("cannot read the CA file");
            }
            o.trust = TestTrust{*pem};
        } else {
            usage("unknown option " + a);
        }
    }
    if (udp) {
        if (!user || !credential) {
            usage("a relay needs --user and --credential-file");
        }
        o.config.relay = RelayConfig{*udp, *user, *credential, tcp, tls};
    }
    return o;
}

void print_event(const TransportEvent& e) {
    std::visit(
        [](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, event::Connected>) {
                emit(fmt::format("connected {}", v.relayed ? "relayed" : "direct"));
            } else if constexpr (std::is_same_v<T, event::Disconnected>) {
                emit("disconnected");
            } else if constexpr (std::is_same_v<T, event::Closed>) {
                emit("closed");
            } else if constexpr (std::is_same_v<T, event::ChannelOpen>) {
                emit(fmt::format("channel-open {}", label(v.lane)));
            } else if constexpr (std::is_same_v<T, event::LaneData>) {
                emit(lane_line(label(v.lane), v.data, kt_rt::now_ns()));
            } else if constexpr (std::is_same_v<T, event::VideoMedia>) {
                emit(fmt::format("video {} {} {} {}", v.rtp_time, v.contiguous ? 1 : 0,
                                 v.is_h264 ? 1 : 0, to_hex(*v.data)));
            } else if constexpr (std::is_same_v<T, event::AudioMedia>) {
                emit(fmt::format("audio {} {}", v.rtp_time, to_hex(*v.data)));
            } else if constexpr (std::is_same_v<T, event::KeyframeRequest>) {
                emit("keyframe-request");
            } else if constexpr (std::is_same_v<T, event::BitrateTarget>) {
                emit(fmt::format("bitrate {}", v.bitrate));
            } else if constexpr (std::is_same_v<T, event::Stats>) {
                emit(fmt::format("stats {} {} {:.1f} {}", v.bytes_sent, v.bytes_received, v.rtt_ms,
                                 v.relayed ? "relayed" : "direct"));
            }
        },
        e);
}

// Sends `count` messages of `size` bytes on a lane, each stamped with its number and the
// monotonic send time, keeping the lane's backlog under `backlog` bytes (0: no limit).
void send_burst(const TransportHandle& t, Lane lane, uint64_t count, size_t size,
                uint64_t interval_us, uint64_t backlog) {
    auto next = kt_rt::now_ns();
    for (uint64_t i = 0; i < count; ++i) {
        while (backlog > 0 && t.lane_traffic(lane) > backlog) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (interval_us > 0) {
            while (kt_rt::now_ns() < next) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            next += interval_us * 1000;
        }
        t.send(lane, stamped_message(i, kt_rt::now_ns(), size));
    }
    emit(fmt::format("burst-sent {} {}", label(lane), count));
}

// Applies one command line; false ends the program.
bool run_command_line(TransportHandle& t, const std::string& line) {
    auto words = split(line);
    if (words.empty()) {
        return true;
    }
    const auto& cmd = words[0];
    auto arg = [&](size_t i) -> std::string { return i < words.size() ? words[i] : ""; };
    auto num = [&](size_t i) { return std::strtoull(arg(i).c_str(), nullptr, 10); };
    if (cmd == "quit") {
        return false;
    }
    // Lane names are text only on these lines.
    auto lane = lane_from_label(arg(1));
    bool lane_command = cmd == "send" || cmd == "burst" || cmd == "traffic";
    if (lane_command && !lane) {
        emit("error not a lane " + arg(1));
        return true;
    }
    if (cmd == "send") {
        auto bytes = from_hex(arg(2));
        if (!bytes) {
            emit("error bad hex");
            return true;
        }
        t.send(*lane, std::move(*bytes));
    } else if (cmd == "video") {
        auto bytes = from_hex(arg(2));
        if (!bytes) {
            emit("error bad hex");
            return true;
        }
        t.send_video(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)), num(1),
                     kt_core::Clock::now(), arg(3) == "h264" ? VideoCodec::H264 : VideoCodec::H265);
    } else if (cmd == "audio") {
        auto bytes = from_hex(arg(2));
        if (!bytes) {
            emit("error bad hex");
            return true;
        }
        t.send_audio(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)), num(1),
                     kt_core::Clock::now());
    } else if (cmd == "drop-all") {
        t.set_drop_all(arg(1) == "on");
    } else if (cmd == "bitrate") {
        t.set_bitrate(num(1));
    } else if (cmd == "burst") {
        send_burst(t, *lane, num(2), num(3), num(4), num(5));
    } else if (cmd == "traffic") {
        emit(fmt::format("traffic {} {}", arg(1), t.lane_traffic(*lane)));
    } else if (cmd == "close") {
        t.close();
    } else {
        emit("error unknown command " + cmd);
    }
    return true;
}

// The next stdin line as "<kind> <hex sdp>", decoded; none (with an error line) otherwise.
std::optional<std::string> read_description(std::string_view kind) {
    std::string line;
    if (!std::getline(std::cin, line) || !line.starts_with(fmt::format("{} ", kind))) {
        emit(fmt::format("error expected an {} line", kind));
        return std::nullopt;
    }
    auto sdp = from_hex(std::string_view(line).substr(kind.size() + 1));
    if (!sdp) {
        emit("error bad hex");
        return std::nullopt;
    }
    return std::string(sdp->begin(), sdp->end());
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    kt_core::log::set_sink(std::make_shared<LineSink>());

    std::optional<NewTransport> created;
    if (options.host) {
        auto r = Transport::offer(options.config, options.trust);
        if (!r) {
            emit("error " + r.error().display());
            return 1;
        }
        created.emplace(std::move(*r));
        emit("offer " + to_hex(created->sdp));
    } else {
        auto offer = read_description("offer");
        if (!offer) {
            return 1;
        }
        auto r = Transport::answer(options.config, *offer, options.trust);
        if (!r) {
            emit("error " + r.error().display());
            return 1;
        }
        created.emplace(std::move(*r));
        emit("answer " + to_hex(created->sdp));
    }
    auto& transport = created->handle;

    auto pump = kt_core::spawn("peer-events", [events = transport.events()] {
        while (auto e = events.recv()) {
            print_event(*e);
        }
    });

    // A missing answer still ends through the close below: the event pump only stops once the
    // transport is gone, so returning here would wait on it forever.
    bool answered = true;
    if (options.host) {
        auto answer = read_description("answer");
        answered = answer.has_value();
        if (answer) {
            transport.accept_answer(*answer);
        }
    }
    std::string line;
    while (answered && std::getline(std::cin, line)) {
        if (!run_command_line(transport, line)) {
            break;
        }
    }
    transport.close();
    created.reset();
    if (pump) {
        (void)pump->join();
    }
    if (!answered) {
        return 1;
    }
    emit("exit");
    output().finish();
    return 0;
}
