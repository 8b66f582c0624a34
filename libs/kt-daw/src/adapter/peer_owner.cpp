#include "adapter/peer_owner.hpp"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace kt_daw::adapter {

namespace {

// The kernel prints each 32-bit word of an address as the host-order reading of its network
// bytes, then the port in host order.
std::string v4_text(Endpoint4 e) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X:%04X", e.addr_be, e.port);
    return buf;
}

std::string v6_mapped_text(Endpoint4 e) {
    // ::ffff:a.b.c.d is the words 0, 0, 0x0000FFFF in network order, then the IPv4 address.
    const std::uint32_t ffff_be = 0xFFFF0000u; // bytes 00 00 FF FF read little-endian
    char buf[48];
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", 0u, 0u, ffff_be, e.addr_be, e.port);
    return buf;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

} // namespace

std::optional<std::uint32_t> find_socket_uid(std::string_view table, Endpoint4 local,
                                             Endpoint4 remote) {
    const std::string l4 = v4_text(local);
    const std::string r4 = v4_text(remote);
    const std::string l6 = v6_mapped_text(local);
    const std::string r6 = v6_mapped_text(remote);
    while (!table.empty()) {
        const std::size_t nl = table.find('\n');
        const std::string_view line = table.substr(0, nl);
        table = nl == std::string_view::npos ? std::string_view{} : table.substr(nl + 1);
        // sl, local, remote, state, queues, timer, retransmits, uid, ...
        const auto f = fields(line);
        if (f.size() < 8) {
            continue;
        }
        const bool match = (f[1] == l4 && f[2] == r4) || (f[1] == l6 && f[2] == r6);
        if (!match) {
            continue;
        }
        std::uint32_t uid = 0;
        auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
        if (ec != std::errc() || end != f[7].data() + f[7].size()) {
            return std::nullopt;
        }
        return uid;
    }
    return std::nullopt;
}

} // namespace kt_daw::adapter
