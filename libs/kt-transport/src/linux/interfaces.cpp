/*
 * Turns the system's linked list of interface addresses into a vector of adapter name and IpAddr
 * pairs. Entries that are down, have no address or are neither IPv4 nor IPv6 are skipped, and the
 * system's list is freed before the vector is returned.
 */
#include "kt_transport/network.hpp"

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kt_transport {

std::expected<std::vector<InterfaceAddress>, kt_core::OsError> interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::unexpected(kt_core::OsError::last());
    }
    std::vector<InterfaceAddress> out;
    // An adapter with several addresses appears here once per address, so its name can repeat in
    // the result.
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface that is down cannot carry a path; binding its address would only add a
        // candidate that never answers.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        IpAddr ip;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // The family is not set here: this branch relies on IpAddr starting out as V4.
            std::memcpy(ip.bytes.data(), &a->sin_addr, 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            ip.family = kt_webrtc::Family::V6;
            std::memcpy(ip.bytes.data(), &a->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(InterfaceAddress{i->ifa_name != nullptr ? i->ifa_name : "", ip});
    }
    ::freeifaddrs(list);
    return out;
}

} // namespace kt_transport
