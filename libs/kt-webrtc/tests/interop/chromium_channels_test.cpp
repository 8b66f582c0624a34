// Headless chromium as the guest of a real connection: it loads a page from a small HTTP server
// this test runs on loopback, answers our offer, and ICE, DTLS and SCTP run between it and our
// Rtc over loopback UDP. It echoes on every lane and opens a channel of its own, on which we echo.
// Chromium gathers loopback candidates only (--allow-loopback-in-peer-connection), and only
// loopback candidates of its answer are used.

#include "child.hpp"
#include "echo_host.hpp"
#include "host_lines.hpp"
#include "kt_webrtc/rtc.hpp"
#include "udp.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

std::string js_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '<') {
            out += "\\u003c";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The page: answer, wait for gathering, post the answer; report and echo on every channel.
std::string page(const std::string& offer) {
    return "<!doctype html><html><body><script>\n"
           "const offer = " +
           js_string(offer) +
           ";\n"
           "const post = (path, body) => fetch(path, {method: 'POST', body});\n"
           "(async () => {\n"
           "  const pc = new RTCPeerConnection({iceServers: []});\n"
           "  let own = null;\n"
           "  pc.ondatachannel = (e) => {\n"
           "    const ch = e.channel;\n"
           "    ch.binaryType = 'arraybuffer';\n"
           "    post('/log', `open ${ch.label} ${ch.ordered} ${ch.maxRetransmits}`);\n"
           "    ch.onmessage = (m) => ch.send(m.data);\n"
           "    if (!own) {\n"
           "      own = pc.createDataChannel('from-chromium');\n"
           "      own.binaryType = 'arraybuffer';\n"
           "      own.onopen = () => own.send('ping');\n"
           "      own.onmessage = (m) => post('/log', 'back ' + new "
           "TextDecoder().decode(m.data));\n"
           "    }\n"
           "  };\n"
           "  await pc.setRemoteDescription({type: 'offer', sdp: offer});\n"
           "  await pc.setLocalDescription(await pc.createAnswer());\n"
           "  while (pc.iceGatheringState !== 'complete') {\n"
           "    await new Promise((r) => setTimeout(r, 20));\n"
           "  }\n"
           "  await post('/answer', pc.localDescription.sdp);\n"
           "})().catch((e) => post('/log', 'error ' + e));\n"
           "</script></body></html>\n";
}

// One request per connection: GET / or POST /answer and /log.
struct Http {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    Http() {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        listen(fd, 8);
        socklen_t len = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        port = ntohs(s.sin_port);
    }
    ~Http() { close(fd); }

    // Serves one pending connection; returns (path, body) of a POST.
    std::optional<std::pair<std::string, std::string>> serve(const std::string& html) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) {
            return std::nullopt;
        }
        std::string req;
        char buf[8192];
        size_t need = std::string::npos;
        while (true) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) {
                break;
            }
            auto n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            req.append(buf, static_cast<size_t>(n));
            auto head_end = req.find("\r\n\r\n");
            if (head_end != std::string::npos && need == std::string::npos) {
                auto cl = req.find("Content-Length: ");
                size_t body =
                    cl == std::string::npos || cl > head_end ? 0 : std::stoul(req.substr(cl + 16));
                need = head_end + 4 + body;
            }
            if (need != std::string::npos && req.size() >= need) {
                break;
            }
        }
        std::optional<std::pair<std::string, std::string>> out;
        std::string reply;
        if (req.starts_with("GET / ")) {
            reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
        } else {
            reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
            if (req.starts_with("POST ")) {
                auto sp = req.find(' ', 5);
                auto head_end = req.find("\r\n\r\n");
                if (sp != std::string::npos && head_end != std::string::npos) {
                    out = std::make_pair(req.substr(5, sp - 5), req.substr(head_end + 4));
                }
            }
        }
        (void)::write(c, reply.data(), reply.size());
        close(c);
        return out;
    }
};

} // namespace

TEST(ChromiumInterop, DataChannelsEchoBothWays) {
    if (!std::filesystem::exists(kChromium)) {
        GTEST_SKIP() << "chromium not installed";
    }
    Udp udp;
    Http http;
    RtcConfig cfg;
    cfg.sctp_max_buffered = 4 * 1024 * 1024;
    Rtc host(cfg, std::chrono::steady_clock::now());
    ASSERT_TRUE(host.add_local_candidate(*Candidate::host(udp.local, "udp")));
    declare_host(host);
    auto offer = host.create_offer();
    ASSERT_TRUE(offer);
    auto html = page(offer->offer.to_sdp_string());

    char tmpl[] = "/tmp/kt-webrtc-chromium-XXXXXX";
    std::filesystem::path profile = mkdtemp(tmpl);
    Child browser({kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                   "--allow-loopback-in-peer-connection",
                   "--disable-features=WebRtcHideLocalIpsWithMdns",
                   "--disable-background-networking", "--disable-component-update",
                   "--no-first-run", "--log-level=3", "--user-data-dir=" + profile.string(),
                   "http://127.0.0.1:" + std::to_string(http.port) + "/"});

    std::optional<PendingOffer> pending(std::move(offer->pending));
    EchoHost echo(host, udp, "from-chromium");
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!echo.done() && echo.problems.empty() && std::chrono::steady_clock::now() < deadline) {
        auto wait = echo.step();
        pollfd fds[2] = {{udp.fd, POLLIN, 0}, {http.fd, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            auto post = http.serve(html);
            if (post && post->first == "/answer" && pending) {
                auto answer = SdpAnswer::parse(post->second);
                ASSERT_TRUE(answer) << answer.error().detail << "\n" << post->second;
                for (auto& m : answer->description.media) {
                    std::erase_if(m.candidates,
                                  [](const Candidate& c) { return !c.addr.ip.is_loopback(); });
                }
                auto ok = host.accept_answer(std::move(*pending), *answer);
                pending.reset();
                ASSERT_TRUE(ok) << ok.error().detail;
            } else if (post && post->first == "/log") {
                echo.report(post->second);
            }
        }
        if (fds[0].revents & POLLIN) {
            echo.receive();
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    echo.check("true null", "false 0");
}
