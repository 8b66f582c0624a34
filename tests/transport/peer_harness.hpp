#pragma once
// Drives peer programs from a test or a benchmark: starts the host and the guest (optionally in
// a network namespace), carries the offer and the answer between them, and keeps every line
// each one wrote so that a test can wait for one or count them.

#include "kt_test_support/child.hpp"
#include "peer_lines.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef KT_PEER_PATH
#error "KT_PEER_PATH names the peer program"
#endif

namespace kt_transport_peer {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Peer {
public:
    // argv is the role and the options; `wrap` may put a prefix in front (ip netns exec ...).
    static std::expected<Peer, std::string>
    start(std::vector<std::string> args,
          const std::function<kt_test_support::ChildOptions(kt_test_support::ChildOptions)>& wrap =
              {}) {
        kt_test_support::ChildOptions o;
        o.argv = {KT_PEER_PATH};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.grace = 3s;
        if (wrap) {
            o = wrap(std::move(o));
        }
        auto child = kt_test_support::ChildProcess::spawn(std::move(o));
        if (!child) {
            return std::unexpected(child.error());
        }
        return Peer(std::move(*child));
    }

    bool command(std::string_view line) { return child_.write_line(line); }

    // The first line from index `from` on that satisfies `match`, reading more as needed until
    // the deadline; its index in lines().
    std::optional<size_t> wait_for(const std::function<bool(const std::string&)>& match,
                                   std::chrono::milliseconds timeout, size_t from = 0) {
        auto deadline = Clock::now() + timeout;
        for (size_t i = from;; ++i) {
            while (i >= lines_.size()) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left <= 0ms || !read_one(left)) {
                    return std::nullopt;
                }
            }
            if (match(lines_[i])) {
                return i;
            }
        }
    }
    std::optional<size_t> wait_line(std::string_view exact, std::chrono::milliseconds timeout,
                                    size_t from = 0) {
        return wait_for([&](const std::string& l) { return l == exact; }, timeout, from);
    }
    std::optional<size_t> wait_prefix(std::string_view prefix, std::chrono::milliseconds timeout,
                                      size_t from = 0) {
        return wait_for([&](const std::string& l) { return l.starts_with(prefix); }, timeout, from);
    }
    // The first log record from index `from` on that satisfies `match`.
    std::optional<size_t> wait_log(const std::function<bool(const LogLine&)>& match,
                                   std::chrono::milliseconds timeout, size_t from = 0) {
        return wait_for(
            [&](const std::string& l) {
                auto log = parse_log(l);
                return log && match(*log);
            },
            timeout, from);
    }
    // Reads whatever arrives for `period` (lines keep their arrival times).
    void drain(std::chrono::milliseconds period) {
        auto deadline = Clock::now() + period;
        while (true) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || !read_one(left)) {
                return;
            }
        }
    }
    size_t count(const std::function<bool(const std::string&)>& match, size_t from = 0) const {
        size_t n = 0;
        for (size_t i = from; i < lines_.size(); ++i) {
            n += match(lines_[i]) ? 1 : 0;
        }
        return n;
    }

    const std::vector<std::string>& lines() const { return lines_; }
    // When line i was read by this process.
    Clock::time_point arrival(size_t i) const { return arrivals_[i]; }
    size_t mark() const { return lines_.size(); }
    kt_test_support::ChildProcess& process() { return child_; }

    // The last lines, for a failure message.
    std::string tail(size_t n = 40) const {
        std::string out;
        for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) {
            out += lines_[i].substr(0, 300) + "\n";
        }
        return out;
    }

private:
    explicit Peer(kt_test_support::ChildProcess child) : child_(std::move(child)) {}
    bool read_one(std::chrono::milliseconds timeout) {
        auto line = child_.read_line(timeout);
        if (!line) {
            return false;
        }
        lines_.push_back(std::move(*line));
        arrivals_.push_back(Clock::now());
        return true;
    }

    kt_test_support::ChildProcess child_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> arrivals_;
};

struct PeerPair {
    Peer host;
    Peer guest;
};

// Starts both ends and exchanges the descriptions; gathering with a forced relay may take up
// to 3 s on each side.
inline std::expected<PeerPair, std::string> start_pair(
    std::vector<std::string> host_args, std::vector<std::string> guest_args,
    const std::function<kt_test_support::ChildOptions(kt_test_support::ChildOptions)>& wrap_host =
        {},
    const std::function<kt_test_support::ChildOptions(kt_test_support::ChildOptions)>& wrap_guest =
        {}) {
    host_args.insert(host_args.begin(), "host");
    guest_args.insert(guest_args.begin(), "guest");
    auto host = Peer::start(host_args, wrap_host);
    if (!host) {
        return std::unexpected("host: " + host.error());
    }
    auto offer = host->wait_for(
        [](const std::string& l) { return l.starts_with("offer ") || l.starts_with("error "); },
        15s);
    if (!offer || !host->lines()[*offer].starts_with("offer ")) {
        return std::unexpected("host gave no offer:\n" + host->tail());
    }
    auto guest = Peer::start(guest_args, wrap_guest);
    if (!guest) {
        return std::unexpected("guest: " + guest.error());
    }
    guest->command(host->lines()[*offer]);
    auto answer = guest->wait_for(
        [](const std::string& l) { return l.starts_with("answer ") || l.starts_with("error "); },
        15s);
    if (!answer || !guest->lines()[*answer].starts_with("answer ")) {
        return std::unexpected("guest gave no answer:\n" + guest->tail());
    }
    host->command(guest->lines()[*answer]);
    return PeerPair{std::move(*host), std::move(*guest)};
}

// A file readable by this user only, removed with the object: how a credential reaches a peer.
class SecretFile {
public:
    explicit SecretFile(std::string_view text) {
        char tmpl[] = "/tmp/kt-peer-secret-XXXXXX";
        int fd = ::mkstemp(tmpl);
        path_ = tmpl;
        ::fchmod(fd, 0600);
        std::string t(text);
        (void)!::write(fd, t.data(), t.size());
        ::close(fd);
    }
    ~SecretFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    SecretFile(const SecretFile&) = delete;
    SecretFile& operator=(const SecretFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace kt_transport_peer
