#include "kt_core/log.hpp"
#include "kt_core/os_error.hpp"
#include "kt_transport/network.hpp"

#include <cerrno>
#include <cstring>
// The IP helper's types need Winsock's.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

namespace kt_transport {

std::expected<std::vector<InterfaceAddress>, kt_core::OsError> interface_addresses() {
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the call that sizes the buffer and the one that fills it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc == ERROR_NO_DATA) {
        return std::vector<InterfaceAddress>{};
    }
    if (rc != NO_ERROR) {
        // OsError holds errno values: the system's own reading goes to the log.
        KT_LOG_WARN("kt_transport", "GetAdaptersAddresses failed: {}",
                    kt_core::windows_error_display(rc));
        return std::unexpected(kt_core::OsError{
            rc == ERROR_NOT_ENOUGH_MEMORY || rc == ERROR_BUFFER_OVERFLOW ? ENOMEM : EIO});
    }
    std::vector<InterfaceAddress> out;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        // An adapter that is down cannot carry a path; binding its address would only add a
        // candidate that never answers.
        if (a->OperStatus != IfOperStatusUp) {
            continue;
        }
        for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            IpAddr ip;
            if (sa == nullptr) {
                continue;
            }
            if (sa->sa_family == AF_INET) {
                std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr,
                            4);
            } else if (sa->sa_family == AF_INET6) {
                ip.family = kt_webrtc::Family::V6;
                std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
                            16);
            } else {
                continue;
            }
            // The adapter's GUID name: unique and stable, which is all the IPv6 choice needs.
            out.push_back(InterfaceAddress{a->AdapterName != nullptr ? a->AdapterName : "", ip});
        }
    }
    return out;
}

} // namespace kt_transport
