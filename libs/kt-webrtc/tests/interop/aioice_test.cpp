// Our ICE agent against aioice over real loopback UDP. The test owns the socket and feeds the
// sans-IO agent, exactly as the transport will.

#include "child.hpp"
#include "kt_webrtc/ice.hpp"
#include "tools.hpp"
#include "udp.hpp"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

const char* kPython = "/usr/bin/python3";

std::string script(const char* name) {
    // Tests run in the library's folder (CTest sets it).
    return std::string("tests/interop/") + name;
}

// Checks that the interpreter exists, then tries the import in a separate process, so a machine
// without Python skips the tests instead of failing them.
bool have_python_module(const char* module) {
    return std::filesystem::exists(kPython) &&
           run_tool({kPython, "-c", std::string("import ") + module}).ok;
}

// Swaps credentials and candidates with the child over its pipes, then drives the agent by hand
// until the child reports a verdict. It returns void because the ASSERT macros need that, and they
// leave only this function, not the calling test.
void run_against_aioice(bool we_control) {
    auto peer_started =
        start_child({kPython, script("aioice_peer.py"), we_control ? "controlled" : "controlling"});
    ASSERT_TRUE(peer_started) << peer_started.error();
    auto& peer = *peer_started;
    Udp udp;
    IceTiming timing;
    timing.max_retransmits = 7;
    timing.max_rto = 1500ms;
    IceAgent agent({"ktufrag1", "ktpasswordktpasswordkt00"}, 0x1234567890ABCDEFull, we_control,
                   timing);
    ASSERT_TRUE(agent.add_local_candidate(*Candidate::host(udp.local, "udp")));

    IceCredentials remote;
    // Each line is a keyword, a space and a value, so "pwd abc" gives "abc" from offset 4. Lines
    // with other keywords are ignored, and "end" stops the exchange.
    while (true) {
        auto line = peer.read_line(30s);
        ASSERT_TRUE(line) << "aioice peer said nothing";
        if (*line == "end") {
            break;
        }
        if (line->starts_with("ufrag ")) {
            remote.ufrag = line->substr(6);
        } else if (line->starts_with("pwd ")) {
            remote.pwd = line->substr(4);
        } else if (line->starts_with("cand ")) {
            auto c = Candidate::parse(line->substr(5));
            ASSERT_TRUE(c) << c.error();
            agent.add_remote_candidate(*c);
        }
    }
    // The ufrag and pwd come on separate lines, so they are handed over together once both have
    // been read.
    agent.set_remote_credentials(remote);
    peer.write_line("ufrag " + agent.local_credentials().ufrag);
    peer.write_line("pwd " + agent.local_credentials().pwd);
    for (const auto& c : agent.local_candidates()) {
        peer.write_line("cand " + c.to_sdp_attribute());
    }
    peer.write_line("end");

    auto deadline = std::chrono::steady_clock::now() + 40s;
    std::optional<std::string> verdict;
    bool got_ping = false;
    while (!verdict && std::chrono::steady_clock::now() < deadline) {
        auto now = std::chrono::steady_clock::now();
        agent.handle_timeout(now);
        while (auto t = agent.poll_transmit()) {
            udp.send(t->destination, t->contents);
        }
        // An overdue timer would give a negative wait, which poll() treats as forever, so it is
        // clamped to 0. The 100 ms cap keeps the 40 s deadline checked: a timer 350 ms away waits
        // 100, one 20 ms late waits 0.
        auto next = agent.poll_timeout().value_or(now + 100ms);
        auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next - now),
                               0ms, 100ms);
        pollfd fds[2] = {{udp.fd, POLLIN, 0}, {peer.stdout_fd(), POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        // A child that exits shows up as POLLHUP. Its output is read first, so a last line written
        // just before exiting wins over "peer exited".
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            if (auto l = peer.read_line(0ms)) {
                verdict = *l;
            } else if (peer.stdout_closed()) {
                verdict = "peer exited";
            }
        }
        if (fds[0].revents & POLLIN) {
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = recvfrom(udp.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) {
                continue;
            }
            std::span<const uint8_t> data(buf, static_cast<size_t>(n));
            auto src = from_sockaddr(from);
            auto now2 = std::chrono::steady_clock::now();
            // STUN and application data share one socket. STUN goes to the agent if it accepts the
            // message and never reaches the ping check below.
            if (stun::looks_like_stun(data)) {
                auto m = stun::decode(data);
                if (m && agent.accepts(*m)) {
                    agent.handle_message(now2, src, udp.local, *m);
                }
                continue;
            }
            // Application data travels only on the selected pair.
            auto sel = agent.selected_pair();
            if (std::string(data.begin(), data.end()) == "ping" && sel && sel->remote == src) {
                got_ping = true;
                const uint8_t pong[] = {'p', 'o', 'n', 'g'};
                udp.send(src, pong);
            }
        }
    }
    // If the deadline passes first, the verdict is still empty, which does not equal "ok", so a
    // timeout fails here.
    EXPECT_EQ(verdict, "ok");
    EXPECT_TRUE(got_ping);
    auto state = agent.state();
    EXPECT_TRUE(state == IceConnectionState::Connected || state == IceConnectionState::Completed);
    // ICE can switch roles to settle a conflict; this checks that the agent ended in the role it
    // started with.
    EXPECT_EQ(agent.controlling(), we_control);
}

} // namespace

TEST(AioiceInterop, WeControl) {
    if (!have_python_module("aioice")) {
        GTEST_SKIP() << "python3-aioice not installed";
    }
    run_against_aioice(true);
}

TEST(AioiceInterop, AioiceControls) {
    if (!have_python_module("aioice")) {
        GTEST_SKIP() << "python3-aioice not installed";
    }
    run_against_aioice(false);
}
