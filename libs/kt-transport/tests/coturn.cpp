/*
 * Writes a configuration for a coturn server into a temporary folder, starts turnserver as a child
 * process on free ports, and waits until it answers over UDP. Failure on the way is not thrown:
 * the constructor returns early and running() stays false, so a test has to check that first. The
 * free functions read socket inodes and drop counters from /proc, and receive_drops() joins them
 * for the server's own process.
 */
#include "coturn.hpp"

#include "kt_transport/stun.hpp"
#include "kt_transport/sys.hpp"
#include "loopback.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt_transport::testing {

namespace {

// A port free for both UDP and TCP on the address at the time of asking.
uint16_t free_port(const std::string& address) {
    for (int tries = 0; tries < 50; ++tries) {
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        // Port 0 was left in the address, so the kernel picks one; getsockname writes it back into
        // the same variable, and the UDP bind below then asks for exactly that port.
        socklen_t len = sizeof a;
        ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        bool ok = ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        uint16_t port = ntohs(a.sin_port);
        ::close(udp);
        ::close(tcp);
        if (ok) {
            return port;
        }
    }
    // Reached when in 50 tries no port picked for TCP was also free for UDP.
    return 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

Coturn::Coturn(const CoturnOptions& options) : address_(options.address) {
    // Without certificates there is nothing to start: server_ stays empty and running() is false.
    if (!pki_.ok) {
        return;
    }
    dir_ = pki_.dir;
    ca_pem_ = pki_.ca;
    port_ = free_port(address_);
    tls_port_ = free_port(address_);
    std::mt19937 rng(std::random_device{}());
    // The base lies in 20000 to 39999, so the relay ports end at 40199 at most. A random base
    // makes it unlikely that servers running side by side share a range.
    int relay_base = 20000 + static_cast<int>(rng() % 20000);
    std::ofstream conf(dir_ + "/turnserver.conf");
    conf << "listening-ip=" << address_ << "\n"
         << "relay-ip=" << address_ << "\n"
         << "listening-port=" << port_ << "\n"
         << "tls-listening-port=" << tls_port_ << "\n"
         << "min-port=" << relay_base << "\n"
         << "max-port=" << relay_base + 200 << "\n"
         << "lt-cred-mech\n"
         << "user=" << kUser << ":" << kPassword << "\n"
         << "realm=" << kRealm << "\n"
         << "cert=" << dir_ << "/server.pem\n"
         << "pkey=" << dir_ << "/server.key\n"
         << "userdb=" << dir_ << "/turndb\n"
         << "pidfile=" << dir_ << "/turnserver.pid\n"
         << "log-file=" << dir_ << "/turn.log\n"
         << "simple-log\n"
         << "no-stdout-log\n"
         << "no-cli\n"
         << "no-dtls\n"
         << "no-multicast-peers\n"
         << "allow-loopback-peers\n"
         << "no-software-attribute\n";
    if (options.stale_nonce_seconds > 0) {
        conf << "stale-nonce=" << options.stale_nonce_seconds << "\n";
    }
    for (const auto& line : options.extra_lines) {
        conf << line << "\n";
    }
    // Flushes the text to disk before the child opens the file.
    conf.close();
    std::string conf_path = dir_ + "/turnserver.conf";
    kt_test_support::ChildOptions child;
    child.argv = {"turnserver", "-c", conf_path};
    child.pipe_stdin = false;
    child.pipe_stdout = false;
    child.discard_output = true;
    child.grace = std::chrono::seconds(2);
    auto server = kt_test_support::ChildProcess::spawn(std::move(child));
    if (!server) {
        return;
    }
    server_.emplace(std::move(*server));
    // Ready once it answers a Binding request.
    auto socket = UdpSocket::bind(*kt_webrtc::SocketAddr::parse(address_ + ":0"));
    std::vector<std::string> servers{udp_server()};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round first looks, without waiting, whether the child has exited, then gives one
    // Binding check up to 100 ms. If the ten seconds run out, server_ stays set but ready_ does
    // not, so running() is still false.
    while (std::chrono::steady_clock::now() < deadline) {
        if (server_->wait(std::chrono::milliseconds(0))) {
            server_.reset();
            return;
        }
        if (stun_binding_check(**socket, servers, std::chrono::milliseconds(100))) {
            ready_ = true;
            return;
        }
    }
}

uint64_t Coturn::receive_drops() const {
    if (!server_) {
        return 0;
    }
    // The inodes are looked up afresh on each call, because the server opens and closes relay
    // sockets as allocations come and go. The counters are running totals, so callers compare two
    // readings.
    return udp_receive_drops(server_->pid(), socket_inodes_of(server_->pid()));
}

uint64_t socket_inode(int fd) {
    struct stat st {};
    // The same number that /proc shows in "socket:[...]"; 0 stands for a failed fstat.
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

std::set<uint64_t> socket_inodes_of(pid_t pid) {
    std::set<uint64_t> out;
    std::error_code ec;
    const auto dir = fmt::format("/proc/{}/fd", pid);
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        // A descriptor may be closed between the listing and this read; ec is then set and the
        // entry is passed over.
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[") && target.ends_with("]")) {
            // Cuts off the 8 characters in front and the bracket behind: "socket:[12345]" has 14
            // characters, so 5 are taken from position 8, giving 12345.
            out.insert(std::stoull(target.substr(8, target.size() - 9)));
        }
    }
    return out;
}

uint64_t udp_receive_drops(pid_t pid, const std::set<uint64_t>& inodes) {
    uint64_t drops = 0;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) {
                w.push_back(word);
            }
            // Counted from 0, word 9 is the inode and word 12 the drops. The length check keeps a
            // short line from being indexed past its end.
            if (w.size() >= 13 && inodes.contains(std::stoull(w[9]))) {
                drops += std::stoull(w[12]);
            }
        }
    }
    return drops;
}

std::string Coturn::udp_server() const {
    return fmt::format("{}:{}", address_, port_);
}

std::string Coturn::tls_server() const {
    return fmt::format("{}:{}", address_, tls_port_);
}

kt_webrtc::SocketAddr Coturn::address() const {
    return *kt_webrtc::SocketAddr::parse(udp_server());
}

std::string Coturn::log() const {
    // Read from disk at each call, and empty if the server never wrote a log.
    return read_file(dir_ + "/turn.log");
}

} // namespace kt_transport::testing
