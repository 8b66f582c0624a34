/*
 * Finds the user id that owns a TCP connection by searching the kernel's IPv4 table, and its IPv6
 * table only when the first gives no match.
 */
#include "adapter/peer_owner.hpp"

#include <cstdio>
#include <string>

namespace kt_daw::adapter {

namespace {

std::string read_table(const char* path) {
    std::string text;
    std::FILE* f = std::fopen(path, "re");
    if (!f) {
        return text;
    }
    char buf[16384];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

} // namespace

std::optional<std::uint32_t> socket_owner_uid(Endpoint4 local, Endpoint4 remote) {
    if (auto uid = find_socket_uid(read_table("/proc/net/tcp"), local, remote)) {
        return uid;
    }
    // IPv4 traffic over an IPv6 socket is listed here, not in the first table.
    return find_socket_uid(read_table("/proc/net/tcp6"), local, remote);
}

} // namespace kt_daw::adapter
