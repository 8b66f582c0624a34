// File throughput on loopback: the guest engine sends one 32 MiB file over its reliable "files"
// lane to a host transport that only accepts, counts and confirms; beside it a plain TCP copy of
// the same bytes between two sockets of this process. Both report MB/s (10^6 bytes per second).
//   build/release/bench/kt_session_guest_files_bench --benchmark_counters_tabular=true

#include "kt_files/receive.hpp"
#include "kt_session/guest/session.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace cm = kt_proto::cm;
namespace ev = kt_transport::event;
using kt_transport::Lane;

constexpr std::size_t kFileBytes = 32u << 20;

std::filesystem::path make_file() {
    char tmpl[] = "/tmp/kt-files-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const auto path = dir / "take.wav";
    std::vector<char> bytes(kFileBytes);
    std::mt19937 gen(7);
    for (auto& b : bytes) {
        b = static_cast<char>(gen());
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
    return path;
}

kt_transport::TransportConfig loopback() {
    kt_transport::TransportConfig c;
    c.loopback_only = true;
    c.stun_servers.clear();
    return c;
}

// Seconds from the send command to the host holding every byte.
double files_lane_once(const std::filesystem::path& file) {
    auto host = kt_transport::Transport::offer(loopback());
    if (!host) {
        return 0;
    }
    kt_session::guest::GuestConfig config;
    config.transport = loopback();
    config.open_window = false;
    auto guest = kt_session::guest::start_guest_session(config, host->sdp);
    if (!guest) {
        return 0;
    }
    host->handle.accept_answer(guest->answer);
    const auto start = kt_core::Clock::now();
    guest->handle.send_files({file});
    std::uint64_t received = 0;
    const auto until = start + 120s;
    while (received < kFileBytes) {
        auto event = host->handle.events().recv_deadline(until);
        if (!event) {
            return 0;
        }
        auto* data = std::get_if<ev::LaneData>(&*event);
        if (data == nullptr) {
            continue;
        }
        if (data->lane == Lane::Files) {
            if (auto chunk = kt_files::decode_file_chunk(data->data)) {
                received += chunk->bytes.size();
            }
        } else if (auto m = kt_proto::decode_control_message(data->data)) {
            if (auto* offer = std::get_if<cm::FileOffer>(&*m)) {
                host->handle.send(Lane::Ctrl, kt_proto::encode_control_message(
                                                  cm::FileAccept{offer->offer.id, 0}));
            }
        }
    }
    return std::chrono::duration<double>(kt_core::Clock::now() - start).count();
}

// Seconds to copy the file through one loopback TCP connection.
double tcp_copy_once(const std::filesystem::path& file) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return 0;
    }
    const auto start = kt_core::Clock::now();
    std::thread sender([&] {
        const int out = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            std::ifstream in(file, std::ios::binary);
            std::vector<char> block(49'152);
            while (in.read(block.data(), std::ssize(block)) || in.gcount() > 0) {
                const char* p = block.data();
                std::size_t left = static_cast<std::size_t>(in.gcount());
                while (left > 0) {
                    const ssize_t n = ::send(out, p, left, 0);
                    if (n <= 0) {
                        break;
                    }
                    p += n;
                    left -= static_cast<std::size_t>(n);
                }
            }
        }
        ::close(out);
    });
    const int conn = ::accept(listener, nullptr, nullptr);
    std::vector<char> block(1 << 16);
    std::uint64_t received = 0;
    while (true) {
        const ssize_t n = ::recv(conn, block.data(), block.size(), 0);
        if (n <= 0) {
            break;
        }
        received += static_cast<std::uint64_t>(n);
    }
    sender.join();
    ::close(conn);
    ::close(listener);
    const double seconds = std::chrono::duration<double>(kt_core::Clock::now() - start).count();
    return received == kFileBytes ? seconds : 0;
}

template <double (*Once)(const std::filesystem::path&)>
void throughput(benchmark::State& state) {
    const auto file = make_file();
    double total = 0;
    for (auto _ : state) {
        const double seconds = Once(file);
        if (seconds <= 0) {
            state.SkipWithError("the copy did not complete");
            break;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(kFileBytes) * state.iterations() / 1e6 / total);
    std::error_code ec;
    std::filesystem::remove_all(file.parent_path(), ec);
}

BENCHMARK(throughput<files_lane_once>)->Name("files_lane")->UseManualTime()->Iterations(3);
BENCHMARK(throughput<tcp_copy_once>)->Name("tcp_copy")->UseManualTime()->Iterations(3);

} // namespace
