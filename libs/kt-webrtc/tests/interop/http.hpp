#pragma once
// The page server of the chromium tests: one request per connection on a loopback port. GET /
// returns the page; every POST is handed back to the test as (path, body).

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// A JavaScript string literal that is also safe inside a <script> element.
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

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Http {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    Http() { listen_on(htonl(INADDR_LOOPBACK)); }
    // Takes `owned_fd` (a TCP socket made elsewhere, e.g. inside a network namespace) and
    // listens on an ephemeral port of `address` (network order).
    Http(int owned_fd, in_addr_t address) : fd(owned_fd) { listen_on(address); }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;
    ~Http() { close(fd); }
    void listen_on(in_addr_t address) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = address;
        bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        listen(fd, 8);
        socklen_t len = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        port = ntohs(s.sin_port);
    }

    // Serves one pending connection; returns (path, body) of a POST. `reply` gives the body of
    // the answer to a POST (none: an empty 204).
    std::optional<std::pair<std::string, std::string>>
    serve(const std::string& html,
          const std::function<std::optional<std::string>(const std::string& path,
                                                         const std::string& body)>& reply = {}) {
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
        std::string response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        if (req.starts_with("GET / ")) {
            response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
        } else if (req.starts_with("POST ")) {
            auto sp = req.find(' ', 5);
            auto head_end = req.find("\r\n\r\n");
            if (sp != std::string::npos && head_end != std::string::npos) {
                out = std::make_pair(req.substr(5, sp - 5), req.substr(head_end + 4));
                if (auto body = reply ? reply(out->first, out->second) : std::nullopt) {
                    response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n" +
                               *body;
                }
            }
        }
        (void)::write(c, response.data(), response.size());
        close(c);
        return out;
    }
};

} // namespace
